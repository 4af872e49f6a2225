#pragma once
// The command vocabulary of standalone mode: the parsed command record
// `HubCommand`, its parser, the execution context lent to the executor, and
// the small helpers the intake and the window write-backs share (the two
// fingerprints, the pending-op key and the two flag rewrites).
//
// Command objects are JSON objects with a text "type" and the members of
// that type; members not listed are ignored. Every listed member is
// required: texts must be non-empty JSON texts, times non-empty RFC 3339
// texts (any offset; kept in UTC).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "packvideo/pv_standalone/sa_client.hpp"

namespace plenwarth::pv_standalone {

namespace cmd {

struct Retrieval {
    std::string job_id;
    std::string segment_local_id;
    UtcTime range_start{};
    UtcTime range_end{};
    UtcTime expires_at{};
    std::string request_token;  // the LAN access token: never logged or audited
    bool operator==(const Retrieval&) const = default;
};
struct Split {
    std::string segment_local_id;
    UtcTime at{};
    bool operator==(const Split&) const = default;
};
struct Merge {
    std::string first_local_id;
    std::string second_local_id;
    bool operator==(const Merge&) const = default;
};
struct IndexResync {
    bool operator==(const IndexResync&) const = default;
};
struct ConfigPull {
    bool operator==(const ConfigPull&) const = default;
};
struct UpdateCheck {
    bool operator==(const UpdateCheck&) const = default;
};

}  // namespace cmd

using HubCommand = std::variant<cmd::Retrieval, cmd::Split, cmd::Merge, cmd::IndexResync,
                                cmd::ConfigPull, cmd::UpdateCheck>;

// The "type" text of a command.
std::string_view command_type(const HubCommand& command);

// Built once per intake pass and lent to every command of it.
struct ExecCtx {
    std::filesystem::path data_dir;      // the standalone data directory
    std::filesystem::path segments_dir;  // the packing-video segments root
    std::string hub_id;                  // [hub] hub_id
    std::optional<SaClient> client;      // the intake always fills it
    std::optional<std::string> organization_id;
    std::uint32_t segment_seconds = 0;
};

// The command of a command object. Errors, the first bad member deciding:
// "命令缺少 type 字段", "未知命令类型被拒绝：{type}", "命令 {type} 缺少字段 {member}",
// "命令 {type} 字段 {member} 不是合法时间".
Result<HubCommand> parse_command(const nlohmann::json& object);

// sha256_hex of the five texts joined by "|", unescaped, in this order.
std::string fetch_fingerprint(std::string_view window_id, std::string_view range_start,
                              std::string_view range_end, std::string_view expires_at,
                              std::string_view created_at);
// sha256_hex of the compact JSON of `flags`, object keys ascending.
std::string pending_op_fingerprint(const nlohmann::json& flags);
// "{window_id}:{op}".
std::string pending_op_key(std::string_view window_id, std::string_view op);

// A copy of `flags` (an empty object when they are no object) without
// `pending_key` and with `result_key` = `result`.
nlohmann::json flags_with_result(const nlohmann::json& flags, std::string_view pending_key,
                                 std::string_view result_key, const nlohmann::json& result);
// The same with `error_key` = the error text.
nlohmann::json flags_with_error(const nlohmann::json& flags, std::string_view pending_key,
                                std::string_view error_key, std::string_view error);

}  // namespace plenwarth::pv_standalone
