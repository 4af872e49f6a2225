/*
 * Stands in for the recorder's port in tests: setters called by the recorder store what they are
 * given, and getters hand the test copies of it. One mutex guards the stored calls, since the
 * recorder and the test may use the port from different threads. A test sets the public inputs,
 * starts the recorder, then blocks in one of the two waits until the stored state satisfies its
 * predicate or the time limit passes.
 */
#pragma once
// A recorder port that keeps every call, for the recorder tests.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "packvideo/dezizidado/recorder.hpp"

namespace plenwarth::test {

class RecordingPort final : public RecorderPort {
public:
    struct Status {
        RecorderState state;
        std::string detail;
    };

    void set_segments_dir(const std::filesystem::path& dir) override {
        std::lock_guard lock(mutex_);
        segments_dir = dir;
    }
    void set_status(RecorderState state, const std::string& detail) override {
        {
            std::lock_guard lock(mutex_);
            statuses_.push_back({state, detail});
        }
        // Notified after the inner scope has released the mutex, so a woken waiter can take it at
        // once.
        cv_.notify_all();
    }
    void set_honesty(HonestyVerdict verdict) override {
        std::lock_guard lock(mutex_);
        honesty_ = verdict;
    }
    void set_camera_access(CameraAccess access) override {
        std::lock_guard lock(mutex_);
        access_ = access;
    }
    void set_capture_pid(std::optional<std::uint32_t> pid) override {
        std::lock_guard lock(mutex_);
        pid_ = pid;
    }
    std::optional<std::uint32_t> capture_pid() override {
        std::lock_guard lock(mutex_);
        return pid_;
    }
    void note_snapshot_ok(UtcTime at) override {
        {
            std::lock_guard lock(mutex_);
            snapshot_ok_.push_back(at);
            // Clears only the current error; the list behind preview_errors() keeps the earlier
            // ones.
            preview_error_.reset();
        }
        cv_.notify_all();
    }
    void set_preview_error(const std::string& text) override {
        std::lock_guard lock(mutex_);
        preview_error_ = text;
        preview_errors_.push_back(text);
    }
    void block_recorder(const std::string& fingerprint) override {
        std::lock_guard lock(mutex_);
        blocked_ = fingerprint;
    }
    std::vector<DiscoveredDevice> discovered_devices() override {
        std::lock_guard lock(mutex_);
        return devices;
    }
    std::vector<VideoMode> cached_video_modes(const std::string&) override { return {}; }
    std::optional<LiveRequest> live_fork(const std::string&) override {
        // Runs without the mutex held, so the hook may call back into this port without
        // deadlocking.
        if (during_live_fork) during_live_fork();
        return std::nullopt;
    }
    std::vector<SegmentFile> refresh_status_from_disk(const std::filesystem::path& folder,
                                                      const DeziZidadoSection& section) override {
        // The folder scan stays outside the lock, so slow disk access doesn't hold up other port
        // calls.
        auto live = live_segments(scan_segments(folder), std::chrono::system_clock::now(),
                                  section.segment_seconds);
        {
            std::lock_guard lock(mutex_);
            ++refreshes_;
        }
        cv_.notify_all();
        return live;
    }

    std::vector<Status> statuses() const {
        std::lock_guard lock(mutex_);
        return statuses_;
    }
    std::optional<Status> last_status() const {
        std::lock_guard lock(mutex_);
        if (statuses_.empty()) return std::nullopt;
        return statuses_.back();
    }
    HonestyVerdict honesty() const {
        std::lock_guard lock(mutex_);
        return honesty_;
    }
    std::optional<CameraAccess> access() const {
        std::lock_guard lock(mutex_);
        return access_;
    }
    std::optional<std::string> blocked() const {
        std::lock_guard lock(mutex_);
        return blocked_;
    }
    std::size_t snapshots_ok() const {
        std::lock_guard lock(mutex_);
        return snapshot_ok_.size();
    }
    std::vector<std::string> preview_errors() const {
        std::lock_guard lock(mutex_);
        return preview_errors_;
    }
    std::size_t refreshes() const {
        std::lock_guard lock(mutex_);
        return refreshes_;
    }

    // Waits (real time, bounded) until `pred` holds over the statuses.
    bool wait_status(const std::function<bool(const std::vector<Status>&)>& pred,
                     std::chrono::milliseconds limit) {
        // The predicate runs with the mutex held, so it must use only the list it is passed:
        // calling last_status() there would lock the same non-recursive mutex twice. It is checked
        // before the first sleep and sees the whole history, so a count such as "two Recording
        // entries" still holds after the state has moved on.
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, limit, [&] { return pred(statuses_); });
    }
    // Waits until some other condition over the port holds.
    bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            // Called unlocked, so the predicate can use the port's getters.
            if (pred()) return true;
            std::unique_lock lock(mutex_);
            // Not every change notifies, and the predicate may look at files or other objects, so
            // it is retried at least about every 50 ms. A notification that arrives between the
            // check and this wait costs no more than that delay.
            cv_.wait_for(lock, std::chrono::milliseconds(50));
        }
        // One last check, so a condition met during the final sleep still counts; with a zero
        // limit this is the only check.
        return pred();
    }

    std::vector<DiscoveredDevice> devices;   // set before the recorder starts
    std::function<void()> during_live_fork;  // set before; runs inside each look-up
    std::filesystem::path segments_dir;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Status> statuses_;
    // Also the value before any call, so reading None doesn't prove that set_honesty ran.
    HonestyVerdict honesty_ = HonestyVerdict::None;
    std::optional<CameraAccess> access_;
    std::optional<std::uint32_t> pid_;
    std::vector<UtcTime> snapshot_ok_;
    std::optional<std::string> preview_error_;
    std::vector<std::string> preview_errors_;
    std::optional<std::string> blocked_;
    std::size_t refreshes_ = 0;
};

}  // namespace plenwarth::test
