// The evidence archive writer: zip_store_to_file of a 512 MiB file source
// (plus a snapshot and a manifest in memory) beside `cp` of the same file in
// the same run. The counter "x_cp" is the writer's time over the median `cp`
// time (aim: at most 2); "MiB_s" the writer's throughput.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "packvideo/dezizidado/zip_store.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
// The shift is done in unsigned int: 536,870,912 fits in 32 bits, but 4096u here would wrap to
// zero.
constexpr std::size_t kSourceBytes = 512u << 20;

// Holding the directory by pointer lets the struct be moved, and ties the file's life to the
// static in `source`.
struct Source {
    std::unique_ptr<test::TempDir> dir;
    fs::path file;
};

// 512 MiB of varied bytes, written once.
const Source& source() {
    static Source s = [] {
        Source out;
        out.dir = std::make_unique<test::TempDir>();
        out.file = out.dir->path() / "video.mp4";
        int fd = ::open(out.file.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
        std::string chunk(1u << 20, '\0');
        // A xorshift generator: the state must not be zero, or it would stay zero. It carries on
        // from chunk to chunk, so the 512 chunks are not copies of one another.
        std::uint32_t x = 2463534242u;
        for (std::size_t done = 0; fd >= 0 && done < kSourceBytes; done += chunk.size()) {
            for (char& c : chunk) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            if (::write(fd, chunk.data(), chunk.size()) < 0) break;
        }
        if (fd >= 0) ::close(fd);
        return out;
    }();
    return s;
}

// Five runs, sorted, and the one at index 5 / 2 = 2 taken, so a slow first copy or one outlier
// does not set the yardstick. Process start is included. Zero means a copy failed, and the caller
// then gives no ratio.
double cp_seconds(const Source& s) {
    std::vector<double> runs;
    const fs::path copy = s.dir->path() / "copy.mp4";
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto r = run_process(
            {.argv = {"cp", s.file.string(), copy.string()}, .timeout = std::chrono::seconds{120}});
        runs.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!r || !r->success()) return 0;
    }
    fs::remove(copy);
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void BM_ZipStoreToFile(benchmark::State& state) {
    const Source& s = source();
    const double cp = cp_seconds(s);
    const fs::path archive = s.dir->path() / "evidence.zip";
    const std::vector<ZipEntry> entries = {
        {"dezi-zidado-SH1-20260101-000000.mp4", ZipSource::file(s.file)},
        {"snapshots/a.jpg", ZipSource::bytes(std::string(200'000, 'j'))},
        {"timeline.json", ZipSource::bytes(std::string(2'000, '{'))},
    };
    double total = 0;
    for (auto _ : state) {
        // Timed by hand as well, because the counters below need the mean in seconds inside this
        // function.
        auto start = std::chrono::steady_clock::now();
        auto r = zip_store_to_file(archive, entries);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!r) state.SkipWithError(r.error().c_str());
    }
    fs::remove(archive);
    const double zip = total / static_cast<double>(state.iterations());
    state.counters["cp_ms"] = cp * 1000;
    state.counters["zip_ms"] = zip * 1000;
    // With `cp` at 0.5 s and the writer at 0.8 s this is 1.6; a zero from `cp_seconds` gives 0
    // instead of a division by zero.
    state.counters["x_cp"] = cp > 0 ? zip / cp : 0;
    // Counts the video alone; the 202,000 bytes held in memory add about 0.04%. At 0.8 s it shows
    // 640.
    state.counters["MiB_s"] = zip > 0 ? static_cast<double>(kSourceBytes >> 20) / zip : 0;
}

// The count is fixed, as each iteration writes over 512 MiB to disk.
BENCHMARK(BM_ZipStoreToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace plenwarth
