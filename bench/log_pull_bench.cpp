// Cost of answering a log pull: collect a 10 MB window from real log files,
// redact it, put the header in front, gzip and fingerprint it; beside it,
// zlib at level 6 alone on the same text in the same run.
//
// BM_PullSegment: the whole packaging of one pull (no network); time per
// segment, the segment's size and the process's peak resident memory.
// BM_ZlibOnly: gzip level 6 of the same collected text.
// Aim: BM_PullSegment within 4x BM_ZlibOnly; peak under 6x the segment.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "diag/log_pull_round.hpp"
#include "diag/log_redact.hpp"
#include "logging/logging.hpp"
#include "support/core/temp_dir.hpp"

namespace {

using namespace plenwarth;

constexpr std::size_t kWindowBytes = 10u << 20;

double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A log folder holding a 10 MB window of stamped lines, a secret every 50 lines.
struct Window {
    test::TempDir dir;
    UtcTime start = *parse_rfc3339("2026-12-16T00:00:00Z");
    UtcTime end = *parse_rfc3339("2026-12-16T23:59:59Z");
    std::string collected;

    Window() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        std::ofstream out(dir.path() / "hub.log", std::ios::binary);
        std::size_t bytes = 0;
        for (std::size_t i = 0; bytes < kWindowBytes; ++i) {
            const std::size_t sec = (i / 8) % 86400;
            std::string line = fmt::format(
                "2026-12-16 {:02}:{:02}:{:02} INFO [hub::print] job {} printed on zebra-{} in {} "
                "ms",
                sec / 3600, sec / 60 % 60, sec % 60, i, i % 7, 100 + i % 900);
            if (i % 50 == 0)
                line += (i / 50) % 2 ? " hub_token=abcdef0123456789" : " card 4111 1111 1111 1111";
            line += '\n';
            bytes += line.size();
            out << line;
        }
        out.close();
        collected = collect_log_segment(dir.path(), start, end, kWindowBytes * 2).text;
    }
};

Window& window() {
    static Window w;
    return w;
}

void BM_PullSegment(benchmark::State& state) {
    Window& w = window();
    std::size_t gz_size = 0, raw_size = 0;
    for (auto _ : state) {
        LogSegment seg = collect_log_segment(w.dir.path(), w.start, w.end, kWindowBytes * 2);
        auto redacted = log_pull::redact_log_text(seg.text);
        seg.text = std::string{};
        if (!redacted) state.SkipWithError(redacted.error().c_str());
        std::string marker = log_pull::segment_marker(w.start, w.end, seg.actual_start,
                                                      seg.actual_end, seg.truncated, seg.partial);
        marker += '\n';
        raw_size = marker.size() + redacted->size();
        auto gz = log_pull::gzip_bytes({marker, *redacted});
        *redacted = std::string{};
        benchmark::DoNotOptimize(sha256_hex(*gz));
        gz_size = gz->size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * raw_size));
    state.counters["segment_MiB"] = static_cast<double>(raw_size) / (1 << 20);
    state.counters["gz_MiB"] = static_cast<double>(gz_size) / (1 << 20);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.counters["peak_per_segment"] =
        peak_rss_mib() / (static_cast<double>(raw_size) / (1 << 20));
}
BENCHMARK(BM_PullSegment)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_ZlibOnly(benchmark::State& state) {
    Window& w = window();
    for (auto _ : state) benchmark::DoNotOptimize(log_pull::gzip_bytes(w.collected));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.collected.size()));
}
BENCHMARK(BM_ZlibOnly)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
