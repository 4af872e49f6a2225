// The measurement queue at a backlog of real-sized records (three 45 KB
// pictures in Base64 each, ~180 KB a line): the status snapshot, the count
// and a full drain by the flush pass against a loopback cloud stand-in (in a
// child process, so its books are not in this process's memory). Each run
// reports its time and the growth of the peak resident set over the resident
// set before it ("rss_growth_MiB"; the peak is reset first). Aims: status
// under 50 ms at 10,000 entries, growth under 64 MiB, drain time linear in
// the backlog ("drain_ms_per_entry" the same at both sizes).
//   bench_dim_queue_bench --benchmark_filter=/10000   (the smaller size alone)
// PLENWARTH_DIM_BENCH_DRAIN=<n> bounds the drain: the stand-in takes n records
// and answers 503 to the next, so the pass stops there as at a cloud outage
// ("drained" says how many went; the per-entry figure is over those); 0 skips
// the drain. The queue goes to TMPDIR (about 9 GB at 50,000).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.hpp"
#include "bench_util.hpp"
#include "child_server.hpp"
#include "config/config.hpp"
#include "dimensioning/dim_commands/flush.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/status_snapshot.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace dimensioning;
using Clock = std::chrono::steady_clock;
using bench::growth_mib;
using bench::ms_since;
using bench::noise;
using bench::reset_peak;

// A record as the submission queues it: the upload record and three pictures.
QueueEntry entry(int i, const std::string& pictures) {
    QueueEntry e;
    e.client_ref = "dim-bench-" + std::to_string(i);
    e.payload = {{"calibration_state", "valid"},
                 {"client_ref", e.client_ref},
                 {"confidence", 0.93},
                 {"dim_volume_cm3", 24878},
                 {"flags", nlohmann::ordered_json::array()},
                 {"height_mm", 198},
                 {"length_mm", 412},
                 {"measured_at", "2026-01-01T00:00:00+08:00"},
                 {"method", "depth_single"},
                 {"station_code", "PK-01"},
                 {"subject_code", "SO-" + std::to_string(100000 + i)},
                 {"subject_ref", "SO-" + std::to_string(100000 + i)},
                 {"subject_type", "order"},
                 {"true_volume_cm3", 21035},
                 {"weight_g", 3120},
                 {"width_mm", 305}};
    e.queued_at = "2026-01-01T00:00:00+08:00";
    e.attempts = 1;
    // Distinct bytes per record would cost minutes to make at 50,000; the
    // size is what matters to the queue.
    e.evidence = EvidenceJpegsB64{pictures, pictures, pictures};
    return e;
}

fs::path queue_of(const test::TempDir& dir, int count) {
    const fs::path file = dir.path() / "dimensioning-queue.jsonl";
    const std::string pictures = base64_encode(noise(45'000, 2463534242u));
    for (int i = 0; i < count; ++i)
        if (!queue_append(file, entry(i, pictures))) return {};
    return file;
}

// What measurements and status calls met while another step ran.
struct Meanwhile {
    int appends = 0;
    int statuses = 0;
    double append_max = 0;  // the longest, in ms
    double status_max = 0;
};

// Until `done`: at most 50 appends (client_refs numbered from `first`) from a
// thread of their own and at most 200 status snapshots from this one.
Meanwhile meanwhile(const HubConfig& config, const SnapshotFiles& files, const fs::path& file,
                    int first, const std::string& pictures, const std::atomic<bool>& done) {
    Meanwhile m;
    std::thread appender([&] {
        for (; m.appends < 50 && !done; ++m.appends) {
            const auto t = Clock::now();
            if (!queue_append(file, entry(first + m.appends, pictures))) break;
            m.append_max = std::max(m.append_max, ms_since(t));
        }
    });
    for (; m.statuses < 200 && !done; ++m.statuses) {
        const auto t = Clock::now();
        (void)status_snapshot_at(config, system_clock()->now(), files);
        m.status_max = std::max(m.status_max, ms_since(t));
    }
    appender.join();
    return m;
}

// How many records the drain may take (PLENWARTH_DIM_BENCH_DRAIN); none: all.
std::optional<std::uint64_t> drain_limit() {
    const char* text = std::getenv("PLENWARTH_DIM_BENCH_DRAIN");
    if (!text || !*text) return std::nullopt;
    return std::strtoull(text, nullptr, 10);
}

// The cloud stand-in in a child process: accepts each record with three
// upload slots on itself, takes the pictures and the confirmations; with a
// limit, answers 503 to the records after that many. It keeps no request
// bodies (9 GB of pictures at 50,000).
struct Cloud : bench::ChildServer {
    explicit Cloud(std::optional<std::uint64_t> limit)
        : ChildServer([limit, taken = std::uint64_t{0}](const test::TinyRequest& r,
                                                        const std::string& url) mutable {
              if (r.method == "PUT") return test::tiny_reply(200, "");
              const bool confirm = r.body.find("\"evidence_confirm\"") != std::string::npos;
              if (!confirm && limit && taken >= *limit)
                  return test::tiny_reply(503, R"({"ok":false,"error":"bench limit"})");
              if (!confirm) ++taken;
              nlohmann::json slots = nlohmann::json::array();
              for (const char* kind : {"rgb", "depth", "station"})
                  slots.push_back({{"kind", kind}, {"upload_url", url + "/put/" + kind}});
              return test::tiny_reply(
                  200,
                  nlohmann::json{{"ok", true}, {"data", {{"evidence_uploads", slots}}}}.dump());
          }) {}
};

void BM_QueueBacklog(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const test::TempDir dir;
        const fs::path file = queue_of(dir, count);
        if (file.empty()) return state.SkipWithError("queue not written");
        state.counters["queue_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
        HubConfig config;
        const SnapshotFiles files{file, sibling_path(file, "dimensioning-evidence-queue.jsonl"),
                                  sibling_path(file, "dimensioning-stats.json"), std::nullopt};
        const UtcTime now = system_clock()->now();

        double rss = reset_peak();
        auto start = Clock::now();
        (void)status_snapshot_at(config, now, files);
        state.counters["status_ms"] = ms_since(start);
        state.counters["status_rss_growth_MiB"] = growth_mib(rss);

        rss = reset_peak();
        start = Clock::now();
        const std::size_t n = queue_count(file);
        state.counters["count_ms"] = ms_since(start);
        state.counters["count_rss_growth_MiB"] = growth_mib(rss);
        if (n != static_cast<std::size_t>(count)) return state.SkipWithError("count differs");

        // The first count after a start reads the whole file once (the same
        // file under another path has no kept counts).
        rss = reset_peak();
        const fs::path cold = dir.path() / "cold" / "dimensioning-queue.jsonl";
        fs::create_directories(cold.parent_path());
        fs::create_hard_link(file, cold);
        start = Clock::now();
        (void)queue_count(cold);
        state.counters["cold_count_ms"] = ms_since(start);
        state.counters["cold_count_rss_growth_MiB"] = growth_mib(rss);
        fs::remove(cold);

        const auto limit = drain_limit();
        if (limit == 0u) continue;
        const std::uint64_t want =
            limit ? std::min<std::uint64_t>(*limit, static_cast<std::uint64_t>(count))
                  : static_cast<std::uint64_t>(count);
        Cloud cloud(limit);
        if (cloud.base.empty()) return state.SkipWithError("cloud stand-in did not start");
        config.dimensioning.api_base = cloud.base;
        config.dimensioning.device_token = "bench-token";
        rss = reset_peak();
        start = Clock::now();
        const auto out = dim_commands::flush_queue(config, file);
        const double drain = ms_since(start);
        state.counters["drained"] = static_cast<double>(out.sent);
        state.counters["drain_ms"] = drain;
        state.counters["drain_ms_per_entry"] = drain / static_cast<double>(want);
        state.counters["drain_rss_growth_MiB"] = growth_mib(rss);
        if (out.sent != want || out.remaining != static_cast<std::uint64_t>(count) - want)
            return state.SkipWithError("drain incomplete");
    }
}

BENCHMARK(BM_QueueBacklog)->Arg(10'000)->Arg(50'000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same backlog during a cloud outage (the stand-in answers 503 to every
// record): a flush pass while measurements are queued and status calls come
// (each waiting on the queue's lock); the compaction that ends a pass, with
// the same beside it; the history's lookup of the record a measurement just
// queued; the first status after a start (after the start's count).
//   bench_dim_queue_bench --benchmark_filter=BM_QueueOutage/3000
void BM_QueueOutage(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const test::TempDir dir;
        const fs::path file = queue_of(dir, count);
        if (file.empty()) return state.SkipWithError("queue not written");
        state.counters["queue_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
        HubConfig config;
        const SnapshotFiles files{file, sibling_path(file, "dimensioning-evidence-queue.jsonl"),
                                  sibling_path(file, "dimensioning-stats.json"), std::nullopt};
        const std::string pictures = base64_encode(noise(45'000, 2463534242u));
        (void)queue_count(file);

        // The pass, with measurements queued and status calls made
        // meanwhile, one after the other, until it ends (at most 50 of each).
        Cloud cloud(std::optional<std::uint64_t>(0));
        if (cloud.base.empty()) return state.SkipWithError("cloud stand-in did not start");
        config.dimensioning.api_base = cloud.base;
        config.dimensioning.device_token = "bench-token";
        double rss = reset_peak();
        std::atomic<bool> done{false};
        double pass_ms = 0;
        const auto start = Clock::now();
        std::thread pass([&] {
            (void)dim_commands::flush_queue(config, file);
            pass_ms = ms_since(start);
            done = true;
        });
        // Measurements and status calls from two threads of their own.
        const Meanwhile busy = meanwhile(config, files, file, count, pictures, done);
        pass.join();
        state.counters["outage_pass_ms"] = pass_ms;
        state.counters["outage_appends"] = busy.appends;
        state.counters["outage_statuses"] = busy.statuses;
        state.counters["outage_append_max_ms"] = busy.append_max;
        state.counters["outage_status_max_ms"] = busy.status_max;
        state.counters["outage_rss_growth_MiB"] = growth_mib(rss);

        // The compaction that ends a pass (the backlog copied without its
        // blank lines), with measurements and status calls meanwhile.
        {
            rss = reset_peak();
            std::atomic<bool> compacted{false};
            double compact_ms = 0;
            const auto from = Clock::now();
            std::thread compaction([&] {
                (void)queue_remove_refs(file, {});
                compact_ms = ms_since(from);
                compacted = true;
            });
            const Meanwhile busy = meanwhile(config, files, file, count + 200, pictures, compacted);
            compaction.join();
            state.counters["compact_ms"] = compact_ms;
            state.counters["compact_append_max_ms"] = busy.append_max;
            state.counters["compact_status_max_ms"] = busy.status_max;
            state.counters["compact_appends"] = busy.appends;
            state.counters["compact_rss_growth_MiB"] = growth_mib(rss);
        }

        // The history's lookup of the record a measurement just queued.
        if (!queue_append(file, entry(count + 100, pictures)))
            return state.SkipWithError("append failed");
        rss = reset_peak();
        auto t = Clock::now();
        const auto found = queue_find(file, "dim-bench-" + std::to_string(count + 100));
        state.counters["find_last_ms"] = ms_since(t);
        state.counters["find_last_rss_growth_MiB"] = growth_mib(rss);
        if (!found) return state.SkipWithError("lookup found nothing");

        // The first status after a start: the same file under a path with
        // no kept counts.
        const fs::path cold = dir.path() / "cold" / "dimensioning-queue.jsonl";
        fs::create_directories(cold.parent_path());
        fs::create_hard_link(file, cold);
        const SnapshotFiles cold_files{cold, files.evidence_queue, files.stats, std::nullopt};
        // BEGIN start-settle
        // As the station starts: a status call made before the start's count
        // has run (it answers at once, saying the count runs), then the
        // start's count off the starting thread, then the first status call.
        queue_remove_stale_temporary(cold);
        queue_count_due(cold);
        t = Clock::now();
        (void)status_snapshot_at(config, system_clock()->now(), cold_files);
        state.counters["status_while_counting_ms"] = ms_since(t);
        t = Clock::now();
        queue_settle_at_start(cold);
        state.counters["start_settle_ms"] = ms_since(t);
        // END start-settle
        rss = reset_peak();
        t = Clock::now();
        (void)status_snapshot_at(config, system_clock()->now(), cold_files);
        state.counters["first_status_ms"] = ms_since(t);
        state.counters["first_status_rss_growth_MiB"] = growth_mib(rss);

        // A start after the station counted the file: the kept counts (the
        // side file beside it) are trusted, nothing is read. The folder under
        // another name, so nothing is known of it in memory.
        const fs::path warm = dir.path() / "warm" / "dimensioning-queue.jsonl";
        fs::rename(cold.parent_path(), warm.parent_path());
        const SnapshotFiles warm_files{warm, files.evidence_queue, files.stats, std::nullopt};
        t = Clock::now();
        queue_remove_stale_temporary(warm);
        queue_settle_at_start(warm);
        (void)status_snapshot_at(config, system_clock()->now(), warm_files);
        state.counters["kept_start_and_first_status_ms"] = ms_since(t);
        fs::remove_all(warm.parent_path());
    }
}

BENCHMARK(BM_QueueOutage)->Arg(3'000)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenwarth
