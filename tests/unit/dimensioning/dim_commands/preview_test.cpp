// The point-cloud preview: .npy headers and data read or refused, and the
// raster's exact pixels (placement, colours, the last point winning, and
// coordinates too large for their spread to be finite).
#include "dimensioning/dim_commands/preview.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/base64.hpp"
#include "base/jpeg.hpp"

namespace plenwarth::dim_commands {
namespace {

// A .npy file: magic, version, the header padded as given, then the data.
std::string npy(const std::string& header, const std::string& data, int major = 1) {
    // The explicit length 6 takes the magic without a terminating NUL.
    std::string out("\x93NUMPY", 6);
    out += static_cast<char>(major);
    out += '\0';
    // The length field is little-endian: two bytes in version 1, four in later versions. The upper
    // two are written as zero, so a test header must stay below 65536 bytes.
    const std::size_t len = header.size();
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>((len >> 8) & 0xFF);
    if (major != 1) out += std::string(2, '\0');
    return out + header + data;
}

// Copies the values' bytes as they lie in memory, so the result matches a '<f4' or '<f8'
// descriptor on a little-endian host.
template <class F>
std::string floats(const std::vector<F>& values) {
    std::string out(values.size() * sizeof(F), '\0');
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

// The shape claims five points while most cases supply the data of two. The expected count of 2
// therefore shows that the data, and not the declared shape, decides how many points are read.
const std::string kF8 = "{'descr': '<f8', 'fortran_order': False, 'shape': (5, 3), }";

TEST(NpyPoints, HeadersReadOrRefused) {
    // Six doubles are 48 bytes, or two points of 24 bytes each.
    const std::string two = floats<double>({1, 2, 3, 4, 5, 6});
    struct Case {
        const char* what;
        std::string bytes;
        std::string error;  // empty: read, giving `points`
        std::size_t points = 0;
    };
    // Sizes decide several rows. With "xx" appended the data is 50 bytes, and the two bytes left
    // after two points are ignored. 23 bytes are one short of a point, which gives an empty list
    // and no error. The 11-byte file ends one byte before a version 2 length field is complete, at
    // 6 + 2 + 4 = 12. The cut header keeps 10 of its bytes after a 10-byte preamble that still
    // declares the full length.
    const std::vector<Case> cases{
        {"f8", npy(kF8, two), "", 2},
        {"shape spaced", npy("{'descr': '<f8', 'shape': ( 5 , 3 )}", two), "", 2},
        {"shape trailing comma", npy("{'descr': '<f8', 'shape': (5,3,)}", two), "", 2},
        {"f4 widened", npy("{'descr': '<f4', 'shape': (2, 3)}", floats<float>({1, 2, 3, 4, 5, 6})),
         "", 2},
        {"version 2", npy(kF8, two, 2), "", 2},
        {"shape larger than data", npy("{'descr': '<f8', 'shape': (1000, 3)}", two + "xx"), "", 2},
        {"less than a point", npy(kF8, std::string(23, '\0')), "", 0},
        {"short", std::string("\x93NUMPY\x01\x00", 8), "点云文件不是 .npy 格式"},
        {"no magic", "NUMPY-----", "点云文件不是 .npy 格式"},
        {"11 bytes, version 2", std::string("\x93NUMPY\x02\x00\x01\x00\x00", 11), ".npy 头不完整"},
        {"header cut", npy(kF8, "").substr(0, 20), ".npy 头不完整"},
        {"fortran", npy("{'descr': '<f8', 'fortran_order': True, 'shape': (5, 3)}", two),
         "点云 .npy 是 Fortran 序，预览不支持"},
        {"big-endian", npy("{'descr': '>f4', 'shape': (5, 3)}", two), "点云 .npy dtype 不是 f4/f8"},
        {"integers", npy("{'descr': '<i8', 'shape': (5, 3)}", two), "点云 .npy dtype 不是 f4/f8"},
        {"shape (3,)", npy("{'descr': '<f8', 'shape': (3,)}", two), "点云 .npy 形状不是 (N, 3)"},
        {"shape (5, 3, 1)", npy("{'descr': '<f8', 'shape': (5, 3, 1)}", two),
         "点云 .npy 形状不是 (N, 3)"},
        {"shape (5, 4)", npy("{'descr': '<f8', 'shape': (5, 4)}", two),
         "点云 .npy 形状不是 (N, 3)"},
        {"no parenthesis", npy("{'descr': '<f8', 'shape': [5, 3]}", two),
         "点云 .npy 形状不是 (N, 3)"},
        {"invalid UTF-8 in the header", npy("{'descr': '<f8', \xff 'shape': (5, 3)}", two), "", 2},
    };
    for (const auto& c : cases) {
        auto got = parse_npy_points(c.bytes);
        if (c.error.empty()) {
            // The streamed message is evaluated only when the assertion fails, so error() is not
            // called on a successful result.
            ASSERT_TRUE(got) << c.what << ": " << got.error();
            EXPECT_EQ(got->size(), c.points) << c.what;
        } else {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error(), c.error) << c.what;
        }
    }
    // One NaN or infinite coordinate drops its whole point. Twelve values make four points, the
    // middle two are dropped, and the others keep their order.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    auto finite =
        parse_npy_points(npy(kF8, floats<double>({1, 2, 3, nan, 0, 0, 0, inf, 0, 7, 8, 9})));
    ASSERT_TRUE(finite);
    EXPECT_EQ(*finite, (std::vector<PreviewPoint>{{1, 2, 3}, {7, 8, 9}}));
}

std::array<std::uint8_t, 3> pixel(const std::vector<std::uint8_t>& r, std::size_t row,
                                  std::size_t col) {
    // Rows follow one another from the top, three bytes to a pixel. With a side of 320, row 319
    // and column 0 start at 319 * 320 * 3 = 306240.
    const std::size_t at = (row * kPreviewSide + col) * 3;
    return {r[at], r[at + 1], r[at + 2]};
}

TEST(TopdownPreview, PixelsAndColours) {
    using Px = std::array<std::uint8_t, 3>;
    // `flat` is the midpoint of `low` and `high` with fractions cut: (71 + 242) / 2 = 156.5 gives
    // 156. It is the colour expected when the heights have no spread.
    const Px background{7, 18, 20}, low{71, 208, 206}, high{242, 118, 10}, flat{156, 163, 108};

    // Nine points are too few; ten with spread draw.
    std::vector<PreviewPoint> pts;
    // These points already spread in x and y, so only their number can cause the refusal.
    for (int i = 0; i < 9; ++i) pts.push_back({double(i), double(i), 0});
    EXPECT_FALSE(render_topdown_raster(pts));
    pts.push_back({9, 9, 0});
    auto flat_raster = render_topdown_raster(pts);
    ASSERT_TRUE(flat_raster);
    // 320 * 320 pixels of three bytes each.
    EXPECT_EQ(flat_raster->size(), 307200u);
    EXPECT_EQ(pixel(*flat_raster, 0, 0), flat);
    EXPECT_EQ(pixel(*flat_raster, 319, 319), flat);
    EXPECT_EQ(pixel(*flat_raster, 0, 319), background);

    // No spread in x.
    std::vector<PreviewPoint> line(1000, PreviewPoint{1, 0, 0});
    // A thousand points with y from 0 to 999 rule out the count and the y spread as reasons for
    // the refusal.
    for (std::size_t i = 0; i < line.size(); ++i) line[i][1] = double(i);
    EXPECT_FALSE(render_topdown_raster(line));

    // Min x at column 0, max y at row 319; heights coloured; the later point wins.
    std::vector<PreviewPoint> box{{0, 0, 0}, {10, 10, 10}, {10, 0, 5}, {0, 10, 10}};
    // Six points at the centre bring the box to the minimum of ten. Their position is 5 / 10 * 319
    // = 159.5, the rounding case checked at (160, 160).
    for (int i = 0; i < 6; ++i) box.push_back({5, 5, 0});
    box.push_back({0, 10, 0});  // overwrites the high point at (319, 0)
    auto r = render_topdown_raster(box);
    ASSERT_TRUE(r);
    EXPECT_EQ(pixel(*r, 0, 0), low);
    EXPECT_EQ(pixel(*r, 319, 319), high);
    EXPECT_EQ(pixel(*r, 0, 319), (Px{156, 163, 108}));  // t = 0.5: 156.5, 163, 108 cut
    EXPECT_EQ(pixel(*r, 160, 160), low);                // 159.5 rounds away from zero
    EXPECT_EQ(pixel(*r, 319, 0), low);

    // Coordinates whose spread overflows: every point still on a pixel.
    const double big = std::numeric_limits<double>::max();
    // Eight points at the origin and the two extremes make ten. max - (-max) is infinite, so the
    // finite offsets divided by it give 0 and those points land on (0, 0) as well.
    std::vector<PreviewPoint> huge(8, PreviewPoint{0, 0, 0});
    huge.push_back({-big, -big, -big});
    huge.push_back({big, big, big});  // its shares are inf / inf: drawn last, at (0, 0)
    auto h = render_topdown_raster(huge);
    ASSERT_TRUE(h);
    EXPECT_EQ(pixel(*h, 0, 0), low);

    // JPEG is lossy, so this end-to-end check compares the decoded image's dimensions and not its
    // pixels.
    auto jpeg = render_topdown_preview_jpeg_b64(box);
    ASSERT_TRUE(jpeg);
    auto bytes = base64_decode(*jpeg);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(read_jpeg_size(*bytes), (JpegSize{320, 320}));
}

}  // namespace
}  // namespace plenwarth::dim_commands
