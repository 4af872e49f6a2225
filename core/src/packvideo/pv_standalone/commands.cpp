/*
 * Parses JSON command objects into typed commands and builds the fingerprints, keys and rewritten
 * flags used around them. parse_command looks the type up in one table and runs that entry's
 * parser, which reads its members through a MemberReader and lets finish choose between the
 * command and the first error. The same table gives command_type its texts. The remaining helpers
 * are pure functions that return new values and leave their inputs unchanged.
 */
#include "packvideo/pv_standalone/commands.hpp"

#include <fmt/format.h>

#include <array>
#include <span>
#include <utility>

#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/time.hpp"

namespace plenwarth::pv_standalone {

using nlohmann::json;

namespace {

// Reads the members of one command type in table order; the first bad one
// sets the error and makes every later read a no-op.
class MemberReader {
public:
    // Only a reference to the object and a view of the type are kept, so both must outlive the
    // reader. The parsers meet this by using it within one call.
    MemberReader(const json& object, std::string_view type) : object_(object), type_(type) {}

    std::string text(std::string_view member) {
        if (error_) return {};
        const auto* value = present(member);
        if (!value) return {};
        return value->get<std::string>();
    }
    UtcTime time(std::string_view member) {
        if (error_) return {};
        const auto* value = present(member);
        if (!value) return {};
        const auto parsed = parse_rfc3339(value->get_ref<const std::string&>());
        if (!parsed) {
            error_ = fmt::format("命令 {} 字段 {} 不是合法时间", type_, member);
            return {};
        }
        return *parsed;
    }
    const std::optional<std::string>& error() const { return error_; }

private:
    // The member when it is a non-empty text; else the missing-member error.
    const json* present(std::string_view member) {
        const auto it = object_.find(member);
        if (it == object_.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
            error_ = fmt::format("命令 {} 缺少字段 {}", type_, member);
            return nullptr;
        }
        return &*it;
    }

    const json& object_;
    std::string_view type_;
    std::optional<std::string> error_;
};

// After an error the command holds empty texts and default times for the unread members, so the
// error is checked first and the half-filled command is dropped.
template <class T>
Result<HubCommand> finish(const MemberReader& reader, T command) {
    if (reader.error()) return fail(*reader.error());
    return HubCommand{std::move(command)};
}

using Parser = Result<HubCommand> (*)(const json&, std::string_view);

struct TypeEntry {
    std::string_view type;
    Parser parse;
};

// The entries must stand in the order of the HubCommand alternatives, because command_type uses
// the variant index as the position here: a Split has index 1 and so gives "segment.split". A new
// command needs its entry and its alternative at the same place.
constexpr std::array<TypeEntry, 6> kTypes{{
    {"retrieval.request",
     [](const json& o, std::string_view t) -> Result<HubCommand> {
         MemberReader r(o, t);
         cmd::Retrieval c;
         c.job_id = r.text("job_id");
         c.segment_local_id = r.text("segment_local_id");
         c.range_start = r.time("range_start");
         c.range_end = r.time("range_end");
         c.expires_at = r.time("expires_at");
         c.request_token = r.text("request_token");
         return finish(r, std::move(c));
     }},
    {"segment.split",
     [](const json& o, std::string_view t) -> Result<HubCommand> {
         MemberReader r(o, t);
         cmd::Split c;
         c.segment_local_id = r.text("segment_local_id");
         c.at = r.time("at");
         return finish(r, std::move(c));
     }},
    {"segment.merge",
     [](const json& o, std::string_view t) -> Result<HubCommand> {
         MemberReader r(o, t);
         cmd::Merge c;
         c.first_local_id = r.text("first_local_id");
         c.second_local_id = r.text("second_local_id");
         return finish(r, std::move(c));
     }},
    {"index.resync",
     [](const json&, std::string_view) -> Result<HubCommand> {
         return HubCommand{cmd::IndexResync{}};
     }},
    {"config.pull",
     [](const json&, std::string_view) -> Result<HubCommand> {
         return HubCommand{cmd::ConfigPull{}};
     }},
    {"update.check",
     [](const json&, std::string_view) -> Result<HubCommand> {
         return HubCommand{cmd::UpdateCheck{}};
     }},
}};

}  // namespace

std::string_view command_type(const HubCommand& command) { return kTypes[command.index()].type; }

Result<HubCommand> parse_command(const json& object) {
    if (!object.is_object()) return fail("命令缺少 type 字段");
    const auto it = object.find("type");
    if (it == object.end() || !it->is_string()) return fail("命令缺少 type 字段");
    const auto& type = it->get_ref<const std::string&>();
    // The match is exact and case-sensitive. The parser gets the table's own type text, which
    // lives as long as the program.
    for (const auto& entry : kTypes)
        if (entry.type == type) return entry.parse(object, entry.type);
    return fail(fmt::format("未知命令类型被拒绝：{}", type));
}

// The texts are hashed as given, not as parsed times, so one instant written with "Z" and with
// "+00:00" gives two different fingerprints.
std::string fetch_fingerprint(std::string_view window_id, std::string_view range_start,
                              std::string_view range_end, std::string_view expires_at,
                              std::string_view created_at) {
    return sha256_hex(
        fmt::format("{}|{}|{}|{}|{}", window_id, range_start, range_end, expires_at, created_at));
}

std::string pending_op_fingerprint(const json& flags) {
    // nlohmann::json keeps object keys ascending at every level.
    return sha256_hex(json_access::compact_text(flags));
}

std::string pending_op_key(std::string_view window_id, std::string_view op) {
    return fmt::format("{}:{}", window_id, op);
}

// The pending key is erased before the result is set, so the result survives even if both keys are
// the same. A null result is stored as null and does not remove the key.
json flags_with_result(const json& flags, std::string_view pending_key, std::string_view result_key,
                       const json& result) {
    json out = flags.is_object() ? flags : json::object();
    out.erase(std::string(pending_key));
    out[std::string(result_key)] = result;
    return out;
}

// With flags {"k":1,"p":{}}, pending key "p", error key "e" and error "x", the outcome is
// {"k":1,"e":"x"}. A result stored earlier under another key stays.
json flags_with_error(const json& flags, std::string_view pending_key, std::string_view error_key,
                      std::string_view error) {
    return flags_with_result(flags, pending_key, error_key, json(std::string(error)));
}

}  // namespace plenwarth::pv_standalone
