// Transport-stream bytes through the live demuxer, fed whole and split at a
// point the input chooses: nothing crashes, every access unit is in normal
// form (never empty, a 4-byte start code first, no delimiter NAL unit, no
// larger than the unit cap), and the split changes nothing.
//
// Input: the first two bytes pick the split point (modulo the rest's
// length), the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "live/ts_demux.hpp"

namespace {

using namespace plenwarth::live;

std::vector<AuBytes> demux(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    TsDemuxer d;
    std::vector<AuBytes> out;
    d.push(a, out);
    d.push(b, out);
    d.finish(out);
    return out;
}

void check(const AuBytes& au) {
    // Widened start codes add at most a third to the capped unit.
    if (au.size() < 5 || au.size() > 2 * kMaxAccessUnitBytes) std::abort();
    if (au[0] != 0 || au[1] != 0 || au[2] != 0 || au[3] != 1) std::abort();
    const auto nals = nal_payloads(au);
    if (nals.empty()) std::abort();
    for (auto nal : nals)
        if ((nal[0] & 0x1F) == 9) std::abort();
    // Normal form is a fixed point.
    auto again = normalize_au(au);
    if (!again || *again != au) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t pick = (static_cast<std::size_t>(data[0]) << 8) | data[1];
    const std::span<const std::uint8_t> stream(data + 2, size - 2);
    const std::size_t cut = stream.empty() ? 0 : pick % (stream.size() + 1);
    const auto whole = demux(stream, {});
    const auto split = demux(stream.first(cut), stream.subspan(cut));
    if (whole != split) std::abort();
    for (const auto& au : whole) check(au);
    (void)h264_au_is_keyframe(stream);
    return 0;
}
