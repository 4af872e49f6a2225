#pragma once
// HubConfig: the station's one configuration record, kept in config.toml.
//
// Loaded once at start-up with load_or_init() and held in the shared station
// state behind a read-write lock; every change is saved at once with save(),
// which writes the whole record. Readers take a deep copy with clone().
// Neither load_or_init() nor save() takes a lock; both block on file I/O.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"
#include "config/hub_section.hpp"
#include "config/paths.hpp"

namespace plenwarth {

struct HubConfig {
    std::uint32_t format_version = 0;  // stored and written back unchanged
    HubSection hub;

    bool operator==(const HubConfig&) const = default;
    static const rec::Schema<HubConfig>& schema();

    // Loads config.toml, creating it with defaults and new identity values when
    // it does not exist, and saving when identity values had to be filled in.
    // Errors: "读取配置失败: …" (unreadable file), "解析配置失败: …" (bad TOML or
    // bad values; the file is left untouched), or the save's error.
    static Result<HubConfig> load_or_init(const Clock& clock = *system_clock());

    // Writes the whole record to config.toml (owner-only, never partial).
    // Errors: "创建配置目录失败: …", "序列化配置失败: …", "写入配置失败: …".
    Status save() const;

    // Independent deep copy.
    HubConfig clone() const { return *this; }

    // The record as config.toml text, and back (errors are the reader's text).
    std::string to_toml() const;
    static Result<HubConfig> from_toml(std::string_view text);
};

}  // namespace plenwarth
