// Captured point-cloud files as arbitrary bytes: the .npy reader never
// throws or reads past the data; every point it keeps is finite; the raster
// of any kept cloud has exactly 320 × 320 pixels, each the background, the
// flat colour or a colour of the height ramp.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "dimensioning/dim_commands/preview.hpp"

using namespace plenwarth::dim_commands;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto points = parse_npy_points(bytes);
    if (!points) return 0;
    for (const auto& p : *points)
        for (double v : p)
            if (!std::isfinite(v)) std::abort();
    auto raster = render_topdown_raster(*points);
    if (!raster) return 0;
    if (raster->size() != kPreviewSide * kPreviewSide * 3) std::abort();
    for (std::size_t i = 0; i < raster->size(); i += 3) {
        const int r = (*raster)[i], g = (*raster)[i + 1], b = (*raster)[i + 2];
        const bool background = r == 7 && g == 18 && b == 20;
        const bool flat = r == 156 && g == 163 && b == 108;
        const bool ramp = r >= 71 && r <= 242 && g >= 118 && g <= 208 && b >= 10 && b <= 206;
        if (!background && !flat && !ramp) std::abort();
    }
    return 0;
}
