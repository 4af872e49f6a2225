// The cloud tick's local work on the segment catalogue, over 10,000 and
// 40,000 segment files (one folder, and four camera folders), beside `ls -f`
// and `find -type f` of the same tree in the same run:
//   scan_segments, the live list, the open-segment flags, the catalogue groups
//   and batches with every body serialised, the protected-lookup queries and
//   cleanup_plan.
// Counters: "tick_ms" (one pass), "ls_ms", "find_ms" (medians of 7 runs),
// "x_ls" and "x_find" (the pass over each), "x_10k" (40,000 files only: the
// pass over the 10,000-file pass of the same layout), "body_mb" (the
// serialised upsert bodies), "peak_rss_mb" (the process's peak so far).
// Aims: x_ls at most 20 at 40,000 files, x_10k at most 5.
//
// The files are sparse (6,000 bytes each, no data written), named a minute
// apart back from now in local time, so part of each set lies past the
// 72-hour ring and the plan has work.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/cloud/segment_sync.hpp"
#include "packvideo/dezizidado/segments.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;

struct Tree {
    std::unique_ptr<test::TempDir> dir;
    DeziZidadoSection section;
    std::vector<fs::path> folders;  // what `ls -f` lists
};

std::string local_name(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "seg-%Y%m%dT%H%M%S.mp4", &tm);
    return buf;
}

const Tree& tree(int files, int cameras) {
    static std::map<std::pair<int, int>, Tree> trees;
    auto [it, fresh] = trees.try_emplace({files, cameras});
    Tree& t = it->second;
    if (!fresh) return t;
    t.dir = std::make_unique<test::TempDir>();
    t.section.segments_dir = t.dir->path().string();
    t.section.segment_seconds = 60;
    if (cameras == 0) t.folders.push_back(t.dir->path());
    for (int i = 0; i < cameras; ++i) {
        LocalCameraEntry cam;
        cam.local_key = "cam-" + std::to_string(i + 1);
        cam.camera_id = "camera-" + std::to_string(i + 1);
        t.section.cameras.push_back(cam);
        t.folders.push_back(t.dir->path() / segment_subdir(cam));
        fs::create_directories(t.folders.back());
    }
    const std::time_t now = std::time(nullptr);
    for (int i = 0; i < files; ++i) {
        const fs::path& folder = t.folders[static_cast<std::size_t>(i) % t.folders.size()];
        const auto name = local_name(now - 60 * static_cast<std::time_t>(files - i));
        const int fd = ::open((folder / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::ftruncate(fd, 6000) != 0) { /* the size is only read back */
            }
            ::close(fd);
        }
    }
    return t;
}

double median_run_seconds(std::vector<std::string> argv) {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.max_output = 64u << 20;
    opts.timeout = std::chrono::seconds{60};
    std::vector<double> runs;
    for (int i = 0; i < 7; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto r = run_process(opts);
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r || !r->success()) return 0;
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

struct PassResult {
    std::size_t files = 0;
    std::size_t rows = 0;
    std::size_t body_bytes = 0;
    std::size_t queries = 0;
    std::size_t planned = 0;
};

PassResult tick_pass(const Tree& t, const std::unordered_set<std::string>& known) {
    PassResult r;
    const auto scanned = scan_segments(t.dir->path());
    const auto now =
        std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
    const auto live = live_segments(scanned, now, t.section.segment_seconds);
    const auto open = segments_still_written(live, now, t.section.segment_seconds);
    auto made = segment_upsert_batches(catalogue_groups(t.section, live, "hub-1", "org-1"), known);
    for (const auto& b : made.batches) {
        r.rows += b.rows.size();
        r.body_bytes += b.rows.dump().size();
    }
    std::vector<std::string> names;
    names.reserve(live.size());
    for (const auto& s : live) names.push_back(s.name);
    for (const auto& chunk : protected_lookup_chunks(names))
        r.queries += protected_lookup_query("hub-1", chunk).empty() ? 0 : 1;
    const auto plan = cleanup_plan(live, {}, open, now, 72, retention_cap_bytes(100));
    r.files = scanned.size();
    r.planned = plan.to_delete.size();
    return r;
}

double peak_rss_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

void BM_CatalogueTick(benchmark::State& state) {
    const int files = static_cast<int>(state.range(0));
    const int cameras = static_cast<int>(state.range(1));
    const Tree& t = tree(files, cameras);
    std::unordered_set<std::string> known;
    for (const auto& cam : t.section.cameras) known.insert(*cam.camera_id);

    std::vector<std::string> ls = {"ls", "-f"};
    for (const auto& f : t.folders) ls.push_back(f.string());
    const double ls_s = median_run_seconds(ls);
    const double find_s = median_run_seconds({"find", t.dir->path().string(), "-type", "f"});

    // One pass first, so every size is timed with the folders' entries in the
    // system's caches (a fresh tree's first listing costs several times more).
    PassResult last = tick_pass(t, known);
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        last = tick_pass(t, known);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(last);
    }
    const double pass = total / static_cast<double>(state.iterations());
    static std::map<int, double> ten_thousand;  // by layout
    if (files == 10'000) ten_thousand[cameras] = pass;

    state.counters["files"] = static_cast<double>(last.files);
    state.counters["rows"] = static_cast<double>(last.rows);
    state.counters["planned"] = static_cast<double>(last.planned);
    state.counters["tick_ms"] = pass * 1000;
    state.counters["ls_ms"] = ls_s * 1000;
    state.counters["find_ms"] = find_s * 1000;
    state.counters["x_ls"] = ls_s > 0 ? pass / ls_s : 0;
    state.counters["x_find"] = find_s > 0 ? pass / find_s : 0;
    if (files == 40'000 && ten_thousand.contains(cameras))
        state.counters["x_10k"] = pass / ten_thousand[cameras];
    state.counters["body_mb"] = static_cast<double>(last.body_bytes) / 1e6;
    state.counters["peak_rss_mb"] = peak_rss_mb();
    if (last.files != static_cast<std::size_t>(files) || last.rows != last.files)
        state.SkipWithError("the pass missed files");
}

BENCHMARK(BM_CatalogueTick)
    ->ArgsProduct({{10'000, 40'000}, {0, 4}})
    ->ArgNames({"files", "cameras"})
    ->MinTime(2.0)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenwarth
