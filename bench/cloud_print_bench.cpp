// Cloud print jobs: the time from a row's insert at the fake data service to
// the last label byte at a loopback printer, over 200 jobs on one channel,
// beside the local API's label latency (a page's "printer.print" to the last
// byte) measured first in the same run:
// - realtime, back to back: the next row is inserted as soon as the last
//   label has arrived (the channel may still be writing the last job back);
// - realtime, isolated: the next row once the last one reads "done";
// - realtime, bursts: 10 rows inserted at once, a wave of orders, the next
//   wave once every row of the last reads "done";
// - one poll pass started at the insert.
// Counters: p50/p99 latency in microseconds, jobs per second, and x_p50 and
// x_p99, each figure over the local API's for the same wave (the local API's
// bursts: 10 requests sent at once on the page's connection). Aims: realtime
// 2x at p50 and 3x at p99, the poll pass 2x at p50.
//
// All traffic is on 127.0.0.1; every wait is bounded.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/task_group.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_print_jobs.hpp"
#include "jobs/print_poll.hpp"
#include "jobs/print_realtime.hpp"
#include "label_arrivals.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/test_station.hpp"
#include "support/devices/fake_printer.hpp"

namespace {

using namespace plenwarth;
using namespace std::chrono_literals;
using bench::Steady;
using nlohmann::json;

constexpr const char* kKey = "bench-key";
constexpr const char* kOrg = "org-bench";

// The fake data service, a loopback label printer and one print channel's
// pieces, in a private HOME.
struct CloudChannel {
    test::TempDir home;
    test::ScopedEnv home_env{"HOME", home.path().string()};
    test::ScopedEnv ca{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud cloud;
    test::FakePrintJobs jobs{cloud};
    test::FakeRawPrinter printer;
    Locked<HubConfig> config{HubConfig{}};
    TaskGroup tasks;
    std::optional<cloud::SbClient> client;
    const cloud::DeviceMap mapping{{"cd-bench", "bench"}};
    bench::Arrivals arrivals;

    CloudChannel() {
        cloud.set_data_service_key(kKey);
        const PrinterEntry p = bench::loopback_label_printer(printer.address());
        config.write([&](HubConfig& c) { c.printers.push_back(p); });
        if (auto c = cloud::SbClient::make(cloud.base_url(), kKey, kOrg)) client.emplace(*c);
        printer.on_job([this](const std::string& bytes) { arrivals.record(bytes); });
    }
    ~CloudChannel() {
        printer.on_job(nullptr);
        tasks.wait_idle(30s);
    }

    json job(const std::string& tag) {
        return test::FakePrintJobs::label_job(kOrg, "cd-bench",
                                              "^XA^FO50,50^A0N,40,40^FD" + tag + "^FS^XZ");
    }
};

// The local API's p50 and p99 by wave size (absent until it ran).
std::map<int, std::pair<double, double>> g_local;

// Latency counters; with `wave`, also the figures over the local API's for
// a wave of that size.
void finish(benchmark::State& state, std::vector<double> us, int wave = 0) {
    const auto n = us.size();
    bench::latency_counters(state, std::move(us));
    state.counters["jobs_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
    auto local = g_local.find(wave);
    if (local != g_local.end() && state.counters.count("p50_us")) {
        state.counters["x_p50"] = state.counters["p50_us"] / local->second.first;
        state.counters["x_p99"] = state.counters["p99_us"] / local->second.second;
    }
}

// Waits (at most 10 s) until every row of `ids` reads "done".
bool all_done(const test::FakePrintJobs& jobs, const std::vector<std::string>& ids) {
    const auto by = Steady::now() + 10s;
    while (Steady::now() < by) {
        if (std::all_of(ids.begin(), ids.end(),
                        [&](const std::string& id) { return jobs.status(id) == "done"; }))
            return true;
        std::this_thread::sleep_for(200us);
    }
    return false;
}

// The realtime channel; range(0): rows per wave, range(1): whether a wave
// waits for the last one's write-backs.
void BM_CloudRealtime(benchmark::State& state) {
    const int wave = static_cast<int>(state.range(0));
    const bool isolated = state.range(1) != 0;
    CloudChannel ch;
    if (!ch.client) {
        state.SkipWithError("no client");
        return;
    }
    cloud::PrintChannelEnv env;
    env.jobs.config = &ch.config;
    env.jobs.tasks = &ch.tasks;
    env.clock = system_clock();
    std::string ended;
    std::jthread loop([&](std::stop_token stop) {
        ended = cloud::realtime_loop(env, *ch.client, "row-bench", ch.mapping, stop);
    });
    const auto joined_by = Steady::now() + 15s;
    while (ch.cloud.realtime_joined() == 0 && Steady::now() < joined_by)
        std::this_thread::sleep_for(1ms);
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        std::vector<std::string> tags;
        std::vector<std::string> ids;
        std::vector<Steady::time_point> sent;
        for (int k = 0; k < wave; ++k) {
            tags.push_back("rt" + std::to_string(n++));
            sent.push_back(Steady::now());
            ids.push_back(ch.jobs.insert(ch.job(tags.back()))["id"].get<std::string>());
        }
        auto at = ch.arrivals.wait(tags);
        if (!at) {
            state.SkipWithError("a label never arrived");
            break;
        }
        for (int k = 0; k < wave; ++k)
            us.push_back(std::chrono::duration<double, std::micro>((*at)[k] - sent[k]).count());
        if (isolated && !all_done(ch.jobs, ids)) {
            state.SkipWithError("a row was never written back");
            break;
        }
    }
    loop.request_stop();
    loop.join();
    finish(state, std::move(us), wave);
}

void BM_CloudPollPass(benchmark::State& state) {
    CloudChannel ch;
    if (!ch.client) {
        state.SkipWithError("no client");
        return;
    }
    cloud::PrintJobEnv env;
    env.config = &ch.config;
    env.tasks = &ch.tasks;
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        const std::string tag = "poll" + std::to_string(n++);
        const auto sent = Steady::now();
        ch.jobs.insert(ch.job(tag));
        cloud::poll_once(env, *ch.client, ch.mapping);
        auto at = ch.arrivals.wait({tag});
        if (!at) {
            state.SkipWithError("a label never arrived");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(at->front() - sent).count());
    }
    finish(state, std::move(us), 1);
}

// The local API's path for the same label: a paired page's "printer.print"
// to the last byte at the printer; range(0) requests sent at once.
void BM_LocalApiLabel(benchmark::State& state) {
    const int wave = static_cast<int>(state.range(0));
    test::FakeRawPrinter printer;
    test::TestStationOptions o;
    const PrinterEntry p = bench::loopback_label_printer(printer.address());
    o.config.printers.push_back(p);
    auto started = test::TestStation::start(std::move(o));
    if (!started) {
        state.SkipWithError("server did not start");
        return;
    }
    auto& station = **started;
    bench::Arrivals arrivals;
    printer.on_job([&](const std::string& bytes) { arrivals.record(bytes); });
    auto page = station.page();
    std::vector<double> us;
    int n = 0;
    for (auto _ : state) {
        std::vector<std::string> tags;
        std::vector<Steady::time_point> sent;
        for (int k = 0; k < wave; ++k) {
            tags.push_back("ws" + std::to_string(n++));
            const json req{{"id", tags.back()},
                           {"action", "printer.print"},
                           {"token", page->token()},
                           {"params",
                            {{"device_id", p.device_id},
                             {"data", "^XA^FO50,50^A0N,40,40^FD" + tags.back() + "^FS^XZ"}}}};
            sent.push_back(Steady::now());
            page->ws().send_text(req.dump());
        }
        auto at = arrivals.wait(tags);
        if (!at) {
            state.SkipWithError("a label never arrived");
            break;
        }
        for (int k = 0; k < wave; ++k)
            us.push_back(std::chrono::duration<double, std::micro>((*at)[k] - sent[k]).count());
    }
    printer.on_job(nullptr);
    station.state()->tasks.wait_idle(30s);
    finish(state, std::move(us));
    g_local[wave] = {state.counters["p50_us"], state.counters["p99_us"]};
}

// The local API first: the others give their figures over its.
BENCHMARK(BM_LocalApiLabel)->ArgName("wave")->Arg(1)->Iterations(200)->UseRealTime();
BENCHMARK(BM_LocalApiLabel)->ArgName("wave")->Arg(10)->Iterations(20)->UseRealTime();
BENCHMARK(BM_CloudRealtime)
    ->ArgNames({"wave", "isolated"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Iterations(200)
    ->UseRealTime();
BENCHMARK(BM_CloudRealtime)
    ->ArgNames({"wave", "isolated"})
    ->Args({10, 1})
    ->Iterations(20)
    ->UseRealTime();
BENCHMARK(BM_CloudPollPass)->Iterations(200)->UseRealTime();

}  // namespace
