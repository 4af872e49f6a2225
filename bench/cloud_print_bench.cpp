// Cloud print jobs: the time from a row's insert at the fake data service to
// the last label byte at a loopback printer, over 200 jobs on one channel,
// (a) through the realtime feed and (b) through one poll pass started at the
// insert, beside the local API's label latency (a page's "printer.print" to
// the last byte) measured in the same run. Counters: p50/p99 latency in
// microseconds and jobs per second.
//
// All traffic is on 127.0.0.1; every wait is bounded.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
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

void finish(benchmark::State& state, std::vector<double> us) {
    const auto n = us.size();
    bench::latency_counters(state, std::move(us));
    state.counters["jobs_per_s"] =
        benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_CloudRealtime(benchmark::State& state) {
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
        const std::string tag = "rt" + std::to_string(n++);
        const auto sent = Steady::now();
        ch.jobs.insert(ch.job(tag));
        auto at = ch.arrivals.wait({tag});
        if (!at) {
            state.SkipWithError("a label never arrived");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(at->front() - sent).count());
    }
    loop.request_stop();
    loop.join();
    finish(state, std::move(us));
}
BENCHMARK(BM_CloudRealtime)->Iterations(200)->UseRealTime();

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
    finish(state, std::move(us));
}
BENCHMARK(BM_CloudPollPass)->Iterations(200)->UseRealTime();

// The local API's path for the same label: a paired page's "printer.print"
// to the last byte at the printer, one job at a time.
void BM_LocalApiLabel(benchmark::State& state) {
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
        const std::string tag = "ws" + std::to_string(n++);
        const json req{
            {"id", tag},
            {"action", "printer.print"},
            {"token", page->token()},
            {"params",
             {{"device_id", p.device_id}, {"data", "^XA^FO50,50^A0N,40,40^FD" + tag + "^FS^XZ"}}}};
        const auto sent = Steady::now();
        page->ws().send_text(req.dump());
        auto at = arrivals.wait({tag});
        if (!at) {
            state.SkipWithError("a label never arrived");
            break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(at->front() - sent).count());
    }
    printer.on_job(nullptr);
    station.state()->tasks.wait_idle(30s);
    finish(state, std::move(us));
}
BENCHMARK(BM_LocalApiLabel)->Iterations(200)->UseRealTime();

}  // namespace
