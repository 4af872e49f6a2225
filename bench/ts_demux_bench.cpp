// The live demuxer's throughput: a 20 s 1280x720 MPEG-TS, made once by ffmpeg
// with the recorder's own live-tap output arguments (only the listening
// address replaced by a file), demuxed into access units in reads of the
// tap's buffer size, beside read() of the same cached file in the same reads.
// Counters: both rates, the access units found, and "x_read", the demuxer's
// rate over the read's (aim: at least 0.03).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "live/live_feed.hpp"
#include "live/ts_demux.hpp"
#include "support/core/temp_dir.hpp"
#include "support/tap_stream.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

constexpr int kSeconds = 20;

struct Stream {
    std::unique_ptr<test::TempDir> dir;
    fs::path file;
    std::vector<std::uint8_t> bytes;
    std::string error;
};

const Stream& stream() {
    static const Stream made = [] {
        Stream s;
        s.dir = std::make_unique<test::TempDir>();
        s.file = s.dir->path() / "tap.ts";
        if (auto ok = bench::make_tap_stream(s.file, kSeconds); !ok) {
            s.error = ok.error();
            return s;
        }
        std::ifstream in(s.file, std::ios::binary);
        s.bytes.assign(std::istreambuf_iterator<char>(in), {});
        return s;
    }();
    return made;
}

// Reads of the cached file, `live::kTapReadBuffer` at a time; seconds.
double read_file(const fs::path& file, std::vector<std::uint8_t>& buf, std::size_t& total) {
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    total = 0;
    for (int i = 0; fd >= 0 && i < 1'000'000; ++i) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n <= 0) break;
        total += static_cast<std::size_t>(n);
        benchmark::DoNotOptimize(buf.data());
    }
    if (fd >= 0) ::close(fd);
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

// The bytes through a fresh demuxer in the same pieces; seconds.
double demux(const std::vector<std::uint8_t>& bytes, std::size_t& units) {
    const auto start = std::chrono::steady_clock::now();
    live::TsDemuxer demuxer;
    std::vector<live::AuBytes> out;
    units = 0;
    for (std::size_t at = 0; at < bytes.size(); at += live::kTapReadBuffer) {
        const auto n = std::min(live::kTapReadBuffer, bytes.size() - at);
        demuxer.push(std::span(bytes).subspan(at, n), out);
        units += out.size();
        out.clear();  // the feed hands each unit to the ring
    }
    demuxer.finish(out);
    units += out.size();
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

void BM_TsDemux(benchmark::State& state) {
    const auto& s = stream();
    if (s.bytes.empty()) {
        state.SkipWithError(s.error.empty() ? "ffmpeg made an empty stream" : s.error.c_str());
        return;
    }
    std::vector<std::uint8_t> buf(live::kTapReadBuffer);
    std::size_t read_bytes = 0, units = 0;
    (void)read_file(s.file, buf, read_bytes);  // into the page cache
    double reading = 0, demuxing = 0;
    for (auto _ : state) {
        reading += read_file(s.file, buf, read_bytes);
        const double d = demux(s.bytes, units);
        demuxing += d;
        state.SetIterationTime(d);
    }
    if (read_bytes != s.bytes.size()) {
        state.SkipWithError("the file read back short");
        return;
    }
    const double n = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(s.bytes.size());
    const double read_bps = bytes / (reading / n), demux_bps = bytes / (demuxing / n);
    state.counters["stream_MB"] = bytes / 1e6;
    state.counters["access_units"] = static_cast<double>(units);
    state.counters["read_MBps"] = read_bps / 1e6;
    state.counters["demux_MBps"] = demux_bps / 1e6;
    state.counters["x_read"] = demux_bps / read_bps;
    state.SetBytesProcessed(static_cast<std::int64_t>(n * bytes));
}
BENCHMARK(BM_TsDemux)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace plenwarth
