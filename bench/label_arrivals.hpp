#pragma once
// Arrival times of labels at a loopback printer, keyed by the tag in their
// ^FD field, and the printer entry naming that printer; shared by the
// label-latency benchmarks.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/printers.hpp"

namespace plenwarth::bench {

// The configured network label printer "bench" at a loopback address.
inline PrinterEntry loopback_label_printer(const std::string& address) {
    PrinterEntry p;
    p.device_id = "net:" + address;
    p.name = "bench";
    p.connection = "network";
    p.address = address;
    return p;
}

using Steady = std::chrono::steady_clock;

class Arrivals {
public:
    void record(const std::string& bytes) {
        const auto now = Steady::now();
        auto from = bytes.find("^FD");
        auto to = bytes.find("^FS", from);
        if (from == std::string::npos || to == std::string::npos) return;
        {
            std::lock_guard lock(mutex_);
            at_[bytes.substr(from + 3, to - from - 3)] = now;
        }
        cv_.notify_all();
    }
    // Waits (at most 10 s) for every tag; nothing when one is missing.
    std::optional<std::vector<Steady::time_point>> wait(const std::vector<std::string>& tags) {
        std::unique_lock lock(mutex_);
        const bool all = cv_.wait_for(lock, std::chrono::seconds{10}, [&] {
            return std::all_of(tags.begin(), tags.end(), [&](auto& t) { return at_.count(t) > 0; });
        });
        if (!all) return std::nullopt;
        std::vector<Steady::time_point> out;
        for (auto& t : tags) out.push_back(at_[t]);
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, Steady::time_point> at_;
};

// p50 and p99 of `us` (sorted here) as counters of `state`.
template <class State>
void latency_counters(State& state, std::vector<double> us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

}  // namespace plenwarth::bench
