/*
 * Stands in for the cloud side of a discovery job. Each store call is recorded first, then held
 * back for the set delay, then answered from the front of its kind's queue or with a fallback. One
 * mutex guards the script, the delay and the record, and is released between those three steps, so
 * calls from several threads can overlap.
 */
#include "support/video/scripted_discovery_store.hpp"

#include <thread>

namespace plenwarth::test {

using vision_discovery::DiscoveredNvr;
using vision_discovery::ProgressWriteOutcome;

// Appends to what is still queued, so a test can extend a script while calls are running.
void ScriptedDiscoveryStore::script_progress(std::vector<ProgressWriteOutcome> answers) {
    std::lock_guard lock(mutex_);
    progress_.insert(progress_.end(), answers.begin(), answers.end());
}

void ScriptedDiscoveryStore::script_terminal(std::vector<Result<bool>> answers) {
    std::lock_guard lock(mutex_);
    terminal_.insert(terminal_.end(), answers.begin(), answers.end());
}

void ScriptedDiscoveryStore::script_report(std::vector<Status> answers) {
    std::lock_guard lock(mutex_);
    report_.insert(report_.end(), answers.begin(), answers.end());
}

void ScriptedDiscoveryStore::delay_answers(std::chrono::milliseconds span) {
    std::lock_guard lock(mutex_);
    delay_ = span;
}

std::vector<ScriptedDiscoveryStore::Call> ScriptedDiscoveryStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<ScriptedDiscoveryStore::Call> ScriptedDiscoveryStore::calls(Op op) const {
    // calls() takes the lock and returns a copy, so the filter runs unlocked; locking here as well
    // would deadlock on the non-recursive mutex.
    std::vector<Call> out;
    for (auto& c : calls())
        if (c.op == op) out.push_back(c);
    return out;
}

bool ScriptedDiscoveryStore::wait_for(Op op, std::size_t n,
                                      std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // The predicate recounts from the start under the lock, so calls made before the wait count
    // too, and n = 0 is true at once.
    return cv_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& c : calls_) seen += c.op == op ? 1 : 0;
        return seen >= n;
    });
}

void ScriptedDiscoveryStore::record(Call call) {
    // Taken before the lock, so waiting for the mutex does not shift the time; entries of racing
    // threads may therefore be slightly out of time order.
    call.at = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    cv_.notify_all();
}

void ScriptedDiscoveryStore::hold_back() const {
    std::chrono::milliseconds d;
    {
        // Only the copy is locked: sleeping with the mutex held would block other calls and the
        // test's own queries.
        std::lock_guard lock(mutex_);
        d = delay_;
    }
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

ProgressWriteOutcome ScriptedDiscoveryStore::write_progress(const std::string& job_id,
                                                            const std::string& attempt_token,
                                                            const std::string& stage,
                                                            const nlohmann::json& progress) {
    // Recorded before the delay, so wait_for can see a call whose answer is still being held back.
    record({Op::Progress, job_id, attempt_token, stage, progress, {}, {}});
    hold_back();
    // The answer is picked after the delay, so one scripted meanwhile still counts.
    std::lock_guard lock(mutex_);
    if (progress_.empty()) return ProgressWriteOutcome::accepted(false);
    auto answer = progress_.front();
    progress_.pop_front();
    return answer;
}

Result<bool> ScriptedDiscoveryStore::write_terminal(const std::string& job_id,
                                                    const std::string& attempt_token,
                                                    const nlohmann::json& body) {
    record({Op::Terminal, job_id, attempt_token, {}, body, {}, {}});
    hold_back();
    std::lock_guard lock(mutex_);
    if (terminal_.empty()) return true;
    auto answer = terminal_.front();
    terminal_.pop_front();
    return answer;
}

Status ScriptedDiscoveryStore::report_discovered(const std::vector<DiscoveredNvr>& devices) {
    record({Op::Report, {}, {}, {}, {}, devices, {}});
    hold_back();
    std::lock_guard lock(mutex_);
    if (report_.empty()) return {};
    auto answer = report_.front();
    report_.pop_front();
    return answer;
}

}  // namespace plenwarth::test
