// Listing a segments root: scan_segments over 10,000 and 40,000 segment files,
// flat and spread over four camera folders, beside `ls -f` of the same folders
// in the same run. The counter "x_ls" is the scan's time over the median
// `ls -f` time (aim: at most 8).
//
// The names run a minute apart from 2026-10-01 in local time, so the larger
// sets cross a daylight-saving change.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

struct Tree {
    std::unique_ptr<test::TempDir> dir;
    std::vector<fs::path> folders;  // what `ls -f` lists
};

std::string segment_name(int minute) {
    std::int64_t civil = 1790812800 + std::int64_t{minute} * 60;  // 2026-10-01T00:00:00 as civil
    auto t = std::chrono::sys_seconds{std::chrono::seconds{civil}};
    auto day = std::chrono::floor<std::chrono::days>(t);
    std::chrono::year_month_day ymd{day};
    std::chrono::hh_mm_ss hms{t - day};
    char buf[64];
    std::snprintf(buf, sizeof buf, "seg-%04d%02u%02uT%02ld%02ld%02ld.mp4", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                  long(hms.minutes().count()), long(hms.seconds().count()));
    return buf;
}

const Tree& tree(int files, int subfolders) {
    static std::map<std::pair<int, int>, Tree> trees;
    auto [it, fresh] = trees.try_emplace({files, subfolders});
    Tree& t = it->second;
    if (!fresh) return t;
    t.dir = std::make_unique<test::TempDir>();
    if (subfolders == 0) {
        t.folders.push_back(t.dir->path());
    } else {
        for (int i = 0; i < subfolders; ++i) {
            t.folders.push_back(t.dir->path() / ("cam" + std::to_string(i + 1)));
            fs::create_directories(t.folders.back());
        }
    }
    for (int i = 0; i < files; ++i) {
        const fs::path& folder = t.folders[static_cast<std::size_t>(i) % t.folders.size()];
        int fd = ::open((folder / segment_name(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::write(fd, "0123456789", 10) < 0) { /* the size does not matter */
            }
            ::close(fd);
        }
    }
    return t;
}

double ls_seconds(const Tree& t) {
    ProcessOptions opts;
    opts.argv = {"ls", "-f"};
    for (const auto& f : t.folders) opts.argv.push_back(f.string());
    opts.max_output = 64u << 20;
    opts.timeout = std::chrono::seconds{60};
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = run_process(opts);
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r || !r->success()) return 0;
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void BM_ScanSegments(benchmark::State& state) {
    const Tree& t = tree(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    double ls = ls_seconds(t);
    std::size_t found = 0;
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto list = scan_segments(t.dir->path());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        found = list.size();
        benchmark::DoNotOptimize(list);
    }
    double scan = total / static_cast<double>(state.iterations());
    state.counters["files"] = static_cast<double>(found);
    state.counters["ls_ms"] = ls * 1000;
    state.counters["scan_ms"] = scan * 1000;
    state.counters["x_ls"] = ls > 0 ? scan / ls : 0;
    if (found != static_cast<std::size_t>(state.range(0)))
        state.SkipWithError("the scan missed files");
}

BENCHMARK(BM_ScanSegments)
    ->ArgsProduct({{10'000, 40'000}, {0, 4}})
    ->ArgNames({"files", "subfolders"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenwarth
