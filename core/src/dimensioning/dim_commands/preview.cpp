/*
 * Turns the bytes of a .npy point file into a small height-coloured picture. The parser checks the
 * header and yields finite points; the raster step finds their bounds, scales x and y to the pixel
 * grid and z to a colour; the last step hands the raster to the JPEG encoder and returns the
 * result as text. The steps share no state, and a cloud that cannot be drawn passes through as an
 * empty optional, not as an error.
 */
#include "dimensioning/dim_commands/preview.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "dimensioning/evidence.hpp"
#include "dimensioning/measurement_record.hpp"
#include "dimensioning/sidecar_records.hpp"

namespace plenwarth::dim_commands {
namespace {

// The caller must make sure that `at + width` lies within `bytes`. The bytes 76 00 (hex) give 118.
// The inner cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the
// higher bits.
std::uint64_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i)
        v |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
}

double item_at(std::string_view bytes, std::size_t at, std::size_t width) {
    const std::uint64_t raw = little_endian(bytes, at, width);
    // The four bytes are reinterpreted as a float first and then widened, which is exact, so both
    // item widths continue as double.
    if (width == 4) return std::bit_cast<float>(static_cast<std::uint32_t>(raw));
    return std::bit_cast<double>(raw);
}

// The header read as UTF-8, invalid sequences replaced.
std::string header_text(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto c = static_cast<unsigned char>(raw[i]);
        // The lead byte's top bits give the sequence length; 0 marks a stray continuation byte or
        // an impossible lead byte.
        std::size_t len = c < 0x80         ? 1
                          : (c >> 5) == 6  ? 2
                          : (c >> 4) == 14 ? 3
                          : (c >> 3) == 30 ? 4
                                           : 0;
        bool ok = len > 0 && i + len <= raw.size();
        for (std::size_t k = 1; ok && k < len; ++k)
            ok = (static_cast<unsigned char>(raw[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(raw.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped after a bad sequence, so a valid character that starts
            // right behind it is still read.
            ++i;
        }
    }
    return out;
}

// Looks at the text between the first '(' of the header and the next ')'. "(120, 3)" gives the
// pieces "120" and "3" and passes; "(3,)" gives a single piece and is refused. The first piece is
// not checked to be a number.
bool shape_is_n_by_3(const std::string& header) {
    const auto open = header.find('(');
    if (open == std::string::npos) return false;
    std::string_view rest(header);
    rest.remove_prefix(open + 1);
    if (auto next = rest.find('('); next != std::string_view::npos) rest = rest.substr(0, next);
    if (auto close = rest.find(')'); close != std::string_view::npos) rest = rest.substr(0, close);
    std::vector<std::string_view> pieces;
    for (std::size_t at = 0;;) {
        const auto comma = rest.find(',', at);
        auto piece =
            trim(rest.substr(at, comma == std::string_view::npos ? rest.npos : comma - at));
        // Empty pieces are dropped, so a trailing comma as in "(120, 3,)" does not count as a
        // third dimension.
        if (!piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return pieces.size() == 2 && pieces[1] == "3";
}

// A share clamped to 0…1, NaN as 0.
double unit(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

std::uint8_t channel(double v) { return static_cast<std::uint8_t>(std::clamp(v, 0.0, 255.0)); }

}  // namespace

Result<std::vector<PreviewPoint>> parse_npy_points(std::string_view bytes) {
    if (bytes.size() < 10 || bytes.substr(0, 6) != std::string_view("\x93NUMPY", 6))
        return fail("点云文件不是 .npy 格式");
    std::size_t start = 10, length = 0;
    // Format version 1 stores the header length in two bytes, so the header starts at 10; later
    // versions use four bytes and start at 12, which needs the extra size check.
    if (static_cast<unsigned char>(bytes[6]) == 1) {
        length = little_endian(bytes, 8, 2);
    } else {
        if (bytes.size() < 12) return fail(".npy 头不完整");
        length = little_endian(bytes, 8, 4);
        start = 12;
    }
    if (bytes.size() < start + length) return fail(".npy 头不完整");
    const std::string header = header_text(bytes.substr(start, length));
    if (header.find("'fortran_order': True") != std::string::npos)
        return fail("点云 .npy 是 Fortran 序，预览不支持");
    std::size_t width = 0;
    if (header.find("<f8") != std::string::npos || header.find("|f8") != std::string::npos)
        width = 8;
    else if (header.find("<f4") != std::string::npos || header.find("|f4") != std::string::npos)
        width = 4;
    else
        return fail("点云 .npy dtype 不是 f4/f8");
    if (!shape_is_n_by_3(header)) return fail("点云 .npy 形状不是 (N, 3)");
    const std::string_view data = bytes.substr(start + length);
    // The point count comes from the data size, not from the N in the shape. With f4 items a point
    // takes 12 bytes, so 30 bytes of data give 2 points and the last 6 bytes are left over.
    const std::size_t count = data.size() / (3 * width);
    std::vector<PreviewPoint> points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = i * 3 * width;
        const PreviewPoint p{item_at(data, at, width), item_at(data, at + width, width),
                             item_at(data, at + 2 * width, width)};
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) points.push_back(p);
    }
    return points;
}

std::optional<std::vector<std::uint8_t>> render_topdown_raster(
    const std::vector<PreviewPoint>& points) {
    if (points.size() < 10) return std::nullopt;
    constexpr double kBig = std::numeric_limits<double>::max();
    // The bounds start inverted, so the first point replaces both of them on each axis.
    PreviewPoint lo{kBig, kBig, kBig}, hi{-kBig, -kBig, -kBig};
    for (const auto& p : points)
        for (std::size_t k = 0; k < 3; ++k) {
            lo[k] = std::min(lo[k], p[k]);
            hi[k] = std::max(hi[k], p[k]);
        }
    const double dx = hi[0] - lo[0], dy = hi[1] - lo[1], dz = hi[2] - lo[2];
    // Both spreads are divisors below, so a cloud on a single line along x or y must stop here.
    // Written as a negation, the test also turns away a NaN spread.
    if (!(dx > 0) || !(dy > 0)) return std::nullopt;
    constexpr std::size_t n = kPreviewSide;
    std::vector<std::uint8_t> raster(n * n * 3);
    for (std::size_t i = 0; i < n * n; ++i) {
        raster[i * 3] = 7;
        raster[i * 3 + 1] = 18;
        raster[i * 3 + 2] = 20;
    }
    const double last = static_cast<double>(n - 1);
    for (const auto& p : points) {
        // A share of 0 gives column 0 and a share of 1 gives 319. The clamp in `unit` keeps the
        // index within the raster: the largest offset is (319 * 320 + 319) * 3 = 307197, which
        // leaves exactly three bytes for the memcpy.
        const auto col =
            static_cast<std::size_t>(dimensioning::round_whole(unit((p[0] - lo[0]) / dx) * last));
        const auto row =
            static_cast<std::size_t>(dimensioning::round_whole(unit((p[1] - lo[1]) / dy) * last));
        std::array<std::uint8_t, 3> rgb{156, 163, 108};
        // A flat cloud has no height to divide by, so its points keep the fixed colour set above.
        if (dz > 0) {
            const double t = unit((p[2] - lo[2]) / dz);
            // The lowest point (t = 0) becomes (71, 208, 206) and the highest (t = 1) becomes
            // (242, 118, 10); values between are cut to whole numbers, not rounded.
            rgb = {channel(71 + 171 * t), channel(208 - 90 * t), channel(206 - 196 * t)};
        }
        std::memcpy(&raster[(row * n + col) * 3], rgb.data(), 3);
    }
    return raster;
}

std::optional<std::string> render_topdown_preview_jpeg_b64(
    const std::vector<PreviewPoint>& points) {
    auto raster = render_topdown_raster(points);
    if (!raster) return std::nullopt;
    dimensioning::SidecarEvidenceImage image;
    image.width = kPreviewSide;
    image.height = kPreviewSide;
    // The image type carries its pixels as Base64 text, so the data is encoded twice: the raw
    // raster here and the finished JPEG at the end.
    image.rgb_b64 = base64_encode(
        std::string_view(reinterpret_cast<const char*>(raster->data()), raster->size()));
    auto jpeg = dimensioning::encode_raster_jpeg(image);
    if (!jpeg) return std::nullopt;
    return base64_encode(*jpeg);
}

}  // namespace plenwarth::dim_commands
