/*
 * Reads each cloud target's upgrade commands, hands the first acceptable one to the updater and
 * answers those rejected before it with receipts. run_poll_round() drives this: for each target it
 * flushes old receipts, fetches the list, adds the blocked versions that came with it to the
 * round's manifest and checks the commands in list order. Parsing is lenient, dropping elements
 * and fields of the wrong type, while fetch_commands() reports transport, status and JSON failures
 * as error texts. The caller fills PollRound beforehand; its handle is dereferenced and its
 * callbacks are called without a check.
 */
#include "upgrade/upgrade_poll.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "logging/last_logged.hpp"
#include "upgrade/receipts.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::upgrade {

using nlohmann::json;

namespace {

// The value of the first of `keys` present in `object`, whatever it holds.
const json* first_present(const json& object, std::initializer_list<const char*> keys) {
    // Presence decides, not type: a null under "target_version" still hides a usable
    // "targetVersion". The pointer returned refers into `object`, which has to outlive it.
    for (const char* k : keys)
        if (auto it = object.find(k); it != object.end()) return &*it;
    return nullptr;
}

UpgradeCommand command_of(const json& o) {
    UpgradeCommand c;
    // The empty id this leaves makes parse_commands_response() drop the element.
    if (!o.is_object()) return c;
    c.id = json_access::text(first_present(o, {"id"})).value_or("");
    // Assigned only when there is a text, so a command without "kind" keeps the default "upgrade";
    // "origin" below works the same way with "platform".
    if (auto k = json_access::text(first_present(o, {"kind"}))) c.kind = *k;
    c.target_version =
        json_access::text(first_present(o, {"target_version", "targetVersion"})).value_or("");
    if (auto origin = json_access::text(first_present(o, {"origin"}))) c.origin = *origin;
    c.brand = json_access::text(first_present(o, {"brand"}));
    c.expires_at = json_access::text(first_present(o, {"expires_at", "expiresAt"}));
    c.created_at = json_access::text(first_present(o, {"created_at", "createdAt"}));
    // Only a JSON boolean counts; "true" as a text or the number 1 leaves force off.
    if (const json* f = first_present(o, {"force"}); f != nullptr && f->is_boolean())
        c.force = f->get<bool>();
    return c;
}

// Present and not blank after trimming.
bool named(const std::optional<std::string>& text) { return text && !trim(*text).empty(); }

}  // namespace

std::vector<std::string> extract_blocked(const json& value) {
    std::vector<std::string> out;
    if (!value.is_object()) return out;
    for (const char* key : {"blocked_versions", "blockedVersions", "version_blocks", "blocked"}) {
        auto it = value.find(key);
        // Unlike first_present(), a key with the wrong type is passed over: {"blocked_versions":
        // null, "blocked": ["1.2.0"]} gives "1.2.0".
        if (it == value.end() || !it->is_array()) continue;
        for (const auto& e : *it) {
            if (e.is_string()) {
                out.push_back(e.get<std::string>());
            } else if (e.is_object()) {
                if (auto v = e.find("version"); v != e.end() && v->is_string())
                    out.push_back(v->get<std::string>());
            }
        }
        // The first array ends the search even when it is empty; lists under several keys are not
        // joined.
        break;
    }
    return out;
}

ManifestInfo parse_manifest(const json& value) {
    ManifestInfo m;
    m.blocked_versions = extract_blocked(value);
    if (value.is_object()) {
        m.version = json_access::text(first_present(value, {"version"}));
        m.brand = json_access::text(first_present(value, {"brand"}));
    }
    return m;
}

CommandsResponse parse_commands_response(const json& value) {
    CommandsResponse out;
    out.blocked_versions = extract_blocked(value);
    const json* array = nullptr;
    if (value.is_array()) {
        array = &value;
    } else if (value.is_object()) {
        // A "commands" member that is no array gives no commands; "data" is not tried in its
        // place.
        const json* list = first_present(value, {"commands", "data"});
        if (list != nullptr && list->is_array()) array = list;
    }
    if (array == nullptr) return out;
    for (const auto& e : *array) {
        UpgradeCommand c = command_of(e);
        // Dropped without a receipt when either is missing, since only commands in the result
        // reach validation.
        if (!c.id.empty() && !c.target_version.empty()) out.commands.push_back(std::move(c));
    }
    return out;
}

std::optional<std::string> validate_command(const UpgradeCommand& c, const ManifestInfo& m,
                                            const LocalUpgradeFacts& f) {
    // Checked first, so an expired command is reported as "expired" whatever else is wrong with
    // it. The limit is inclusive: with now and expiry both at 12:00:00 it has expired.
    if (c.expires_at)
        if (auto at = parse_rfc3339(*c.expires_at); at && f.now >= *at) return "expired";
    // A brand is compared only when both sides name one; a station without a brand skips both
    // checks.
    if (named(f.brand)) {
        if (named(c.brand) && *c.brand != *f.brand) return "brand_mismatch";
        if (named(m.brand) && *m.brand != *f.brand) return "brand_mismatch";
    }
    if (c.kind == "upgrade") {
        if (c.target_version == f.current_version) return "already_current";
        // The manifest must name exactly the wanted version. After a failed fetch_manifest() it
        // names none, so an upgrade to any version but the running one ends here.
        if (!m.version || *m.version != c.target_version) return "manifest_moved";
        if (std::find(m.blocked_versions.begin(), m.blocked_versions.end(), c.target_version) !=
            m.blocked_versions.end())
            return "version_blocked";
        // Force from "platform" lifts this check alone; a blocked version has already been refused
        // above.
        if (f.rolled_back_from == c.target_version && !(c.force && c.origin == "platform"))
            return "rolled_back_version";
        return std::nullopt;
    }
    // A rollback depends neither on the manifest's version nor on its block list. The sole
    // permitted target is the recorded last good version, so without a record every rollback is
    // refused.
    if (c.kind == "rollback") {
        if (f.last_good_version && *f.last_good_version == c.target_version) return std::nullopt;
        return "rollback_target_mismatch";
    }
    return "unsupported_kind";
}

LocalUpgradeFacts read_local_facts(const std::filesystem::path& data_dir,
                                   std::optional<std::string> brand, UtcTime now) {
    LocalUpgradeFacts f{
        .current_version = current_version(), .brand = std::move(brand), .now = now};
    // Parsing without exceptions turns bad text into a discarded value, which is not an object, so
    // the facts passed in are returned alone.
    const json state =
        json::parse(read_file(data_dir / kStateFileName).value_or(std::string()), nullptr, false);
    if (!state.is_object()) return f;
    auto non_empty = [&](const char* key) -> std::optional<std::string> {
        auto t = json_access::text(first_present(state, {key}));
        return t && !t->empty() ? t : std::nullopt;
    };
    // The lasting record first: the boot notice clears "rolled_back_from".
    f.rolled_back_from = non_empty("held_back_version");
    if (!f.rolled_back_from) f.rolled_back_from = non_empty("rolled_back_from");
    f.last_good_version = non_empty("last_good_version");
    return f;
}

ManifestInfo fetch_manifest(const std::string& url, std::stop_token stop) {
    HttpRequest req;
    req.url = url;
    req.stop = std::move(stop);
    auto resp = http_client().send(std::move(req));
    if (!resp) return {};
    const json value = json::parse(resp->body, nullptr, false);
    if (value.is_discarded()) return {};
    return parse_manifest(value);
}

Result<CommandsResponse> fetch_commands(const UpgradeTarget& target, std::stop_token stop) {
    const TimedClient client = http_client();
    auto headers = machine_headers(target.anon_key, target.hub_row_id, target.device_token_hash);
    // Without machine headers nothing is sent.
    if (!headers) return std::unexpected(headers.error());
    HttpRequest req;
    req.url = fmt::format("{}/api/plenwarths/{}/upgrade-commands", upgrade_api_base(target),
                          url_encode(target.hub_row_id));
    req.headers = std::move(*headers);
    req.stop = std::move(stop);
    auto resp = client.send(std::move(req));
    if (!resp) {
        // An error carrying a status arose after the server had begun to answer, hence the
        // separate text.
        if (resp.error().status != 0)
            return std::unexpected(
                fmt::format("upgrade-commands 响应读取失败: {}", resp.error().message));
        return std::unexpected(fmt::format("upgrade-commands 请求失败: {}", resp.error().message));
    }
    // The body may hold any bytes, so it is made valid UTF-8 before being cut to 200 characters.
    if (!resp->ok())
        return std::unexpected(fmt::format("upgrade-commands 被拒 {}: {}",
                                           status_text(resp->status),
                                           utf8::first_chars(lossy_utf8(resp->body), 200)));
    json value;
    try {
        // Parsed with exceptions, unlike the manifest, so the parser's own message reaches the
        // caller.
        value = json::parse(resp->body);
    } catch (const json::exception& e) {
        return std::unexpected(fmt::format("upgrade-commands JSON 解析失败: {}", e.what()));
    }
    // Unwrapping here also admits {"data": {"commands": [...]}}, one level deeper than
    // parse_commands_response() looks by itself.
    if (value.is_object() && !value.contains("commands") && value.contains("data"))
        return parse_commands_response(value["data"]);
    return parse_commands_response(value);
}

ManifestInfo merge_blocked(ManifestInfo manifest, const std::vector<std::string>& blocked) {
    // The search covers entries just appended, so repeats collapse: "1.1" merged with "1.2",
    // "1.1", "1.2" gives "1.1", "1.2".
    for (const auto& v : blocked)
        if (std::find(manifest.blocked_versions.begin(), manifest.blocked_versions.end(), v) ==
            manifest.blocked_versions.end())
            manifest.blocked_versions.push_back(v);
    return manifest;
}

void run_poll_round(const PollRound& round) {
    // A binding whose service has no such route fails the same way every
    // round: told when it starts, changes and ends, per binding.
    static RepeatedFailures listing;
    for (const auto& target : round.targets) {
        round.flush_target(target);
        auto listed = round.fetch(target);
        // Both parts are needed to tell apart equal row ids under different API bases.
        const auto key = target.api_base + "|" + target.hub_row_id;
        const auto now = system_clock()->now();
        if (!listed) {
            if (listing.failed(key, listed.error(), now))
                spdlog::warn("远程升级指令拉取失败（下轮再试）: {}",
                             log_field(listed.error(), 400));
            // One target's failure leaves the remaining targets their turn.
            continue;
        }
        if (auto lasted = listing.ended(key, now))
            spdlog::info("远程升级指令拉取已恢复（此前失败持续 {} 秒）", *lasted);
        // Merged into a copy, so versions blocked by one target do not affect the next.
        const ManifestInfo manifest = merge_blocked(round.manifest, listed->blocked_versions);
        for (const auto& command : listed->commands) {
            if (auto reason = validate_command(command, manifest, round.facts)) {
                // Only expiry has a stage of its own; other reasons share "failed" and are told
                // apart by "reason_code".
                const std::string stage = *reason == "expired" ? "expired" : "failed";
                spdlog::warn("远程升级指令 {} 校验不过（{}），回执 {}", log_field(command.id),
                             *reason, stage);
                round.enqueue(
                    command.id, stage,
                    json{{"reason_code", *reason}, {"target_version", command.target_version}},
                    target.hub_row_id);
                // A rejected command does not use up the target's turn. With A expired and B and C
                // valid, A gets a receipt, B is submitted and C waits.
                continue;
            }
            UpgradeExecutionRequest request{.command_id = command.id,
                                            .kind = command.kind,
                                            .target_version = command.target_version,
                                            .origin = command.origin,
                                            .hub_row_id = target.hub_row_id,
                                            .force = command.force};
            if (!submit_and_enqueue_ack(*round.handle, round.queue_path, request,
                                        target.hub_row_id)) {
                spdlog::warn("远程升级指令 {} 执行槽被占，本轮跳过（不发 acked、下轮重试）",
                             log_field(command.id));
            } else {
                round.handle->update_current_stage(command.id, "acked", std::nullopt);
                round.flush_all();
            }
            // Reached after a refused submission too: later commands of this target are not tried
            // against an occupied slot. The loop over targets goes on.
            break;
        }
    }
}

}  // namespace plenwarth::upgrade
