// The evidence queue at a backlog of real-sized entries (three 45 KB
// pictures in Base64 each, ~180 KB a line, as the submission queues them
// when the picture storage refuses): appends at that backlog, the first
// count after a start, a warm count, the status snapshot, a flush pass
// during a storage outage (every picture refused) and a full drain, against
// a loopback stand-in for the storage and the cloud (in a child process, so
// its books are not in this process's memory). Each run reports its time
// and the growth of the peak resident set over the resident set before it
// ("..._rss_growth_MiB"; the peak is reset first).
//   bench_dim_evidence_bench --benchmark_filter=/10000
// PLENWARTH_EVIDENCE_BENCH_APPENDS=<n> appends timed at the backlog (default
// 5; "append_ms" is per append); PLENWARTH_EVIDENCE_BENCH_OUTAGE=0 skips the
// outage pass, PLENWARTH_EVIDENCE_BENCH_DRAIN=0 the drain. The queue is
// written straight to TMPDIR (about 1.8 GB at 10,000).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/json_io.hpp"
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

long env_count(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    return std::strtol(text, nullptr, 10);
}

// The stand-in in a child process: PUTs answer 503 until "POST /control/up",
// then 200; records and confirmations are accepted. It keeps no bodies.
struct StandIn : bench::ChildServer {
    StandIn()
        : ChildServer([up = false](const test::TinyRequest& r, const std::string&) mutable {
              if (r.target == "/control/up") {
                  up = true;
                  return test::tiny_reply(200, "{}");
              }
              if (r.method == "PUT") return test::tiny_reply(up ? 200 : 503, "");
              return test::tiny_reply(200, R"({"ok":true,"data":{}})");
          }) {}
};

EvidenceQueueEntry entry(int i, const std::string& base, const std::string& picture) {
    EvidenceQueueEntry e;
    e.client_ref = "dim-ev-bench-" + std::to_string(i);
    e.queued_at = "2026-01-01T00:00:00+08:00";
    e.expires_at_unix = 0;  // the outage may outlast any expiry
    for (const char* kind : {"rgb", "depth", "station"})
        e.items.push_back({kind, base + "/put/" + e.client_ref + "/" + kind,
                           "k/" + e.client_ref + "/" + kind, picture, false});
    return e;
}

// The backlog written straight to the file, line by line (as appends would
// leave it), so that the setup costs the same before and after; flushed to
// disk before anything is timed, so that the timed appends do not pay for
// the set-up's own writes.
bool write_backlog(const fs::path& file, int count, const std::string& base,
                   const std::string& picture) {
    std::ofstream out(file, std::ios::binary);
    for (int i = 0; i < count; ++i) out << rec::to_json(entry(i, base, picture)).dump() << '\n';
    out.close();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    if (!out) return false;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    return synced;
}

void BM_EvidenceBacklog(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const long appends = env_count("PLENWARTH_EVIDENCE_BENCH_APPENDS", 5);
    for (auto _ : state) {
        const test::TempDir dir;
        StandIn cloud;
        if (cloud.base.empty()) return state.SkipWithError("stand-in did not start");
        const fs::path queue = dir.path() / "dimensioning-queue.jsonl";
        const fs::path file = sibling_path(queue, "dimensioning-evidence-queue.jsonl");
        // Distinct bytes per entry would cost minutes to make; the size is
        // what matters to the queue.
        const std::string picture = base64_encode(noise(45'000, 2463534242u));
        if (!write_backlog(file, count, cloud.base, picture))
            return state.SkipWithError("backlog not written");
        state.counters["queue_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
        HubConfig config;
        config.dimensioning.api_base = cloud.base;
        config.dimensioning.device_token = "bench-token";
        const SnapshotFiles files{queue, file, sibling_path(queue, "dimensioning-stats.json"),
                                  std::nullopt};

        // The first count after a start reads the whole file once.
        double rss = reset_peak();
        auto start = Clock::now();
        std::size_t n = evidence_queue_count(file);
        state.counters["cold_count_ms"] = ms_since(start);
        state.counters["cold_count_rss_growth_MiB"] = growth_mib(rss);
        if (n != static_cast<std::size_t>(count)) return state.SkipWithError("count differs");

        rss = reset_peak();
        start = Clock::now();
        for (long i = 0; i < appends; ++i)
            if (!evidence_queue_append(file,
                                       entry(count + static_cast<int>(i), cloud.base, picture)))
                return state.SkipWithError("append failed");
        state.counters["append_ms"] = ms_since(start) / static_cast<double>(std::max(1L, appends));
        state.counters["append_rss_growth_MiB"] = growth_mib(rss);
        const auto total = static_cast<std::size_t>(count + appends);

        rss = reset_peak();
        start = Clock::now();
        n = evidence_queue_count(file);
        state.counters["count_ms"] = ms_since(start);
        state.counters["count_rss_growth_MiB"] = growth_mib(rss);
        if (n != total) return state.SkipWithError("count after the appends differs");

        rss = reset_peak();
        start = Clock::now();
        (void)status_snapshot_at(config, system_clock()->now(), files);
        state.counters["status_ms"] = ms_since(start);
        state.counters["status_rss_growth_MiB"] = growth_mib(rss);

        if (env_count("PLENWARTH_EVIDENCE_BENCH_OUTAGE", 1) != 0) {
            rss = reset_peak();
            start = Clock::now();
            const auto out = dim_commands::flush_evidence_queue(config, file);
            state.counters["outage_pass_ms"] = ms_since(start);
            state.counters["outage_pass_rss_growth_MiB"] = growth_mib(rss);
            if (out.remaining != total) return state.SkipWithError("the outage pass lost entries");
        }

        if (env_count("PLENWARTH_EVIDENCE_BENCH_DRAIN", 1) == 0) continue;
        {
            // The storage comes back.
            HttpRequest up;
            up.method = "POST";
            up.url = cloud.base + "/control/up";
            const HttpClient client;
            if (!client.send(up)) return state.SkipWithError("stand-in not told");
        }
        rss = reset_peak();
        start = Clock::now();
        const auto out = dim_commands::flush_evidence_queue(config, file);
        const double drain = ms_since(start);
        state.counters["drained"] = static_cast<double>(out.settled);
        state.counters["drain_ms"] = drain;
        state.counters["drain_ms_per_entry"] = drain / static_cast<double>(total);
        state.counters["drain_rss_growth_MiB"] = growth_mib(rss);
        if (out.settled != total || out.remaining != 0)
            return state.SkipWithError("drain incomplete");
    }
}

BENCHMARK(BM_EvidenceBacklog)->Arg(10'000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenwarth
