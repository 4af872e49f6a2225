#pragma once
// A discovery store for tests: it records every call and answers from a
// script, one answer per call and kind, in order; once a kind's script runs
// out it answers with that kind's fallback (accepted without cancel, written,
// reported). Thread-safe: the job's heartbeats and its work may call at once.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "camera/vision_discovery/job_store.hpp"

namespace plenwarth::test {

class ScriptedDiscoveryStore final : public vision_discovery::DiscoveryStore {
public:
    enum class Op { Progress, Terminal, Report };

    // One call as the store saw it.
    struct Call {
        Op op;
        std::string job_id;
        std::string attempt_token;
        std::string stage;    // Progress only
        nlohmann::json body;  // the progress (Progress) or the body (Terminal)
        std::vector<vision_discovery::DiscoveredNvr> devices;  // Report only
        std::chrono::steady_clock::time_point at;              // when the call came
    };

    // Script: the next answers of each kind, in order.
    void script_progress(std::vector<vision_discovery::ProgressWriteOutcome> answers);
    void script_terminal(std::vector<Result<bool>> answers);
    void script_report(std::vector<Status> answers);
    // Every later call holds its answer back for `span` (a slow cloud).
    void delay_answers(std::chrono::milliseconds span);

    std::vector<Call> calls() const;
    std::vector<Call> calls(Op op) const;
    std::size_t count(Op op) const { return calls(op).size(); }
    // Waits up to `timeout` until `n` calls of `op` have come; false when they did not.
    bool wait_for(Op op, std::size_t n, std::chrono::milliseconds timeout) const;

    vision_discovery::ProgressWriteOutcome write_progress(const std::string& job_id,
                                                          const std::string& attempt_token,
                                                          const std::string& stage,
                                                          const nlohmann::json& progress) override;
    Result<bool> write_terminal(const std::string& job_id, const std::string& attempt_token,
                                const nlohmann::json& body) override;
    Status report_discovered(const std::vector<vision_discovery::DiscoveredNvr>& devices) override;

private:
    void record(Call call);
    void hold_back() const;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<Call> calls_;                                      // guarded by mutex_
    std::deque<vision_discovery::ProgressWriteOutcome> progress_;  // guarded by mutex_
    std::deque<Result<bool>> terminal_;                            // guarded by mutex_
    std::deque<Status> report_;                                    // guarded by mutex_
    std::chrono::milliseconds delay_{0};                           // guarded by mutex_
};

}  // namespace plenwarth::test
