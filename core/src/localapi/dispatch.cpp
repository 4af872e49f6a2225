#include "localapi/dispatch.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

#include "base/build_info.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bindings/bindings.hpp"
#include "localapi/binding_actions.hpp"
#include "localapi/dim_actions.hpp"
#include "localapi/dimensioning_actions.hpp"
#include "localapi/origin.hpp"
#include "localapi/pairing_actions.hpp"
#include "localapi/printer_actions.hpp"
#include "localapi/pv_actions.hpp"
#include "localapi/scale_actions.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {
namespace {

// INVALID_TOKEN's texts: a token the station does not take, and the token of
// a binding paired from this origin that the cloud has not activated yet
// (the page waits and asks again; pairing again would not help).
constexpr const char* kInvalidTokenRefusal = "未配对或 token 无效，请先配对";
constexpr const char* kPendingRefusal = "配对尚待云端确认，请稍候再试；云端确认后此 token 即可使用";

// The one action table. A row whose handler is nullptr names an action whose
// feature is not part of this build; adding a feature is filling in its row.
constexpr std::array<ActionRow, 36> kActions{{
    {"hub.info", false, &handle_hub_info, false},
    {"hub.pair", false, &handle_pair},
    {"hub.pair_begin", false, &handle_pair_begin},
    {"hub.pair_complete", false, &handle_pair_complete},
    {"hub.cloud_bind", true, &handle_cloud_bind},
    {"hub.bindings_list", true, &handle_bindings_list, false},
    {"hub.binding_rename", true, &handle_binding_rename},
    {"hub.binding_activate", true, &handle_binding_activate},
    {"device.register", true, &handle_register},
    {"printer.list", true, &handle_printer_list},
    {"printer.discover", true, &handle_discover},
    {"printer.status", true, &handle_printer_status},
    {"printer.print", true, &handle_print},
    {"printer.print_document", true, &handle_print_document},
    {"printer.set_default", true, &handle_set_default},
    {"scale.list", true, &handle_scale_list},
    {"scale.read", true, &handle_scale_read},
    {"scale.stream.start", true, &handle_scale_stream_start},
    {"scale.stream.stop", true, &handle_scale_stream_stop},
    {"dezizidado.status", true, &handle_dezizidado_status},
    {"dezizidado.play.start", true, &handle_dezizidado_play_start},
    {"dezizidado.play.stop", true, &handle_dezizidado_play_stop},
    {"dezizidado.snapshot", true, &handle_dezizidado_snapshot},
    {"dezizidado.set_rtsp_secret", true, &handle_dezizidado_set_rtsp_secret},
    {"dezizidado.clear_rtsp_secret", true, &handle_dezizidado_clear_rtsp_secret},
    {"vision.set_nvr_rtsp_secret", true, &handle_vision_set_nvr_rtsp_secret},
    {"vision.clear_nvr_rtsp_secret", true, &handle_vision_clear_nvr_rtsp_secret},
    {"vision_detect.status", true, &handle_vision_detect_status},
    {"dimensioning.status", true, &handle_dimensioning_status},
    {"dimensioning.measure", true, &handle_dimensioning_measure},
    {"dimensioning.measure_live", true, &handle_dimensioning_measure_live},
    {"dimensioning.measure_dual", true, &handle_dimensioning_measure_dual},
    {"dimensioning.calibrate", true, &handle_dimensioning_calibrate},
    {"dimensioning.calibrate_live", true, &handle_dimensioning_calibrate_live},
    {"dimensioning.calibrate_dual", true, &handle_dimensioning_calibrate_dual},
    {"dimensioning.flush_queue", true, &handle_dimensioning_flush_queue},
}};

constexpr bool table_consistent() {
    std::size_t open = 0;
    for (const auto& row : kActions) open += row.needs_token ? 0 : 1;
    return open == 4;
}
static_assert(table_consistent(), "exactly four actions go without a token");

const ActionRow* find_action(std::string_view action) {
    for (const auto& row : kActions)
        if (row.action == action) return &row;
    return nullptr;
}

void backfill_entry_brand(const std::shared_ptr<HubState>& state, const std::string& origin) {
    auto brand = brand_for_origin(origin);
    if (!brand) return;
    auto r = state->bindings.write(
        [&](BindingsStore& s) { return s.backfill_legacy_brand(origin, *brand); });
    if (!r)
        spdlog::warn("brand 回填落盘失败（不影响本次请求）: {}", r.error());
    else if (*r)
        spdlog::info("brand 回填：origin={} 的 legacy 条目已回填 brand={}", log_field(origin),
                     *brand);
}

void claim_legacy_slot(const std::shared_ptr<HubState>& state, const std::string& origin) {
    auto brand = brand_for_origin(origin);
    auto r =
        state->bindings.write([&](BindingsStore& s) { return s.claim_legacy_slot(origin, brand); });
    if (!r)
        spdlog::warn("legacy 槽认领落盘失败（不影响本次请求）: {}", r.error());
    else if (*r)
        spdlog::info("legacy 槽已被 origin={} 认领（旧令牌自动接管）", log_field(origin));
}

}  // namespace

std::span<const ActionRow> action_table() { return kActions; }

bool action_needs_auth(std::string_view action) {
    return !(action == "hub.info" || action == "hub.pair" || action == "hub.pair_begin" ||
             action == "hub.pair_complete");
}

AuthDecision authorize_decision(const std::optional<std::string>& origin, bool roster_match,
                                std::size_t origin_entry_count,
                                const std::optional<LegacyAccessSlot>& slot, bool slot_token_match,
                                bool slot_is_config_token, bool legacy_token_match) {
    const auto legacy = legacy_token_match ? AuthDecision::AllowLegacy : AuthDecision::Deny;
    if (!origin) return legacy;
    if (roster_match) return AuthDecision::AllowRoster;
    if (origin_entry_count == 0 && slot && slot_token_match && !slot->token_hash.empty()) {
        // An opaque origin ("null", file://) is shared by every such page of
        // every site: it never claims the free slot, as it never pairs.
        if (!slot->claimed_origin) {
            if (!origin_is_opaque(*origin)) return AuthDecision::ClaimLegacySlot;
        } else if (*slot->claimed_origin == *origin) {
            return AuthDecision::ClaimLegacySlot;
        }
        if (slot_is_config_token) return AuthDecision::Deny;
        return legacy;
    }
    if (origin_entry_count > 0 || slot_is_config_token) return AuthDecision::Deny;
    return legacy;
}

namespace {

// The token check up to its decision; reads the configuration and the roster
// only. `roster_write` tells whether the decision asks for a roster write.
struct TokenCheck {
    AuthDecision decision = AuthDecision::Deny;
    bool roster_write = false;
    // The token is that of a binding of the origin still waiting for the
    // cloud's activation (refused all the same, with words of its own).
    bool pending_match = false;
};

TokenCheck check_token(const std::shared_ptr<HubState>& state, const Request& req,
                       const std::optional<std::string>& conn_origin) {
    if (!req.token) return {};
    const std::string& token = *req.token;
    auto [salt, config_hash] = state->config.read([](const HubConfig& c) {
        return std::pair{c.hub.token_salt, c.hub.token_hash};
    });
    const bool legacy_token_match = config_hash && verify_token(salt, token, *config_hash);
    if (!conn_origin) {
        return {authorize_decision(std::nullopt, false, 0, std::nullopt, false, false,
                                   legacy_token_match),
                false};
    }
    const std::string& origin = *conn_origin;
    const bool pending_ok = req.action == "hub.binding_activate";
    bool roster_match = false;
    bool pending_match = false;
    bool placeholder_brand = false;  // an entry of the origin still has the brand "legacy"
    std::size_t entry_count = 0;
    std::optional<LegacyAccessSlot> slot;
    state->bindings.read([&](const BindingsStore& s) {
        auto entries = s.entries_by_origin(origin);
        entry_count = entries.size();
        for (const BindingEntry* e : entries) {
            if (e->brand == "legacy") placeholder_brand = true;
            if (roster_match) continue;
            if (e->local_token_hash.empty() || e->state == BindingState::Revoking) continue;
            if (e->state == BindingState::Pending && !pending_ok) {
                if (!pending_match && verify_token(salt, token, e->local_token_hash))
                    pending_match = true;
                continue;
            }
            if (e->state != BindingState::Active && e->state != BindingState::Pending) continue;
            if (verify_token(salt, token, e->local_token_hash)) roster_match = true;
        }
        slot = s.legacy_slot();
    });
    const bool slot_token_match =
        slot && !slot->token_hash.empty() && verify_token(salt, token, slot->token_hash);
    const bool slot_is_config_token =
        slot && !slot->token_hash.empty() && config_hash && slot->token_hash == *config_hash;
    TokenCheck check;
    check.decision = authorize_decision(origin, roster_match, entry_count, slot, slot_token_match,
                                        slot_is_config_token, legacy_token_match);
    check.pending_match = pending_match && check.decision == AuthDecision::Deny;
    // The back-fill changes (and saves) something only while an entry keeps
    // the placeholder brand and the origin has a brand of its own.
    check.roster_write = check.decision == AuthDecision::ClaimLegacySlot ||
                         (check.decision == AuthDecision::AllowRoster && placeholder_brand &&
                          brand_for_origin(origin).has_value());
    return check;
}

// The roster write a decision asks for; may write the roster file.
void apply_roster_write(const std::shared_ptr<HubState>& state, AuthDecision decision,
                        const std::optional<std::string>& conn_origin) {
    if (!conn_origin) return;
    if (decision == AuthDecision::AllowRoster) backfill_entry_brand(state, *conn_origin);
    if (decision == AuthDecision::ClaimLegacySlot) claim_legacy_slot(state, *conn_origin);
}

bool allowed(AuthDecision d) { return d != AuthDecision::Deny; }

Response route(const std::shared_ptr<HubState>& state, const Request& req, const ActionRow* row,
               const ConnectionResources& connection,
               const std::optional<std::string>& conn_origin) {
    if (!row) return Response::err(req.id, ErrorCode::BadRequest, "未知 action: " + req.action);
    if (!row->handler)
        return Response::err(req.id, ErrorCode::Internal,
                             "该功能在本版本中尚不可用: " + req.action);
    const RequestCtx ctx{connection, conn_origin};
    return row->handler(state, req, ctx);
}

}  // namespace

bool request_authorized(const std::shared_ptr<HubState>& state, const Request& req,
                        const std::optional<std::string>& conn_origin) {
    const TokenCheck check = check_token(state, req, conn_origin);
    if (check.roster_write) apply_roster_write(state, check.decision, conn_origin);
    return allowed(check.decision);
}

namespace {

// The token check with its refusal: nothing when the request goes on.
std::optional<Response> token_refusal(const std::shared_ptr<HubState>& state, const Request& req,
                                      const std::optional<std::string>& conn_origin,
                                      DispatchStart& out, DispatchInfo* info) {
    out.token_checked = true;
    if (!action_needs_auth(req.action) || !find_action(req.action)) {
        // These need no token, but a page that sends a valid one (a status
        // page asking only "hub.info") has passed the check all the same.
        // An unknown action is refused as such (BAD_REQUEST), token or not:
        // the list of actions is no secret, and "pair again" would mislead.
        if (!req.token) return std::nullopt;
        const TokenCheck check = check_token(state, req, conn_origin);
        if (allowed(check.decision)) {
            if (info) info->authorized = true;
            out.roster_write = check.roster_write;
            out.decision = check.decision;
        }
        return std::nullopt;
    }
    const TokenCheck check = check_token(state, req, conn_origin);
    if (!allowed(check.decision)) {
        static LogRate refused("WS 请求被拒");
        if (refused.admit())
            spdlog::warn("WS 请求被拒：action={} {}", log_field(req.action),
                         check.pending_match ? "配对待云端确认" : "token 无效或未配对");
        return Response::err(req.id, ErrorCode::InvalidToken,
                             check.pending_match ? kPendingRefusal : kInvalidTokenRefusal);
    }
    if (info) info->authorized = true;
    out.roster_write = check.roster_write;
    out.decision = check.decision;
    return std::nullopt;
}

}  // namespace

DispatchStart dispatch_start(const std::shared_ptr<HubState>& state, std::string_view text,
                             const ConnectionResources& connection,
                             const std::optional<std::string>& conn_origin, DispatchInfo* info) {
    DispatchStart out;
    auto req = read_request(text);
    if (!req) {
        static LogRate unreadable("WS 请求 JSON 解析失败");
        if (unreadable.admit()) spdlog::warn("WS 请求 JSON 解析失败: {}", log_field(req.error()));
        out.answer = Response::err("", ErrorCode::BadRequest, "JSON 解析失败: " + req.error());
        return out;
    }
    if (info) info->action = req->action;
    // Anyone can send requests before a token check: their lines are limited.
    static LogRate untrusted("WS 请求（未通过令牌校验的连接）", 50);
    if ((info && info->connection_authenticated) || untrusted.admit())
        spdlog::info("WS 请求：action={}", log_field(req->action));
    if (state->config.busy() || state->bindings.busy()) {
        // A writer is in (saving, perhaps): reading would wait for it.
        out.request = std::move(*req);
        return out;
    }
    if (auto refused = token_refusal(state, *req, conn_origin, out, info)) {
        out.answer = std::move(refused);
        return out;
    }
    const ActionRow* row = find_action(req->action);
    if (!out.roster_write && (!row || !row->handler || !row->may_block)) {
        out.answer = route(state, *req, row, connection, conn_origin);
        return out;
    }
    out.request = std::move(*req);
    return out;
}

void dispatch_check(const std::shared_ptr<HubState>& state, DispatchStart& started,
                    const std::optional<std::string>& conn_origin, DispatchInfo* info) {
    if (started.answer || started.token_checked) return;
    if (auto refused = token_refusal(state, started.request, conn_origin, started, info))
        started.answer = std::move(refused);
}

Response dispatch_finish(const std::shared_ptr<HubState>& state, const DispatchStart& started,
                         const ConnectionResources& connection,
                         const std::optional<std::string>& conn_origin, DispatchInfo* info) {
    if (started.answer) return *started.answer;
    const Request& req = started.request;
    DispatchStart checked;
    const DispatchStart* verdict = &started;
    if (!started.token_checked) {
        if (auto refused = token_refusal(state, req, conn_origin, checked, info))
            return std::move(*refused);
        verdict = &checked;
    }
    // The store re-checks under its write lock (a slot claimed meanwhile by
    // another origin is left alone; a back-fill already done changes nothing).
    if (verdict->roster_write) apply_roster_write(state, verdict->decision, conn_origin);
    return route(state, req, find_action(req.action), connection, conn_origin);
}

Response dispatch(const std::shared_ptr<HubState>& state, std::string_view text,
                  const ConnectionResources& connection,
                  const std::optional<std::string>& conn_origin, DispatchInfo* info) {
    DispatchStart started = dispatch_start(state, text, connection, conn_origin, info);
    if (started.answer) return std::move(*started.answer);
    return dispatch_finish(state, started, connection, conn_origin, info);
}

std::string hub_info_hostname() {
    for (const char* name : {"COMPUTERNAME", "HOSTNAME"}) {
        if (const char* v = std::getenv(name); v && is_valid_utf8(v)) return v;
    }
    // A desktop session exports neither: the machine's own name.
    std::array<char, 256> buf{};
    if (::gethostname(buf.data(), buf.size() - 1) == 0 && buf[0] != '\0' &&
        is_valid_utf8(buf.data()))
        return buf.data();
    return "unknown";
}

Response handle_hub_info(const std::shared_ptr<HubState>& state, const Request& req,
                         const RequestCtx& ctx) {
    // One read of each store: every request of every page may ask this.
    struct ConfigPart {
        std::optional<std::string> row_id;
        std::string org_id;
        std::optional<std::string> display_name;
        std::string hub_id;
    };
    const ConfigPart cfg = state->config.read([](const HubConfig& c) {
        return ConfigPart{c.cloud.hub_row_id, c.cloud.organization_id, c.hub.display_name,
                          c.hub.hub_id};
    });
    const auto last_org = state->last_pair_org_id.get();
    std::optional<std::string> display_name;
    const auto cloud_hub_id = state->bindings.read([&](const BindingsStore& s) {
        auto id =
            derive_cloud_hub_id(ctx.conn_origin, cfg.row_id, cfg.org_id, s.entries(), last_org);
        if (id) {
            for (const auto& e : s.entries()) {
                if (e.hub_row_id == id) {
                    display_name = e.display_name;
                    break;
                }
            }
        }
        return id;
    });
    if (!display_name) display_name = cfg.display_name;
    // Written as text: every page may poll this, and its keys are fixed
    // (ascending, as a JSON object's would be written).
    std::string data =
        R"({"app":"trevolan-plenwarth","capabilities":["document_print","scale_serial",)"
        R"("dezizidado","dezizidado_play","dimensioning"],"cloud_hub_id":)";
    auto text_or_null = [&](const std::optional<std::string>& v) {
        if (v)
            write_json_text(data, *v);
        else
            data += "null";
    };
    text_or_null(cloud_hub_id);
    data += R"(,"display_name":)";
    text_or_null(display_name);
    data += R"(,"hostname":)";
    write_json_text(data, hub_info_hostname());
    data += R"(,"hub_local_id":)";
    write_json_text(data, cfg.hub_id);
    data += R"(,"platform":"linux","version":)";
    write_json_text(data, std::string(build_version()));
    data += '}';
    return Response::success_text(req.id, std::move(data));
}

}  // namespace plenwarth
