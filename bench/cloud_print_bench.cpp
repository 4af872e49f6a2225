// Cloud print jobs beside the local API, in one run: the time from a row's
// insert at the fake data service to the last label byte at a loopback
// printer, against a paired page's "printer.print" to the last byte at its
// own loopback printer. The two sides take turns, a round of 20 jobs each,
// ten rounds, so a machine that others load weighs on both alike. Shapes:
// - back to back: the next job as soon as the last label has arrived (the
//   channel may still be writing the last job back);
// - isolated: the next row once the last one reads "done" (the local API:
//   once the label has arrived);
// - bursts: 10 jobs at once, a wave of orders (10 rows inserted, 10
//   requests sent on the page's connection), the next wave once every row
//   of the last reads "done";
// - poll: one row, then one poll pass started at its insert, beside single
//   local jobs.
// Counters: the local API's p50/p99 in microseconds (local_p50_us,
// local_p99_us), the cloud's (p50_us, p99_us) and x_p50, x_p99, the cloud's
// over the local API's. Aims: realtime 2x at p50 and 3x at p99, the poll
// pass 2x at p50.
//
// All traffic is on 127.0.0.1; every wait is bounded.
#include <benchmark/benchmark.h>

#include <algorithm>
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
constexpr int kRounds = 10;
constexpr int kJobsPerRound = 20;

std::string label(const std::string& tag) { return "^XA^FO50,50^A0N,40,40^FD" + tag + "^FS^XZ"; }

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The fake data service, a loopback label printer and one print channel's
// pieces, in a private HOME.
struct CloudSide {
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
    cloud::PrintChannelEnv env;
    std::jthread loop;
    int n = 0;

    CloudSide() {
        cloud.set_credentials({.key = kKey});
        const PrinterEntry p = bench::loopback_label_printer(printer.address());
        config.write([&](HubConfig& c) { c.printers.push_back(p); });
        if (auto c = cloud::SbClient::make(cloud.base_url(), kKey, kOrg)) client.emplace(*c);
        printer.on_job([this](const std::string& bytes) { arrivals.record(bytes); });
        env.jobs.config = &config;
        env.jobs.tasks = &tasks;
        env.clock = system_clock();
    }
    ~CloudSide() {
        if (loop.joinable()) {
            loop.request_stop();
            loop.join();
        }
        printer.on_job(nullptr);
        tasks.wait_idle(30s);
    }

    // Starts the realtime channel and waits (at most 15 s) for its join.
    bool listen() {
        if (!client) return false;
        loop = std::jthread([this](std::stop_token stop) {
            (void)cloud::realtime_loop(env, *client, "row-bench", mapping, stop);
        });
        const auto by = Steady::now() + 15s;
        while (cloud.realtime_joined() == 0 && Steady::now() < by) std::this_thread::sleep_for(1ms);
        return cloud.realtime_joined() > 0;
    }

    std::string insert(const std::string& tag) {
        return jobs.insert(test::FakePrintJobs::label_job(kOrg, "cd-bench", label(tag)))["id"]
            .get<std::string>();
    }

    // Waits (at most 10 s) until every row of `ids` reads "done".
    bool all_done(const std::vector<std::string>& ids) const {
        const auto by = Steady::now() + 10s;
        while (Steady::now() < by) {
            if (std::all_of(ids.begin(), ids.end(),
                            [&](const std::string& id) { return jobs.status(id) == "done"; }))
                return true;
            std::this_thread::sleep_for(200us);
        }
        return false;
    }

    // `size` rows inserted at once through the realtime channel; their
    // latencies, or nothing when a label or a write-back never came.
    std::optional<std::vector<double>> wave(int size, bool wait_done) {
        std::vector<std::string> tags, ids;
        std::vector<Steady::time_point> sent;
        for (int k = 0; k < size; ++k) {
            tags.push_back("rt" + std::to_string(n++));
            sent.push_back(Steady::now());
            ids.push_back(insert(tags.back()));
        }
        auto at = arrivals.wait(tags);
        if (!at) return std::nullopt;
        std::vector<double> us;
        for (int k = 0; k < size; ++k) us.push_back(micros((*at)[k] - sent[k]));
        if (wait_done && !all_done(ids)) return std::nullopt;
        return us;
    }

    // One row, then one poll pass started at its insert.
    std::optional<double> poll_pass() {
        const std::string tag = "poll" + std::to_string(n++);
        const auto sent = Steady::now();
        insert(tag);
        cloud::poll_once(env.jobs, *client, mapping);
        auto at = arrivals.wait({tag});
        if (!at) return std::nullopt;
        return micros(at->front() - sent);
    }
};

// A paired page of a test station and its loopback label printer.
struct LocalSide {
    test::FakeRawPrinter printer;
    PrinterEntry entry = bench::loopback_label_printer(printer.address());
    std::unique_ptr<test::TestStation> station;
    std::unique_ptr<test::TestPage> page;
    bench::Arrivals arrivals;
    int n = 0;

    LocalSide() {
        test::TestStationOptions o;
        o.config.printers.push_back(entry);
        auto started = test::TestStation::start(std::move(o));
        if (!started) return;
        station = std::move(*started);
        printer.on_job([this](const std::string& bytes) { arrivals.record(bytes); });
        page = station->page();
    }
    ~LocalSide() {
        printer.on_job(nullptr);
        if (station) station->state()->tasks.wait_idle(30s);
    }

    // `size` "printer.print" requests sent at once; their latencies.
    std::optional<std::vector<double>> wave(int size) {
        std::vector<std::string> tags;
        std::vector<Steady::time_point> sent;
        for (int k = 0; k < size; ++k) {
            tags.push_back("ws" + std::to_string(n++));
            const json req{
                {"id", tags.back()},
                {"action", "printer.print"},
                {"token", page->token()},
                {"params", {{"device_id", entry.device_id}, {"data", label(tags.back())}}}};
            sent.push_back(Steady::now());
            page->ws().send_text(req.dump());
        }
        auto at = arrivals.wait(tags);
        if (!at) return std::nullopt;
        std::vector<double> us;
        for (int k = 0; k < size; ++k) us.push_back(micros((*at)[k] - sent[k]));
        return us;
    }
};

enum Shape { kBackToBack, kIsolated, kBursts, kPoll };

void BM_CloudPrint(benchmark::State& state, Shape shape) {
    const int wave = shape == kBursts ? 10 : 1;
    CloudSide cloud;
    if (!cloud.client) return state.SkipWithError("no client");
    if (shape != kPoll && !cloud.listen()) return state.SkipWithError("no realtime join");
    // Made after the cloud side: its HOME is restored first.
    LocalSide local;
    if (!local.page) return state.SkipWithError("the station did not start");
    std::vector<double> local_us, cloud_us;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            for (int j = 0; j < kJobsPerRound; j += wave) {
                auto got = local.wave(wave);
                if (!got) return state.SkipWithError("a local label never arrived");
                local_us.insert(local_us.end(), got->begin(), got->end());
            }
            for (int j = 0; j < kJobsPerRound; j += wave) {
                if (shape == kPoll) {
                    auto got = cloud.poll_pass();
                    if (!got) return state.SkipWithError("a polled label never arrived");
                    cloud_us.push_back(*got);
                    continue;
                }
                auto got = cloud.wave(wave, shape != kBackToBack);
                if (!got) return state.SkipWithError("a cloud job never arrived or landed");
                cloud_us.insert(cloud_us.end(), got->begin(), got->end());
            }
        }
    }
    bench::latency_counters(state, std::move(cloud_us));
    const double p50 = state.counters["p50_us"], p99 = state.counters["p99_us"];
    bench::latency_counters(state, std::move(local_us));
    state.counters["local_p50_us"] = state.counters["p50_us"];
    state.counters["local_p99_us"] = state.counters["p99_us"];
    state.counters["x_p50"] = p50 / state.counters["local_p50_us"];
    state.counters["x_p99"] = p99 / state.counters["local_p99_us"];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = p99;
}

BENCHMARK_CAPTURE(BM_CloudPrint, back_to_back, kBackToBack)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CloudPrint, isolated, kIsolated)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CloudPrint, bursts_of_10, kBursts)->Iterations(1)->UseRealTime();
BENCHMARK_CAPTURE(BM_CloudPrint, poll_pass, kPoll)->Iterations(1)->UseRealTime();

}  // namespace
