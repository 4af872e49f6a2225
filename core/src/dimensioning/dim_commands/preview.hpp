#pragma once
// The top-down preview of a captured point cloud: the .npy reader and the
// renderer of a 320 × 320 picture whose colour shows height (teal low,
// orange high, on a dark background). x runs left to right and y top to
// bottom, each stretched to fill the square; a point colours exactly one
// pixel, a later point on the same pixel wins.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace plenwarth::dim_commands {

using PreviewPoint = std::array<double, 3>;  // x, y, z

inline constexpr std::size_t kPreviewSide = 320;
inline constexpr const char* kPreviewTooSparse = "点云太稀疏，画不出预览——请确认物品已放进测量区";

// The finite points of a little-endian f4/f8 .npy of shape (N, 3), C order,
// in file order (points with a NaN or infinite coordinate skipped; bytes
// after the last whole point ignored). Refusals: "点云文件不是 .npy 格式",
// ".npy 头不完整", "点云 .npy 是 Fortran 序，预览不支持",
// "点云 .npy dtype 不是 f4/f8", "点云 .npy 形状不是 (N, 3)".
Result<std::vector<PreviewPoint>> parse_npy_points(std::string_view bytes);

// The raster (rows top to bottom, RGB), or nothing with fewer than 10 points
// or no spread in x or y. Positions and heights are clamped to the picture
// (a NaN share counts as 0), so coordinates too large for their spread to be
// finite still land on a pixel.
std::optional<std::vector<std::uint8_t>> render_topdown_raster(
    const std::vector<PreviewPoint>& points);

// The raster as a JPEG in standard Base64, or nothing.
std::optional<std::string> render_topdown_preview_jpeg_b64(const std::vector<PreviewPoint>& points);

}  // namespace plenwarth::dim_commands
