// Station logging throughput and log extraction cost.
//
// BM_LogLines: lines per second through the real station logger (formatter,
// masking, rotating writer) into a scratch folder, with a small size limit so
// the run crosses many rotations and retention sweeps.
// BM_CollectSegment: collect_log_segment over ~200 MiB of dated log files
// (local time stamps in Europe/Berlin, across the autumn clock change); time
// per extraction and the process's peak resident memory.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <sys/resource.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/time.hpp"
#include "logging/log_sink.hpp"
#include "logging/logging.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenwarth;

fs::path scratch_dir(const char* name) {
    fs::path dir =
        fs::temp_directory_path() / fmt::format("plenwarth-bench-{}-{}", name, ::getpid());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

std::size_t count_files(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename() != "hub.log";
    return n;
}

void BM_LogLines(benchmark::State& state) {
    static fs::path dir;
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        dir = scratch_dir("lines");
        LogSetup setup;
        setup.dir = dir;
        setup.limit = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
        setup.level_filter = "info";
        setup.console_fd = -1;
        logger = make_station_logger(setup).value();
    }
    std::uint64_t n = 0;
    for (auto _ : state) {
        logger->info(
            "dezizidado: 段文件已登记 camera={} seq={} size={} "
            "url=https://relay.example/live?token=abc{}",
            "cam-2", n, 1048576 + n, n);
        ++n;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(n));
    if (state.thread_index() == 0) {
        state.counters["rotated_files_kept"] = static_cast<double>(count_files(dir));
        logger.reset();
        fs::remove_all(dir);
    }
}
BENCHMARK(BM_LogLines)->Arg(1)->Arg(20)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_LogLines)
    ->Arg(1)
    ->Threads(4)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();

// ~200 MiB of logs: ten days of 20 MiB files, local time stamps.
struct LogCorpus {
    fs::path dir;
    std::uint64_t bytes = 0;
    UtcTime first{}, last{};

    LogCorpus() {
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
        dir = scratch_dir("segment");
        const std::uint64_t per_file = 20ull * 1024 * 1024;
        // 2025-10-20 .. 2025-10-29 local days; the clock goes back on the 26th.
        first = *parse_rfc3339("2025-10-19T22:00:00Z");
        UtcTime t = first;
        std::string buf;
        for (int day = 0; day < 10; ++day) {
            buf.clear();
            std::string stamp_day = format_local(t).substr(0, 10);
            while (buf.size() < per_file) {
                std::string stamp = format_local(t);
                buf +=
                    fmt::format("{}  INFO live: 推流状态 camera=cam-{} fps=15 bitrate={} 已同步\n",
                                stamp, buf.size() % 7, buf.size() % 4096);
                if (buf.size() % 11 == 0)
                    buf += "    at continuation line of a multi-line message\n";
                t += std::chrono::milliseconds(400);
            }
            // The rest of the local day carries no lines (quiet station).
            while (format_local(t).substr(0, 10) == stamp_day) t += std::chrono::minutes(1);
            std::string name = day == 9 ? "hub.log" : "hub-" + stamp_day + ".log";
            std::ofstream(dir / name, std::ios::binary)
                .write(buf.data(), static_cast<std::streamsize>(buf.size()));
            bytes += buf.size();
        }
        last = t;
    }
    ~LogCorpus() { fs::remove_all(dir); }
};

LogCorpus& corpus() {
    static LogCorpus c;
    return c;
}

void BM_CollectSegment(benchmark::State& state) {
    auto& c = corpus();
    // range(0): window length in hours starting 2025-10-26 00:00 local (-1: everything).
    UtcTime start = *parse_rfc3339("2025-10-25T22:00:00Z");
    UtcTime end = state.range(0) < 0 ? c.last : start + std::chrono::hours(state.range(0));
    if (state.range(0) < 0) start = c.first;
    const std::uint64_t cap = static_cast<std::uint64_t>(state.range(1)) * 1024 * 1024;
    LogSegment seg;
    for (auto _ : state) {
        seg = collect_log_segment(c.dir, start, end, cap);
        benchmark::DoNotOptimize(seg.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(c.bytes) * state.iterations());
    state.counters["corpus_MiB"] = static_cast<double>(c.bytes) / (1024.0 * 1024.0);
    state.counters["lines_out"] = static_cast<double>(seg.lines);
    state.counters["truncated"] = seg.truncated;
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CollectSegment)
    ->Args({2, 8})
    ->Args({-1, 8})
    ->Args({-1, 64})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
