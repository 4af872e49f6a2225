/*
 * Sorts failures by the fixed openings of their texts; an upload refused by status ("上传失败（…")
 * gives false.
 */
#include "cloud/sb_failure.hpp"

namespace plenwarth::cloud {

bool is_transport_failure(std::string_view error) {
    if (error.starts_with("HTTP 请求失败") || error.starts_with("读取响应失败")) return true;
    return error.starts_with("上传失败：") && error != "上传失败：对象路径非法";
}

}  // namespace plenwarth::cloud
