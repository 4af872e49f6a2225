// The station's measurement history at 10k and 100k real-shaped lines
// (~470 bytes each), each query beside a plain read of the same file
// (read() through 8 KiB, counting LF) measured in the same run. Counters:
// "x_plain" (time over the plain read) and "peak_rss_mb" (the process's
// peak so far). Aims over the plain read: page 1 and a deep keyword page
// ≤ 20x, status ≤ 20x, a sweep removing nothing ≤ 20x, the page command
// (sweep and page) ≤ 40x, the full export ≤ 40x; 100k ≤ 12x the 10k time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time.hpp"
#include "dimensioning/desk_commands.hpp"
#include "dimensioning/dim_commands/csv.hpp"
#include "dimensioning/dim_commands/history.hpp"
#include "dimensioning/dim_commands/history_query.hpp"
#include "dimensioning/dim_commands/station_settings.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
namespace chr = std::chrono;
using namespace dim_commands;
using nlohmann::json;
using Steady = chr::steady_clock;

// The rows are dated 1 to 28 March 2026, so the oldest is 30 days old on this day. Ninety days
// back is 31 December 2025, which is why the 90-day sweep finds nothing to remove. Moving this
// date or the row dates can change that.
constexpr chr::year_month_day kToday{chr::year{2026}, chr::March, chr::day{31}};

double ms_since(Steady::time_point start) {
    return chr::duration<double, std::milli>(Steady::now() - start).count();
}

// Linux gives ru_maxrss in KiB, so the result is in MiB. The peak never falls: a benchmark's
// figure includes whatever ran before it, so BM_Page1 at 10,000 lines already carries the peak of
// BM_Status at 100,000.
double peak_rss_mb() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// A folder holding a history of `lines` lines, made once per size.
const fs::path& history_dir(int lines) {
    // The folders live until the process ends and are shared by all benchmarks of that size, so a
    // benchmark that changed the history would alter the input of those after it.
    static std::map<int, std::unique_ptr<test::TempDir>> dirs;
    auto& d = dirs[lines];
    if (!d) {
        d = std::make_unique<test::TempDir>();
        // The stream is closed at the end of this block, so its buffered lines are in the file
        // before the path is handed out.
        std::ofstream out(history_path(d->path()), std::ios::binary);
        for (int i = 0; i < lines; ++i) {
            // Days cycle from 1 to 28 (i = 27 gives 28, i = 28 gives 1 again), so the dates are
            // valid for March but not sorted through the file. Days below 10 get a leading zero
            // below.
            const int day = 1 + i % 28;
            json row = history_entry_from_result(
                nlohmann::ordered_json::parse(
                    R"({"measured":true,"calibration_state":"valid","confidence":0.93,
                    "dispatch":{"csv":"ok","serial":"off","wedge":"off"},
                    "record":{"length_mm":400,"width_mm":300,"height_mm":200,
                    "true_volume_cm3":24000,"dim_volume_cm3":24000}})"),
                "carton", "SO-2026-" + std::to_string(100000 + i), "SKU-" + std::to_string(i % 977),
                1250 + i % 100, nullptr,
                "2026-03-" + (day < 10 ? "0" : std::string()) + std::to_string(day) +
                    "T08:15:30.120+00:00",
                "2026-03-" + (day < 10 ? "0" : std::string()) + std::to_string(day));
            // The number keeps the reference unique to its row; the fixed tail only adds length.
            row["client_ref"] = "dim-" + std::to_string(i) + "-7f3a9c1e5b2d4a6f8e0c";
            out << row.dump() << '\n';
        }
    }
    return d->path();
}

// Times opening, reading and closing the file as well as the counting of line ends, as the
// yardstick for `run`.
double plain_read_ms(const fs::path& file) {
    const auto start = Steady::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[8192];
    std::size_t lf = 0;
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
        for (ssize_t i = 0; i < n; ++i) lf += buf[i] == '\n';
    ::close(fd);
    // Keeps the count in use, so the compiler cannot drop the counting loop.
    benchmark::DoNotOptimize(lf);
    return ms_since(start);
}

// Runs `fn` on the shared history, with a plain read just before it in each iteration so that both
// meet similar conditions. The history is made before the loop and is not timed.
template <class Fn>
void run(benchmark::State& state, Fn fn) {
    const fs::path& dir = history_dir(static_cast<int>(state.range(0)));
    double plain = 0, work = 0;
    for (auto _ : state) {
        plain += plain_read_ms(history_path(dir));
        const auto start = Steady::now();
        fn(dir);
        work += ms_since(start);
    }
    // A ratio of totals, not a mean of ratios: plain reads of 2, 2 and 2 ms against work of 30, 30
    // and 36 ms give 96 / 6 = 16.
    state.counters["x_plain"] = work / plain;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_Page1(benchmark::State& state) {
    run(state, [](const fs::path& dir) {
        benchmark::DoNotOptimize(history_page_stream(history_path(dir), {}, 1, 20));
    });
}

void BM_DeepKeywordPage(benchmark::State& state) {
    run(state, [](const fs::path& dir) {
        HistoryFilter f;
        // SKU numbers run from 0 to 976, and 111 of them start with 1 (1, 10 to 19, 100 to 199).
        // That makes 1,221 rows in 10,000, so with letter case ignored even the small history
        // fills page 40, which ends at match 800.
        f.keyword = "sku-1";
        benchmark::DoNotOptimize(history_page_stream(history_path(dir), f, 40, 20));
    });
}

void BM_Status(benchmark::State& state) {
    run(state, [](const fs::path& dir) {
        benchmark::DoNotOptimize(history_status(history_path(dir), "2026-03-31", 10));
    });
}

void BM_SweepNothing(benchmark::State& state) {
    run(state, [](const fs::path& dir) {
        benchmark::DoNotOptimize(run_retention_sweep(dir, 90, kToday));
    });
}

// Times the sweep and the page together, in that order, as one unit.
void BM_PageCommand(benchmark::State& state) {
    run(state, [](const fs::path& dir) {
        station_retention_sweep_best_effort_in(dir, kToday);
        benchmark::DoNotOptimize(history_page_result(dir, json{{"page", 1}}));
    });
}

// The empty object passes no filter fields, so the request does not narrow the export.
void BM_Export(benchmark::State& state) {
    run(state, [](const fs::path& dir) {
        benchmark::DoNotOptimize(export_csv(dir, json::object(), system_clock()->now()));
    });
}

// The two sizes allow the 100k time to be set against the 10k time. These come first, so they
// create the histories that the later benchmarks reuse; when filtered out, the next benchmark to
// run creates them.
BENCHMARK(BM_Status)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Page1)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_DeepKeywordPage)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SweepNothing)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PageCommand)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Export)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace plenwarth
