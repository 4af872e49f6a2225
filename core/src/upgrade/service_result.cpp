/*
 * Turns the JSON record of a finished installation into a LastResult and deletes its file on
 * request. Text and file input share one field reader, so both treat a missing key or a wrong type
 * alike. They differ on failure: bad text gives nothing silently, while a bad file also logs a
 * warning. Reading leaves the file in place, so it gives the same result again until
 * clear_last_result() runs.
 */
#include "upgrade/service_result.hpp"

#include <spdlog/spdlog.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/path_text.hpp"

namespace plenwarth::updater_service_client {

using nlohmann::json;

namespace {

LastResult last_result_of(const json& value) {
    LastResult r;
    if (!value.is_object()) return r;
    auto flag = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_boolean() && it->get<bool>();
    };
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    r.ok = flag("ok");
    r.relaunched = flag("relaunched");
    // The JSON library counts an unsigned number as an integer too, so the unsigned case must come
    // first to get its range check. 5 is kept; 9223372036854775808, one past INT64_MAX, leaves the
    // field empty, as does 1.0.
    if (auto it = value.find("installer_exit_code"); it != value.end()) {
        if (it->is_number_unsigned()) {
            if (it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX))
                r.installer_exit_code = std::int64_t(it->get<std::uint64_t>());
        } else if (it->is_number_integer()) {
            r.installer_exit_code = it->get<std::int64_t>();
        }
    }
    r.error_code = text_of("error_code");
    r.command_id = text_of("command_id");
    return r;
}

}  // namespace

std::optional<LastResult> parse_last_result(std::string_view text) {
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return last_result_of(value);
}

std::optional<LastResult> read_last_result(const std::filesystem::path& dir) {
    const auto path = dir / kLastResultFileName;
    auto text = read_file(path);
    if (!text) {
        if (text.error() != std::errc::no_such_file_or_directory)
            spdlog::warn("updater 终局结果文件读失败（{}）：{}", path_text(path),
                         text.error().message());
        return std::nullopt;
    }
    // The throwing parse is used here because the exception's text goes into the warning.
    try {
        return last_result_of(json::parse(*text));
    } catch (const json::exception& e) {
        spdlog::warn("updater 终局结果文件解析失败（{}）：{}", path_text(path), e.what());
        return std::nullopt;
    }
}

void clear_last_result(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove(dir / kLastResultFileName, ec);
}

}  // namespace plenwarth::updater_service_client
