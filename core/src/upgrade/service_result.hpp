#pragma once
// The final result that a separate, privileged updater program leaves in the
// data directory after it has installed a release
// (updater-service-last-result.json). The station reads it at start-up,
// reports a failed result and removes the file once it has handled it.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth::updater_service_client {

inline constexpr std::string_view kLastResultFileName = "updater-service-last-result.json";

struct LastResult {
    bool ok = false;
    std::optional<std::int64_t> installer_exit_code;  // whole numbers in the signed range only
    bool relaunched = false;                          // read, not used
    std::optional<std::string> error_code;
    std::optional<std::string> command_id;
    bool operator==(const LastResult&) const = default;
};

// The record of the JSON text `text`; a value that is not an object gives
// the defaults; a key of another type gives its default. Nothing when the
// text is not JSON.
std::optional<LastResult> parse_last_result(std::string_view text);

// `dir`/updater-service-last-result.json. Nothing, silently, when the file
// is missing; nothing with the warning "updater 终局结果文件读失败（{}）：{}"
// or "updater 终局结果文件解析失败（{}）：{}" when it cannot be read or is not
// JSON (the file stays).
std::optional<LastResult> read_last_result(const std::filesystem::path& dir);

// Removes `dir`/updater-service-last-result.json; any failure is ignored.
void clear_last_result(const std::filesystem::path& dir);

}  // namespace plenwarth::updater_service_client
