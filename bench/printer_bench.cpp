// Label jobs to a loopback printer: jobs per second and per-job latency
// through the network path and through a private CUPS raw queue.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "devices/printer.hpp"
#include "support/devices/cups_server.hpp"
#include "support/devices/fake_printer.hpp"

namespace {

using namespace plenwarth;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLabel =
    "^XA^FO50,50^A0N,40,40^FDPLENWARTH BENCH^FS^BY2^BCN,80,Y,N,N^FD1234567890^FS^XZ";

// Sorts the caller's samples in place, since the percentiles are read by position. Leaving early
// on an empty list keeps size() - 1 from wrapping round.
void report(benchmark::State& state, std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    state.counters["p50_us"] = us[us.size() / 2];
    // With 500 samples this is index 495; with 20 it is index 19, the slowest job.
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    state.counters["jobs_per_s"] =
        benchmark::Counter(static_cast<double>(us.size()), benchmark::Counter::kIsRate);
}

// Prints one label per iteration and reports latency percentiles and rate.
void time_labels(benchmark::State& state, const PrinterTarget& target, const char* failure) {
    std::vector<double> us;
    for (auto _ : state) {
        // The latency ends when print_zpl returns; the label's arrival at the printer is not
        // observed here.
        auto t0 = Clock::now();
        auto r = print_zpl(target, kLabel, 1, std::nullopt);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        // The sample is already stored, so a failed job's time still counts in the percentiles.
        if (!r) {
            state.SkipWithError(failure);
            break;
        }
    }
    report(state, us);
}

void BM_NetworkLabel(benchmark::State& state) {
    test::FakeRawPrinter printer;
    PrinterTarget target{"net:" + printer.address(), "bench", "network",
                         printer.address(),          "label", std::nullopt};
    time_labels(state, target, "network print failed");
}
// Wall time matters because kIsRate would otherwise divide by CPU time, which leaves out waiting
// on the socket.
BENCHMARK(BM_NetworkLabel)->Iterations(500)->UseRealTime();

void BM_CupsLabel(benchmark::State& state) {
    std::string why;
    auto cups = test::CupsServer::start(why);
    if (!cups) {
        state.SkipWithError(("no private cupsd here: " + why).c_str());
        // After SkipWithError this loop runs no iterations.
        for (auto _ : state) {
        }
        return;
    }
    test::FakeRawPrinter printer;
    // The queue name has to match the one in the target below.
    if (!cups->add_raw_queue("bench_label", printer.port())) {
        state.SkipWithError("could not add the raw queue");
        for (auto _ : state) {
        }
        return;
    }
    ::setenv("CUPS_SERVER", cups->socket_path().c_str(), 1);
    // CUPS clients take their server from CUPS_SERVER, so it must stay set until time_labels
    // returns.
    PrinterTarget target{"cups:bench_label", "bench", "cups", "bench_label", "label", std::nullopt};
    time_labels(state, target, "CUPS print failed");
    ::unsetenv("CUPS_SERVER");
}
BENCHMARK(BM_CupsLabel)->Iterations(20)->UseRealTime();

}  // namespace
