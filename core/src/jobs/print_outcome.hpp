#pragma once
// How a claimed cloud print job is closed: the row's final status written
// back to "print_jobs", the daily counters, and the diagnostic event of a
// failure. None of these fails towards the executor: each logs its own
// trouble and returns.
//
// A write-back that fails is not dropped (the row would stay "printing" for
// ever): after its error line it joins a retry list (by job id, at most
// 1000; the oldest goes with "回写任务 {} 状态多次失败，放弃重试") that a
// thread of the list retries with a doubling back-off (5 s up to 5 min). A
// retry only moves a row that is still "printing", so a late one never
// overwrites a newer status. Printing never waits for a retry.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/notify.hpp"
#include "cloud/sb_client.hpp"
#include "config/printers.hpp"
#include "diag/diag_report.hpp"

namespace plenwarth::cloud {

// The write-backs still to land, retried by a thread of the list's own.
// Thread-safe.
class WritebackRetries {
public:
    struct Options {
        std::chrono::nanoseconds first_delay = std::chrono::seconds{5};
        std::chrono::nanoseconds max_delay = std::chrono::minutes{5};
        std::size_t cap = 1000;
    };
    explicit WritebackRetries(std::shared_ptr<const Clock> clock);
    WritebackRetries(std::shared_ptr<const Clock> clock, Options opts);
    // Stops the thread; write-backs still listed are dropped.
    ~WritebackRetries();
    WritebackRetries(const WritebackRetries&) = delete;
    WritebackRetries& operator=(const WritebackRetries&) = delete;

    // Lists a write-back (replacing one of the same job id); its first retry
    // comes after the first delay.
    void add(const SbClient& client, std::string job_id, std::string status,
             std::optional<std::string> error);
    // Write-backs listed now.
    std::size_t size() const;

private:
    struct Entry;
    void run(std::stop_token stop);
    bool attempt(Entry& e);

    std::shared_ptr<const Clock> clock_;
    Options opts_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // guarded by mutex_, oldest first
    Notify added_;                // an entry was added
    std::jthread thread_;         // started by the first add
};

// The process's list (system clock, the standard back-off).
WritebackRetries& process_writeback_retries();

// PATCH print_jobs?id=eq.{id} with {"status": status} (and "error" when
// given); any 2xx counts, whatever rows it names. On failure: the error line
// "回写任务 {} 状态失败: {}" and the job goes to `retries` (null: the
// process's list).
void write_back_status(const SbClient& client, std::string_view job_id, std::string_view status,
                       const std::optional<std::string>& error,
                       WritebackRetries* retries = nullptr);

// One more ok print today for the printer's device id.
void note_cloud_print_ok(const PrinterEntry& printer);

// An error event of step "print" with the job id and, with a printer, its
// snapshot, which counts one more failed print today (under the printer's
// device id, else the job's cloud device id) when it is written; `record`
// enqueues it (with the station's brand). Without `record` only the count.
void note_cloud_print_failed(const std::function<void(DiagEventInput)>& record,
                             std::string_view job_device_id, std::string_view job_id,
                             std::string_view code, std::string message,
                             const PrinterEntry* printer);

}  // namespace plenwarth::cloud
