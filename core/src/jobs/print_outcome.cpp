/*
 * Writes a job's final status to its row, retries the writes that failed, and passes the print's
 * outcome to the diagnostics. write_back_status patches once on the caller's thread; on failure,
 * add lists the write with a due time and wakes the list's thread. run takes the earliest due
 * entry out, patches it, and lists it again with a further delay if that fails too. mutex_ guards
 * entries_ and is released during the request, so add and size never wait for the network.
 */
#include "jobs/print_outcome.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "base/backoff.hpp"
#include "base/stop_wait.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

constexpr std::string_view kTable = "print_jobs";

// Without an error the key stays out of the body altogether, rather than being sent as null.
json status_body(std::string_view status, const std::optional<std::string>& error) {
    json body{{"status", status}};
    if (error) body["error"] = *error;
    return body;
}

// With nothing listed the thread has no deadline of its own: it sleeps until
// an entry is added (which wakes it) or, at the latest, this long.
constexpr std::chrono::hours kIdleSleep{24};

}  // namespace

// Holds its own clone of the client and its own strings, because the retry runs long after the
// caller of add has returned.
struct WritebackRetries::Entry {
    SbClient client;
    std::string job_id;
    std::string status;
    std::optional<std::string> error;
    Backoff backoff;
    MonoTime due;
    unsigned attempts = 0;
};

WritebackRetries::WritebackRetries(std::shared_ptr<const Clock> clock)
    : WritebackRetries(std::move(clock), Options{}) {}

WritebackRetries::WritebackRetries(std::shared_ptr<const Clock> clock, Options opts)
    : clock_(std::move(clock)), opts_(opts) {}

// The join must come before the members go, since run uses the list, the mutex and the notifier. A
// patch under way is not given the stop token, so destruction waits for it to return.
WritebackRetries::~WritebackRetries() {
    if (thread_.joinable()) {
        thread_.request_stop();
        thread_.join();
    }
}

void WritebackRetries::add(const SbClient& client, std::string job_id, std::string status,
                           std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    // Replacing comes before the cap check, so it costs no other job its place: with 1000 listed,
    // one of them this job, 999 remain and nothing is dropped.
    std::erase_if(entries_, [&](const Entry& e) { return e.job_id == job_id; });
    // The empty check also ends the loop for a cap of 0; the new entry is then still listed.
    while (!entries_.empty() && entries_.size() >= opts_.cap) {
        spdlog::error("回写任务 {} 状态多次失败，放弃重试", entries_.front().job_id);
        entries_.erase(entries_.begin());
    }
    Backoff backoff{opts_.first_delay, opts_.max_delay};
    // The first try has just failed, so the entry is due one delay from now. The backoff is copied
    // into the entry after this next(), so its later delays carry on from there: 5 s, then 10 s
    // with the standard options.
    const auto due = clock_->mono() + backoff.next();
    entries_.push_back(Entry{client.clone(), std::move(job_id), std::move(status), std::move(error),
                             backoff, due, 0});
    // Started under mutex_, so two concurrent adds cannot both start a thread; the new one waits
    // for the mutex before it looks at the list.
    if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token s) { run(s); });
    // The thread may be asleep towards a later deadline (or none).
    added_.notify();
}

std::size_t WritebackRetries::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// True ends the retries. That includes an accepted patch whose filter matched no row because the
// status had already moved on.
bool WritebackRetries::attempt(Entry& e) {
    ++e.attempts;
    // Only a row still "printing": a retry that comes late must not undo a
    // status that was set since.
    auto query = RestQuery().eq("id", e.job_id).eq("status", "printing").str();
    auto r = e.client.patch(kTable, query, status_body(e.status, e.error));
    if (!r) return false;
    spdlog::info("回写任务 {} 状态重试成功（第 {} 次）", e.job_id, e.attempts);
    return true;
}

void WritebackRetries::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::optional<Entry> next;
        MonoTime wake = clock_->mono() + kIdleSleep;
        {
            std::lock_guard lock(mutex_);
            const auto now = clock_->mono();
            auto it =
                std::min_element(entries_.begin(), entries_.end(),
                                 [](const Entry& a, const Entry& b) { return a.due < b.due; });
            if (it != entries_.end()) {
                if (it->due <= now) {
                    // Taken out of the list so that the request can run without the mutex.
                    // Meanwhile size() does not count the entry, and an add for the same job
                    // cannot find it to replace it.
                    next = std::move(*it);
                    entries_.erase(it);
                } else {
                    wake = std::min(wake, it->due);
                }
            }
        }
        if (!next) {
            // Sleeps to the earliest retry; an entry added meanwhile wakes
            // the thread to look again.
            if (wait_timer_or_wake(*clock_, wake - clock_->mono(), &added_, stop) ==
                WaitEnd::Stopped)
                return;
            continue;
        }
        if (attempt(*next)) continue;
        // Counted from the end of the failed request, not from the old due time, so a slow failure
        // still gets its full pause.
        next->due = clock_->mono() + next->backoff.next();
        std::lock_guard lock(mutex_);
        // A newer write-back of the same job listed meanwhile wins.
        if (std::none_of(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.job_id == next->job_id; }))
            entries_.push_back(std::move(*next));
    }
}

WritebackRetries& process_writeback_retries() {
    static WritebackRetries list(system_clock());
    return list;
}

// This first patch filters on the id alone, whatever status the row has; only the retries insist
// on "printing".
void write_back_status(const SbClient& client, std::string_view job_id, std::string_view status,
                       const std::optional<std::string>& error, WritebackRetries* retries) {
    auto r = client.patch(kTable, RestQuery().eq("id", job_id).str(), status_body(status, error));
    if (r) return;
    spdlog::error("回写任务 {} 状态失败: {}", job_id, r.error());
    (retries ? *retries : process_writeback_retries())
        .add(client, std::string(job_id), std::string(status), error);
}

void note_cloud_print_ok(const PrinterEntry& printer) {
    diag_report::bump_daily(printer.device_id, 1, 0);
}

// A null printer is allowed: the event and the count then go by the job's own device id.
void note_cloud_print_failed(const std::function<void(DiagEventInput)>& record,
                             std::string_view job_device_id, std::string_view job_id,
                             std::string_view code, std::string message,
                             const PrinterEntry* printer) {
    const std::string key = printer ? printer->device_id : std::string(job_device_id);
    auto event =
        DiagEventInput::error("print", std::string(code), std::move(message)).with_job(job_id);
    if (printer)
        event = std::move(event).with_printer(*printer);
    else
        event.device_id = key;
    // Counted when its event is written, so the counters never run ahead.
    event.failed_print_of = key;
    // With a recorder the count travels in failed_print_of; bumping here as well would count the
    // failure twice.
    if (record)
        record(std::move(event));
    else
        diag_report::bump_daily(key, 0, 1);
}

}  // namespace plenwarth::cloud
