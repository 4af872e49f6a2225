#pragma once
// Point clouds of the measuring sidecar stand-in: named scenes built from a
// seed, rigid transforms, and NumPy .npy files of shape (N, 3) in metres
// (station frame, z up). Shared by the stand-in program and the tests that
// prepare clouds for it.
//
// Scenes (sizes in millimetres):
//   box:LxWxH[@gain]     a box on the floor, turned by a seeded angle
//   pallet:LxWxH[@gain]  a loaded pallet (one block of that size)
//   empty                the floor alone
//   sparse:N             N scattered floor points
//   hollow:LxW           a 150 mm high frame with 20 mm walls and nothing inside
//   two_boxes            two boxes side by side
// The floor is 1.2 × 1.0 m, or the object's footprint with 0.4 m around it
// when that is larger, sampled every 4 mm; surfaces are seen from above,
// edges included; every point's height carries seeded noise within ±1 mm. A
// gain is a camera that over-reads: every coordinate multiplied by it.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth::sidecar_standin {

struct Point {
    double x = 0, y = 0, z = 0;
};
using Cloud = std::vector<Point>;
using Mat3 = std::array<double, 9>;  // row-major
using Vec3 = std::array<double, 3>;

inline constexpr Mat3 kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// The scene named `name`, or why the name does not read.
std::expected<Cloud, std::string> make_scene(std::string_view name, std::int64_t seed);

// p' = r p + t for every point.
void transform(Cloud& cloud, const Mat3& r, const Vec3& t);
// p' = rᵀ (p − t): the inverse of transform(r, t).
void inverse_transform(Cloud& cloud, const Mat3& r, const Vec3& t);
// Rotation by `deg` degrees about the x, y or z axis.
Mat3 rotation_x(double deg);
Mat3 rotation_z(double deg);
Mat3 multiply(const Mat3& a, const Mat3& b);

// .npy version 1.0, little-endian float64, C order, shape (N, 3).
std::expected<void, std::string> write_npy(const std::filesystem::path& path, const Cloud& cloud);
// Reads versions 1 to 3 of float64 or float32 (N, 3) arrays in C order.
std::expected<Cloud, std::string> read_npy(const std::filesystem::path& path);

}  // namespace plenwarth::sidecar_standin
