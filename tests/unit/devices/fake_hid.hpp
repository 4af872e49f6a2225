/*
 * Plays the HID layer behind HidBackend, so scale code can run without hardware. A test scripts a
 * path with push, set_idle_reports or fail_open; the code under test then calls enumerate and
 * open_path and reads through a Source, which takes its items from the Slot of its path. Slots
 * belong to the FakeHid and not to a handle, so a script carries on where it stopped after a
 * reopen. One mutex and one condition variable serve all paths, for new items as well as closed
 * handles. A Source refers back to its FakeHid, which must outlive it.
 */
#pragma once
// A scripted HID library for scale tests: devices to list, and per device a
// queue of reports, read errors and time-outs.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <variant>

#include "devices/scale.hpp"

namespace plenwarth::test {

class FakeHid final : public HidBackend {
public:
    struct Timeout {};
    using Item = std::variant<std::vector<std::uint8_t>, std::string,
                              Timeout>;  // report, error text, time-out

    void add_device(HidDeviceInfo info) { devices_.push_back(std::move(info)); }
    void fail_enumerate(std::string text) { enumerate_error_ = std::move(text); }
    void fail_open(const std::string& path, std::string text) {
        slot(path).open_error = std::move(text);
    }

    // Notifies after the lock is released, so a woken reader can take the mutex at once. All
    // waiters are woken because readers of other paths and wait_closed share cv_.
    void push(const std::string& path, Item item) {
        {
            std::lock_guard lock(mutex_);
            slot(path).items.push_back(std::move(item));
        }
        cv_.notify_all();
    }
    // Delivered in turn whenever the queue is empty (a scale that keeps sending).
    void set_idle_reports(const std::string& path, std::vector<std::vector<std::uint8_t>> reports) {
        // Wakes nobody: a reader already waiting finds the new list when its short wait ends.
        std::lock_guard lock(mutex_);
        slot(path).idle = std::move(reports);
    }
    int open_now(const std::string& path) {
        std::lock_guard lock(mutex_);
        return slot(path).open_now;
    }
    int opens_total(const std::string& path) {
        std::lock_guard lock(mutex_);
        return slot(path).opens_total;
    }
    // Waits until no handle of the device is open.
    bool wait_closed(const std::string& path, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        // True at once for a path that was never opened, since slot() creates it with zero
        // handles.
        return cv_.wait_for(lock, limit, [&] { return slot(path).open_now == 0; });
    }

    Result<std::vector<HidDeviceInfo>> enumerate() override {
        if (enumerate_error_) return fail(*enumerate_error_);
        return devices_;
    }
    Result<std::unique_ptr<HidReportSource>> open_path(const std::string& path) override;

private:
    struct Slot {
        std::deque<Item> items;
        std::vector<std::vector<std::uint8_t>> idle;
        // Only grows, and is not reset when the idle list is replaced; read() takes it modulo the
        // list size.
        std::size_t idle_next = 0;
        std::optional<std::string> open_error;
        int open_now = 0;
        int opens_total = 0;
    };
    class Source;
    // Creates the slot on first use. References into a std::map survive later insertions, so
    // read() may keep its Slot& while it waits and other paths are added.
    Slot& slot(const std::string& path) { return slots_[path]; }

    std::vector<HidDeviceInfo> devices_;
    std::optional<std::string> enumerate_error_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Slot> slots_;  // guarded by mutex_
};

class FakeHid::Source final : public HidReportSource {
public:
    Source(FakeHid& hid, std::string path) : hid_(hid), path_(std::move(path)) {}
    ~Source() override {
        {
            std::lock_guard lock(hid_.mutex_);
            // Undoes the count from open_path; the notify below then lets wait_closed check it
            // again.
            --hid_.slot(path_).open_now;
        }
        hid_.cv_.notify_all();
    }
    Result<std::size_t> read(std::span<std::uint8_t> buf,
                             std::chrono::milliseconds timeout) override {
        std::unique_lock lock(hid_.mutex_);
        Slot& s = hid_.slot(path_);
        // Scripted devices answer fast: a time-out is simulated, not waited out.
        auto wait = std::min<std::chrono::milliseconds>(
            timeout, std::chrono::milliseconds{s.idle.empty() ? 20 : 5});
        // With a timeout of 1000 ms this waits at most 20 ms, or 5 ms if idle reports exist; a
        // timeout of 2 ms stays 2 ms. A pushed item ends the wait early.
        hid_.cv_.wait_for(lock, wait, [&] { return !s.items.empty(); });
        Item item;
        if (!s.items.empty()) {
            item = std::move(s.items.front());
            s.items.pop_front();
        } else if (!s.idle.empty()) {
            // Three idle reports come out as 0, 1, 2, 0 and so on. Queued items go first and do
            // not move this position.
            item = s.idle[s.idle_next++ % s.idle.size()];
        } else {
            return 0;
        }
        if (auto* report = std::get_if<std::vector<std::uint8_t>>(&item)) {
            // A report longer than the buffer is cut and its rest is lost, as the item has already
            // left the queue: 6 bytes read into 4 give 4.
            std::size_t n = std::min(report->size(), buf.size());
            std::copy_n(report->begin(), n, buf.begin());
            return n;
        }
        if (auto* text = std::get_if<std::string>(&item)) return fail(*text);
        // A Timeout item reads as 0 bytes without an error, like an empty queue, but also works
        // between two reports or ahead of idle ones.
        return 0;
    }

private:
    FakeHid& hid_;
    std::string path_;
};

inline Result<std::unique_ptr<HidReportSource>> FakeHid::open_path(const std::string& path) {
    std::lock_guard lock(mutex_);
    Slot& s = slot(path);
    // A scripted error stays set, so later opens of the path fail too, and neither counter moves.
    if (s.open_error) return fail(*s.open_error);
    ++s.open_now;
    ++s.opens_total;
    return std::unique_ptr<HidReportSource>(std::make_unique<Source>(*this, path));
}

// A scale data report with report id 3: status, unit, exponent, weight (LE).
inline std::vector<std::uint8_t> hid_report(std::uint8_t status, std::uint8_t unit,
                                            std::int8_t exponent, std::int16_t mantissa) {
    // Goes through unsigned so that the shift yields the plain high byte: -2 becomes 0xfffe and is
    // sent as fe ff.
    auto m = static_cast<std::uint16_t>(mantissa);
    return {0x03,
            status,
            unit,
            static_cast<std::uint8_t>(exponent),
            static_cast<std::uint8_t>(m & 0xff),
            static_cast<std::uint8_t>(m >> 8)};
}

inline constexpr std::uint8_t kHidGram = 2, kHidKilogram = 3, kHidOunce = 11, kHidPound = 12,
                              kHidMilligram = 1;

}  // namespace plenwarth::test
