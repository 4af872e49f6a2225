/*
 * Builds artificial point clouds from a short scene name and a seed, moves them between frames,
 * and stores them as NumPy arrays. A scene name is parsed into blocks on a floor; the visible
 * floor and the block tops are sampled, then height noise and finally the gain are applied. Side
 * walls are not sampled, as if seen straight from above. Lengths are in metres, while sizes in
 * scene names are in millimetres. There is no shared state, and failures come back as error texts
 * for the caller to handle.
 */
#include "scene.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <sstream>

namespace plenwarth::sidecar_standin {
namespace {

constexpr double kStep = 0.004;   // sampling, metres
constexpr double kNoise = 0.001;  // height noise bound, metres
// The floor is at least this large. The margin is kept on each side of a block, so enough bare
// floor remains around it to fit a plane.
constexpr double kFloorL = 1.2, kFloorW = 1.0, kMargin = 0.4;

struct Block {  // an upright box seen from above
    // The centre lies on the floor, the yaw turns counterclockwise about z, and h is the height of
    // the top.
    double cx, cy, yaw_deg, l, w, h;
};

struct Frame {  // a hollow frame: four walls
    // Length and width are outer sizes; the wall thickness lies within them.
    double l, w, h, wall;
};

bool parse_num(std::string_view s, double& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // The whole text must be used up, so "12mm" is refused. An empty text fails as well.
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

// "LxWxH" or "LxW" in millimetres, an optional "@gain" after it.
bool parse_dims(std::string_view s, std::size_t count, std::vector<double>& dims, double& gain) {
    gain = 1.0;
    if (auto at = s.find('@'); at != std::string_view::npos) {
        if (!parse_num(s.substr(at + 1), gain) || !(gain > 0)) return false;
        s = s.substr(0, at);
    }
    dims.clear();
    while (dims.size() < count) {
        auto x = s.find('x');
        double v = 0;
        // The negated comparison refuses NaN together with zero and negative sizes.
        if (!parse_num(s.substr(0, x), v) || !(v > 0)) return false;
        dims.push_back(v / 1000.0);
        if (x == std::string_view::npos) break;
        s = s.substr(x + 1);
    }
    // Catches too few sizes, such as "300x200" where three are needed.
    return dims.size() == count;
}

// Evenly spaced samples over [lo, hi], both ends included, about kStep apart.
std::vector<double> samples(double lo, double hi) {
    // Rounding up keeps the spacing at or below kStep: a 10 mm range gives ceil(2.5) + 1 = 4
    // samples, 3.3 mm apart. The minimum of 2 keeps the division by n - 1 valid.
    const int n = std::max(2, static_cast<int>(std::ceil((hi - lo) / kStep)) + 1);
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) out[i] = lo + (hi - lo) * i / (n - 1);
    return out;
}

// Turns the point back by the yaw into the block's own axes, where the test is a plain comparison
// with half the sides. The edge counts as inside.
bool inside(const Block& b, double x, double y) {
    const double a = -b.yaw_deg * std::numbers::pi / 180.0;
    const double dx = x - b.cx, dy = y - b.cy;
    const double u = dx * std::cos(a) - dy * std::sin(a), v = dx * std::sin(a) + dy * std::cos(a);
    return std::abs(u) <= b.l / 2 && std::abs(v) <= b.w / 2;
}

// Samples in the block's axes and turns the result forward by the yaw, the reverse of what inside
// does, so the top covers exactly the area left out of the floor.
void add_top(Cloud& c, const Block& b) {
    const double a = b.yaw_deg * std::numbers::pi / 180.0;
    for (double u : samples(-b.l / 2, b.l / 2))
        for (double v : samples(-b.w / 2, b.w / 2))
            c.push_back({b.cx + u * std::cos(a) - v * std::sin(a),
                         b.cy + u * std::sin(a) + v * std::cos(a), b.h});
}

void add_floor(Cloud& c, double fl, double fw, const std::vector<Block>& hidden) {
    // The small tolerance keeps the last row when the repeated additions drift slightly past the
    // edge.
    for (double x = -fl / 2; x <= fl / 2 + 1e-9; x += kStep)
        for (double y = -fw / 2; y <= fw / 2 + 1e-9; y += kStep) {
            bool covered = std::any_of(hidden.begin(), hidden.end(),
                                       [&](const Block& b) { return inside(b, x, y); });
            if (!covered) c.push_back({x, y, 0});
        }
}

Cloud blocks_scene(const std::vector<Block>& blocks) {
    double fl = kFloorL, fw = kFloorW;
    for (const auto& b : blocks) {
        // The diagonal bounds the block's extent at any yaw. A centred 0.3 × 0.4 m block needs 0.5
        // + 0.8 = 1.3 m, so the floor grows beyond its usual size.
        fl = std::max(fl, 2 * std::abs(b.cx) + std::hypot(b.l, b.w) + 2 * kMargin);
        fw = std::max(fw, 2 * std::abs(b.cy) + std::hypot(b.l, b.w) + 2 * kMargin);
    }
    Cloud c;
    add_floor(c, fl, fw, blocks);
    for (const auto& b : blocks) add_top(c, b);
    return c;
}

Cloud frame_scene(const Frame& f) {
    // The walls as four blocks; the floor shows inside.
    std::vector<Block> walls{{0, (f.w - f.wall) / 2, 0, f.l, f.wall, f.h},
                             {0, -(f.w - f.wall) / 2, 0, f.l, f.wall, f.h},
                             {(f.l - f.wall) / 2, 0, 0, f.wall, f.w - 2 * f.wall, f.h},
                             {-(f.l - f.wall) / 2, 0, 0, f.wall, f.w - 2 * f.wall, f.h}};
    return blocks_scene(walls);
}

}  // namespace

// The same name and seed give the same cloud, because the generator is local and is drawn from in
// a fixed order. Adding or moving a draw changes every later value, including the noise.
std::expected<Cloud, std::string> make_scene(std::string_view name, std::int64_t seed) {
    std::mt19937_64 rng(static_cast<std::uint64_t>(seed) ^ 0x5eedc10dULL);
    std::uniform_real_distribution<double> noise(-kNoise, kNoise);
    auto colon = name.find(':');
    std::string_view kind = name.substr(0, colon);
    std::string_view rest = colon == std::string_view::npos ? "" : name.substr(colon + 1);
    Cloud cloud;
    double gain = 1.0;
    std::vector<double> d;
    if (kind == "box" || kind == "pallet") {
        if (!parse_dims(rest, 3, d, gain))
            return std::unexpected("bad scene size: " + std::string(name));
        std::uniform_real_distribution<double> yaw(5.0, 35.0), shift(-0.05, 0.05);
        const bool pallet = kind == "pallet";
        // A braced list is evaluated from left to right, so the draws are x shift, y shift, then
        // yaw. A pallet draws none of them and stays centred and straight.
        Block b{pallet ? 0.0 : shift(rng),
                pallet ? 0.0 : shift(rng),
                pallet ? 0.0 : yaw(rng),
                d[0],
                d[1],
                d[2]};
        cloud = blocks_scene({b});
    } else if (kind == "empty") {
        cloud = blocks_scene({});
    } else if (kind == "sparse") {
        double n = 0;
        // The limit bounds the size of the cloud. A fraction is cut off later, so 500.7 gives 500
        // points.
        if (!parse_num(rest, n) || n < 0 || n > 1e6)
            return std::unexpected("bad point count: " + std::string(name));
        std::uniform_real_distribution<double> x(-kFloorL / 2, kFloorL / 2),
            y(-kFloorW / 2, kFloorW / 2);
        for (int i = 0; i < static_cast<int>(n); ++i) cloud.push_back({x(rng), y(rng), 0});
    } else if (kind == "hollow") {
        if (!parse_dims(rest, 2, d, gain))
            return std::unexpected("bad scene size: " + std::string(name));
        cloud = frame_scene({d[0], d[1], 0.15, 0.02});
    } else if (kind == "two_boxes") {
        // Tops of similar area with a 0.21 m gap between them, so they form two separate groups of
        // comparable size.
        cloud = blocks_scene({{-0.25, 0, 0, 0.3, 0.2, 0.15}, {0.25, 0, 0, 0.28, 0.22, 0.18}});
    } else {
        return std::unexpected("unknown scene: " + std::string(name));
    }
    for (auto& p : cloud) {
        p.z += noise(rng);
        // The gain comes after the noise and scales it too. It imitates a camera with a wrong
        // scale: a 300 mm side at gain 1.1 appears as 330 mm.
        p.x *= gain, p.y *= gain, p.z *= gain;
    }
    return cloud;
}

void transform(Cloud& cloud, const Mat3& r, const Vec3& t) {
    for (auto& p : cloud) {
        // Each new coordinate needs all three old ones, so the result is built in full before the
        // point is replaced.
        Point q{r[0] * p.x + r[1] * p.y + r[2] * p.z + t[0],
                r[3] * p.x + r[4] * p.y + r[5] * p.z + t[1],
                r[6] * p.x + r[7] * p.y + r[8] * p.z + t[2]};
        p = q;
    }
}

void inverse_transform(Cloud& cloud, const Mat3& r, const Vec3& t) {
    for (auto& p : cloud) {
        const double x = p.x - t[0], y = p.y - t[1], z = p.z - t[2];
        // Uses the transposed matrix after removing the shift. That is the inverse only for a pure
        // rotation; a matrix that also scales would not be undone.
        p = {r[0] * x + r[3] * y + r[6] * z, r[1] * x + r[4] * y + r[7] * z,
             r[2] * x + r[5] * y + r[8] * z};
    }
}

Mat3 rotation_x(double deg) {
    const double a = deg * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
    return {1, 0, 0, 0, c, -s, 0, s, c};
}

// Counterclockwise for positive angles: 90 degrees takes the x axis to the y axis.
Mat3 rotation_z(double deg) {
    const double a = deg * std::numbers::pi / 180.0, c = std::cos(a), s = std::sin(a);
    return {c, -s, 0, s, c, 0, 0, 0, 1};
}

Mat3 multiply(const Mat3& a, const Mat3& b) {
    // Must start at zero, as the loop adds into it. The product applies b first, then a.
    Mat3 m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i * 3 + j] += a[i * 3 + k] * b[k * 3 + j];
    return m;
}

std::expected<void, std::string> write_npy(const std::filesystem::path& path, const Cloud& cloud) {
    std::string header = "{'descr': '<f8', 'fortran_order': False, 'shape': (" +
                         std::to_string(cloud.size()) + ", 3), }";
    // Ten bytes precede the header and a newline ends it; spaces pad the sum to a multiple of 64.
    // A five-digit point count gives 10 + 63 + 1 = 74, so 54 spaces make 128. The outer remainder
    // adds nothing when it already fits.
    const std::size_t total = 10 + header.size() + 1;
    header.append((64 - total % 64) % 64, ' ');
    header += '\n';
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) return std::unexpected("cannot write " + path.string());
    const unsigned char magic[8] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0};
    f.write(reinterpret_cast<const char*>(magic), 8);
    const auto len = static_cast<std::uint16_t>(header.size());
    const char len_le[2] = {static_cast<char>(len & 0xff), static_cast<char>(len >> 8)};
    f.write(len_le, 2);
    f << header;
    // The coordinates are written as raw memory, which matches the declared '<f8' only on a
    // little-endian machine.
    static_assert(std::endian::native == std::endian::little);
    for (const auto& p : cloud) {
        const double xyz[3] = {p.x, p.y, p.z};
        f.write(reinterpret_cast<const char*>(xyz), sizeof xyz);
    }
    // Flushing here brings out errors of buffered writes, such as a full disk, which the
    // destructor would swallow.
    if (!f.flush()) return std::unexpected("cannot write " + path.string());
    return {};
}

// Accepts N × 3 arrays of 32- or 64-bit little-endian floats in row order, from whichever program
// wrote them. Sizes in the header are checked against the real file length before any data is
// read.
std::expected<Cloud, std::string> read_npy(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::unexpected("cannot open " + path.string());
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (data.size() < 10 || data.compare(0, 6, "\x93NUMPY") != 0)
        return std::unexpected("not a .npy file: " + path.string());
    const int major = static_cast<unsigned char>(data[6]);
    std::size_t hlen = 0, start = 0;
    if (major == 1) {
        // Version 1 stores the header length in two bytes, versions 2 and 3 in four; the data
        // start moves accordingly.
        hlen = static_cast<unsigned char>(data[8]) | static_cast<unsigned char>(data[9]) << 8;
        start = 10;
    } else if ((major == 2 || major == 3) && data.size() >= 12) {
        for (int i = 0; i < 4; ++i)
            hlen |= std::size_t{static_cast<unsigned char>(data[8 + i])} << (8 * i);
        start = 12;
    } else {
        return std::unexpected("unsupported .npy version");
    }
    if (start + hlen > data.size()) return std::unexpected("truncated .npy header");
    const std::string header = data.substr(start, hlen);
    const bool f8 = header.find("'<f8'") != std::string::npos;
    const bool f4 = header.find("'<f4'") != std::string::npos;
    if ((!f8 && !f4) || header.find("'fortran_order': False") == std::string::npos)
        return std::unexpected("unsupported .npy layout");
    auto shape_at = header.find("'shape': (");
    if (shape_at == std::string::npos) return std::unexpected("no shape in .npy header");
    std::size_t rows = 0, cols = 0;
    // The offset skips the ten characters of the search text. A one-dimensional shape such as
    // "(5,)" yields only one number and is refused.
    if (std::sscanf(header.c_str() + shape_at + 10, "%zu, %zu)", &rows, &cols) != 2 || cols != 3)
        return std::unexpected("shape is not (N, 3)");
    const std::size_t width = f8 ? 8 : 4;
    const std::size_t body = start + hlen;
    // Dividing the available bytes avoids the overflow that multiplying a huge row count could
    // cause. Extra bytes at the end are tolerated.
    if (rows > (data.size() - body) / (3 * width)) return std::unexpected("truncated .npy data");
    Cloud cloud(rows);
    for (std::size_t i = 0; i < rows; ++i) {
        double v[3];
        for (int k = 0; k < 3; ++k) {
            const char* at = data.data() + body + (i * 3 + k) * width;
            if (f8) {
                // Copied byte by byte because the data need not be aligned for a double within the
                // string.
                std::memcpy(&v[k], at, 8);
            } else {
                float x;
                std::memcpy(&x, at, 4);
                v[k] = x;
            }
        }
        cloud[i] = {v[0], v[1], v[2]};
    }
    return cloud;
}

}  // namespace plenwarth::sidecar_standin
