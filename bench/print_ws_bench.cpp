// Label printing through the local API: the time from a page's
// "printer.print" request to the last label byte at a loopback printer, with
// 1 and 16 pages printing at once (one job per page per round). Counters:
// p50/p99 latency in microseconds and jobs per second.
//
// All traffic is on 127.0.0.1; rounds are bounded by the iteration count and
// every wait by a time limit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "label_arrivals.hpp"
#include "support/core/test_station.hpp"
#include "support/devices/fake_printer.hpp"

namespace {

using namespace plenwarth;
using nlohmann::json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The station in a private HOME (its counters and logs stay out of the user's
// folders), with one loopback printer, serving on a free port.
struct Station {
    test::FakeRawPrinter printer;
    std::unique_ptr<test::TestStation> station;

    Station() {
        test::TestStationOptions o;
        const PrinterEntry p = bench::loopback_label_printer(printer.address());
        o.config.printers.push_back(p);
        if (auto started = test::TestStation::start(std::move(o))) station = std::move(*started);
    }
    ~Station() {
        if (station) station->state()->tasks.wait_idle(30s);
    }
};

// One page: sends its job when the round starts and reads frames until it has
// its answer and its job's event.
bool page_round(test::TestPage& page, const std::string& device_id, const std::string& tag,
                Steady::time_point& sent) {
    const json req{
        {"id", tag},
        {"action", "printer.print"},
        {"token", page.token()},
        {"params",
         {{"device_id", device_id}, {"data", "^XA^FO50,50^A0N,40,40^FD" + tag + "^FS^XZ"}}}};
    const std::string text = req.dump();
    sent = Steady::now();
    page.ws().send_text(text);
    std::string job_id;
    bool answered = false;
    for (int i = 0; i < 256; ++i) {
        auto frame = page.ws().recv_text();
        if (!frame) return false;
        auto j = json::parse(*frame);
        if (!answered && j.value("id", "") == tag) {
            if (!j["ok"].get<bool>()) return false;
            job_id = j["data"]["job_id"];
            answered = true;
            continue;
        }
        // Events of other pages' jobs pass by; pending ones of our own too.
        if (answered && j.value("event", "") == "print.job_completed" &&
            j["data"]["job_id"] == job_id)
            return j["data"]["ok"].get<bool>();
    }
    return false;
}

void BM_PrintOverWs(benchmark::State& state) {
    const int pages = static_cast<int>(state.range(0));
    Station station;
    if (!station.station) {
        state.SkipWithError("server did not start");
        for (auto _ : state) {
        }
        return;
    }
    bench::Arrivals arrivals;
    station.printer.on_job([&](const std::string& bytes) { arrivals.record(bytes); });
    const std::string device_id = "net:" + station.printer.address();

    std::vector<std::unique_ptr<test::TestPage>> clients;
    for (int i = 0; i < pages; ++i) clients.push_back(station.station->page());

    std::barrier sync(pages + 1);
    std::atomic<bool> done{false};
    std::atomic<bool> failed{false};
    std::atomic<int> round{0};
    std::vector<Steady::time_point> sent(static_cast<std::size_t>(pages));
    std::vector<std::thread> threads;
    for (int i = 0; i < pages; ++i) {
        threads.emplace_back([&, i] {
            for (;;) {
                sync.arrive_and_wait();  // round starts (or the end)
                if (done) return;
                const std::string tag =
                    "p" + std::to_string(i) + "r" + std::to_string(round.load());
                if (!page_round(*clients[static_cast<std::size_t>(i)], device_id, tag,
                                sent[static_cast<std::size_t>(i)]))
                    failed = true;
                sync.arrive_and_wait();  // round done
            }
        });
    }

    std::vector<double> us;
    for (auto _ : state) {
        sync.arrive_and_wait();
        sync.arrive_and_wait();
        std::vector<std::string> tags;
        for (int i = 0; i < pages; ++i)
            tags.push_back("p" + std::to_string(i) + "r" + std::to_string(round.load()));
        auto at = arrivals.wait(tags);
        if (failed || !at) {
            state.SkipWithError("a job failed or its label never arrived");
            break;
        }
        for (int i = 0; i < pages; ++i)
            us.push_back(std::chrono::duration<double, std::micro>(
                             (*at)[static_cast<std::size_t>(i)] - sent[static_cast<std::size_t>(i)])
                             .count());
        ++round;
    }
    done = true;
    sync.arrive_and_wait();
    for (auto& t : threads) t.join();
    station.printer.on_job(nullptr);

    std::sort(us.begin(), us.end());
    if (!us.empty()) {
        state.counters["p50_us"] = us[us.size() / 2];
        state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
        state.counters["jobs_per_s"] =
            benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_PrintOverWs)->Arg(1)->Iterations(300)->UseRealTime();
BENCHMARK(BM_PrintOverWs)->Arg(16)->Iterations(100)->UseRealTime();

}  // namespace
