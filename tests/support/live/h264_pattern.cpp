#include "support/live/h264_pattern.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>

#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

// Access units of an x264 stream of ffmpeg's test pattern, 320x240, a key
// frame every `gop` frames, no B-frames, cut at its access-unit delimiters
// (which are left out, as the camera feed stores them).
std::vector<std::vector<std::uint8_t>> h264_pattern_units(int frames, int gop) {
    test::TempDir dir;
    const auto out = dir.path() / "pattern.h264";
    const std::string cmd = fmt::format(
        "ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=320x240:rate=30 "
        "-frames:v {} -c:v libx264 -preset veryfast -tune zerolatency -bf 0 -g {} -keyint_min {} "
        "-x264-params aud=1 -pix_fmt yuv420p -f h264 '{}'",
        frames, gop, gop, out.string());
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(out, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // NAL units with their start codes; an access-unit delimiter opens each unit.
    std::vector<std::vector<std::uint8_t>> units;
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) starts.push_back(i + 3);
    for (std::size_t k = 0; k < starts.size(); ++k) {
        std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 3 : bytes.size();
        while (end > starts[k] && bytes[end - 1] == 0) --end;  // the next code's leading zero
        const std::span<const std::uint8_t> nal(bytes.data() + starts[k], end - starts[k]);
        if (nal.empty()) continue;
        if ((nal[0] & 0x1F) == 9) {
            units.emplace_back();
            continue;
        }
        if (units.empty()) units.emplace_back();
        units.back().insert(units.back().end(), {0, 0, 0, 1});
        units.back().insert(units.back().end(), nal.begin(), nal.end());
    }
    std::erase_if(units, [](const auto& u) { return u.empty(); });
    return units;
}

}  // namespace plenwarth::test
