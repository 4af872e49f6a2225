// The delivery side of a dimensioning station, each beside a plain yardstick
// measured in the same run:
//   - queue_append into offline queues of 50 and 500 entries (each holding
//     three 45 KB pictures in Base64) beside a plain rewrite of the same file
//     (read, write a sibling, fsync, rename); counters "append_ms",
//     "rewrite_ms" and "x_rewrite" (aim: at most 2);
//   - queue_count beside nlohmann's accept() over the same lines; "x_accept"
//     (aim: at most 1.5);
//   - EvidenceJpegs::from_sidecar on two 640x480 rasters beside
//     EVP_DecodeBlock plus cv::imencode at quality 75; "x_plain" (aim: at
//     most 1.2).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "bench_util.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/sidecar_records.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace dimensioning;
using Clock = std::chrono::steady_clock;
using bench::ms_since;
using bench::noise;

// Builds the i-th queue entry, with `i` giving its client_ref, its order number and the seeds of
// its pictures, so that entries differ from each other in text and in picture bytes. The
// benchmarks build entries outside their timed spans, because making the noise and encoding it has
// nothing to do with the queue.
QueueEntry entry(int i) {
    QueueEntry e;
    e.client_ref = "dim-bench-" + std::to_string(i);
    e.payload = {{"client_ref", e.client_ref}, {"measured_at", "2026-01-01T00:00:00Z"},
                 {"subject_type", "order"},    {"subject_ref", "SO-" + std::to_string(100000 + i)},
                 {"length_mm", 412},           {"width_mm", 305},
                 {"height_mm", 198},           {"dim_volume_cm3", 24878},
                 {"weight_g", 3120},           {"flags", nlohmann::ordered_json::array()}};
    e.queued_at = "2026-01-01T00:00:00Z";
    // The sum and the two products below are unsigned 32-bit and wrap: for i = 0 the seeds are
    // 2463534242, 3095635430 (times 3) and 64870510 (times 7), which gives the three pictures
    // different seeds.
    const auto seed = static_cast<std::uint32_t>(2463534242u + i);
    // 45,000 bytes is a multiple of 3, so each picture becomes exactly 60,000 Base64 characters
    // without padding, about 180 KB an entry.
    e.evidence =
        EvidenceJpegsB64{base64_encode(noise(45'000, seed)), base64_encode(noise(45'000, seed * 3)),
                         base64_encode(noise(45'000, seed * 7))};
    return e;
}

// A queue file of `count` entries, written once per size.
fs::path queue_of(const test::TempDir& dir, int count) {
    // A folder for each size, such as q50, keeps the file name the same while separating the
    // sizes.
    const fs::path file = dir.path() / ("q" + std::to_string(count)) / "dimensioning-queue.jsonl";
    fs::create_directories(file.parent_path());
    std::vector<QueueEntry> entries;
    for (int i = 0; i < count; ++i) entries.push_back(entry(i));
    // The lock is held for the rewrite and released on return, so the timed queue_append calls
    // start without this thread holding it.
    std::lock_guard lock(queue_lock(file));
    // An empty path reports the failure; both queue benchmarks test for it before they time
    // anything.
    if (!queue_rewrite(file, entries)) return {};
    return file;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, just like an
// empty file.
std::string slurp(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Read the file, write it to a sibling, fsync, rename over it.
bool plain_rewrite(const fs::path& file) {
    const std::string text = slurp(file);
    // The sibling lies in the same folder, so the rename stays on one filesystem and replaces the
    // queue in one step.
    const fs::path tmp = file.string() + ".plain";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string_view rest = text;
    // write() may take fewer bytes than offered, so the loop goes on with the rest. An error
    // leaves `rest` non-empty, which the check below turns into a failure.
    while (!rest.empty()) {
        const auto n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The fsync belongs to the yardstick: without it the time would leave out the wait for the
    // disk. The rename happens only after it succeeds, so a failed write leaves the queue file as
    // it was.
    const bool ok = rest.empty() && ::fsync(fd) == 0;
    ::close(fd);
    return ok && ::rename(tmp.c_str(), file.c_str()) == 0;
}

// Takes a copy, so the caller's order survives the sort. For an even count it returns the upper of
// the two middle values: 20 samples give index 10, the 11th smallest. No samples give 0, which the
// ratios below guard against.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Alternates the two operations on one growing file, so each append is compared with a rewrite of
// a queue just one entry shorter. The library's own time covers both and the making of the entry;
// the counters hold the figures to compare.
void BM_QueueAppend(benchmark::State& state) {
    const test::TempDir dir;
    const int count = static_cast<int>(state.range(0));
    const fs::path file = queue_of(dir, count);
    if (file.empty()) return state.SkipWithError("queue not written");
    std::vector<double> plain;
    std::vector<double> append;
    // Numbering goes on after the prepared entries, 0 to count - 1, so no client_ref repeats; with
    // 50 entries the first append is dim-bench-50.
    int next = count;
    for (auto _ : state) {
        auto start = Clock::now();
        if (!plain_rewrite(file)) return state.SkipWithError("plain rewrite failed");
        plain.push_back(ms_since(start));
        const QueueEntry e = entry(next++);
        start = Clock::now();
        if (!queue_append(file, e)) return state.SkipWithError("queue_append failed");
        append.push_back(ms_since(start));
    }
    const double a = median(append);
    const double p = median(plain);
    state.counters["append_ms"] = a;
    state.counters["rewrite_ms"] = p;
    state.counters["x_rewrite"] = p > 0 ? a / p : 0;
    state.counters["MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
}

// Compares two ways of counting the same unchanged file, and fails if they disagree, so that a
// fast but wrong count cannot pass as a good result.
void BM_QueueCount(benchmark::State& state) {
    const test::TempDir dir;
    const int count = static_cast<int>(state.range(0));
    const fs::path file = queue_of(dir, count);
    if (file.empty()) return state.SkipWithError("queue not written");
    std::vector<double> plain;
    std::vector<double> counted;
    for (auto _ : state) {
        auto start = Clock::now();
        // The read is inside the timed span because queue_count also starts from a path.
        const std::string text = slurp(file);
        std::size_t good = 0;
        for (std::size_t pos = 0; pos < text.size();) {
            auto end = text.find('\n', pos);
            // A last line without a newline runs to the end of the text; `pos` then steps past the
            // size and ends the loop.
            if (end == std::string::npos) end = text.size();
            // accept() checks the syntax without building a value, and refuses an empty line.
            if (nlohmann::json::accept(std::string_view(text).substr(pos, end - pos))) ++good;
            pos = end + 1;
        }
        plain.push_back(ms_since(start));
        start = Clock::now();
        const std::size_t n = queue_count(file);
        counted.push_back(ms_since(start));
        if (n != good || n != static_cast<std::size_t>(count))
            return state.SkipWithError("counts differ");
    }
    const double c = median(counted);
    const double p = median(plain);
    state.counters["count_ms"] = c;
    state.counters["accept_ms"] = p;
    state.counters["x_accept"] = p > 0 ? c / p : 0;
}

// A 640x480 RGB raster: gradients with some noise, like a camera's picture.
SidecarEvidenceImage raster(std::uint32_t seed) {
    // 921,600 bytes, a multiple of 3, so the Base64 has no padding and decodes to exactly this
    // size.
    std::string rgb(640 * 480 * 3, '\0');
    const std::string grain = noise(rgb.size(), seed);
    for (std::size_t i = 0; i < rgb.size(); ++i) {
        const std::size_t px = i / 3;
        const auto x = px % 640;
        const auto y = px / 640;
        // Each channel climbs at its own rate, plus 0 to 15 of grain. At x = 100, y = 50 the three
        // bases are 50, 75 and 100. Sums above 255 wrap in the cast, so the third channel's 718 in
        // the last corner becomes 206 before grain.
        rgb[i] = static_cast<char>((x * (i % 3 + 1) + y * 2) / 4 + (grain[i] & 0x0F));
    }
    return {640, 480, base64_encode(rgb)};
}

// Times decoding and encoding both rasters by direct library calls, then
// EvidenceJpegs::from_sidecar on the same evidence, in each iteration.
void BM_EvidenceFromSidecar(benchmark::State& state) {
    const SidecarEvidence evidence{raster(7), raster(11)};
    // Pairs of parameter and value: quality 75, with progressive mode and Huffman optimisation
    // switched off.
    const std::vector<int> params{cv::IMWRITE_JPEG_QUALITY,  75, cv::IMWRITE_JPEG_PROGRESSIVE, 0,
                                  cv::IMWRITE_JPEG_OPTIMIZE, 0};
    std::vector<double> plain;
    std::vector<double> ours;
    for (auto _ : state) {
        auto start = Clock::now();
        std::size_t plain_bytes = 0;
        // Both pictures are set just above, so they can be dereferenced without a check.
        for (const auto* image : {&*evidence.rgb, &*evidence.depth}) {
            const auto& b64 = image->rgb_b64;
            std::vector<unsigned char> raw(b64.size() / 4 * 3);
            const int n =
                EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
            // This also catches the -1 that EVP_DecodeBlock returns for malformed input.
            if (n < 640 * 480 * 3) return state.SkipWithError("decode failed");
            // The Mat borrows the bytes of `raw` without copying them, so `raw` must live until
            // imencode returns.
            const cv::Mat mat(480, 640, CV_8UC3, raw.data());
            std::vector<unsigned char> jpeg;
            if (!cv::imencode(".jpg", mat, jpeg, params)) return state.SkipWithError("encode");
            plain_bytes += jpeg.size();
        }
        plain.push_back(ms_since(start));
        start = Clock::now();
        const auto jpegs = EvidenceJpegs::from_sidecar(evidence);
        ours.push_back(ms_since(start));
        if (!jpegs.rgb || !jpegs.depth) return state.SkipWithError("no pictures");
        benchmark::DoNotOptimize(plain_bytes);
    }
    const double o = median(ours);
    const double p = median(plain);
    state.counters["from_sidecar_ms"] = o;
    state.counters["plain_ms"] = p;
    state.counters["x_plain"] = p > 0 ? o / p : 0;
}

// A fixed iteration count makes the library run the body once per size, so the queue is built once
// and grows by just five entries, from 50 to 55 or from 500 to 505.
BENCHMARK(BM_QueueAppend)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_QueueCount)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_EvidenceFromSidecar)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
}  // namespace plenwarth
