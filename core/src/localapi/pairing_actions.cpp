/*
 * Pairs a web page or local client with the station by checking the pairing code and handing out a
 * page token, either in one step or in two. In the two-step path, handle_pair_begin trades the
 * code for a proof stored under the origin, and handle_pair_complete takes that proof back under
 * the same origin, stores a binding and tries to activate it in the cloud. The attempt gate, the
 * proofs, the bindings and the configuration live in HubState, each reached through its own
 * accessor. derive_cloud_hub_id stands apart and computes its answer purely from its arguments.
 */
#include "localapi/pairing_actions.hpp"

#include <spdlog/spdlog.h>

#include <thread>

#include "base/crypto.hpp"
#include "base/url_parts.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"
#include "localapi/origin.hpp"
#include "localapi/params.hpp"
#include "logging/logging.hpp"
#include "state/binding_activation.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {
namespace {

constexpr std::string_view kNewPairingOnly =
    "这台 Hub 已改用新配对方式：请刷新网页，在页头 Plenwarth 面板或设备中心里重新配对。";
constexpr std::string_view kLockedOut = "配对尝试过于频繁，已锁定 5 分钟，请稍后再试";
// A station without a display has no tray icon: the answer names the other
// places the code is shown.
constexpr std::string_view kWrongCode =
    "配对码不正确，请查看托盘图标上的配对码（无窗口运行的 Hub：见其启动终端，或数据目录中 "
    "config.toml 的 [hub] pairing_code）";
// A page whose Origin is "null" or file:// shares it with every such page of
// every site: a pairing bound to it would be bound to nobody.
constexpr std::string_view kOpaqueOrigin =
    "网页来源 Origin 为 null 或 file://，不代表任何网站，无法配对：请通过 http(s) "
    "网址打开该网页后再配对";

}  // namespace

// The key is the origin text, or "local" for a client without one. handle_pair and
// handle_pair_begin use the same gate, so wrong codes sent by one origin to either action add up
// under one key. Ask this before checking a code, then report the result with exactly one of the
// two functions below.
bool pair_limiter_locked(HubState& state, std::string_view key) {
    return state.pair_gate.with([&](PairAttemptGate& g) { return g.is_locked(key); });
}
void pair_limiter_failure(HubState& state, std::string_view key) {
    state.pair_gate.with([&](PairAttemptGate& g) { g.record_failure(key); });
}
void pair_limiter_success(HubState& state, std::string_view key) {
    state.pair_gate.with([&](PairAttemptGate& g) { g.record_success(key); });
}

// Tells "not sent" from "sent but unusable". With either argument absent the result is monostate
// and the pairing goes on without coordinates. With both present, a url of "  " trims to nothing
// and gives InvalidCoords, which handle_pair_complete refuses. White space inside the key is
// refused too, while white space around it is trimmed away.
CoordsResult cloud_coords_from_params(const std::optional<std::string>& url,
                                      const std::optional<std::string>& key) {
    if (!url || !key) return std::monostate{};
    std::string_view u = trim(*url), k = trim(*key);
    if (u.empty() || k.empty()) return InvalidCoords{};
    if (contains_white_space(k)) return InvalidCoords{};
    auto checked = validate_supabase_url(u);
    if (!checked) return InvalidCoords{};
    return CloudCoords{std::move(*checked), std::string(k)};
}

void apply_cloud_coords(HubConfig& config, const CloudCoords& coords) {
    config.cloud.enabled = true;
    config.cloud.supabase_url = coords.supabase_url;
    config.cloud.supabase_anon_key = coords.supabase_anon_key;
}

// Works through three sources, most specific first: an Active binding of the asking origin, then
// the configured row as long as the bindings don't contradict it, then the one row that the Active
// bindings agree on. An empty text counts as absent throughout. Nothing is returned when no source
// settles on a row.
std::optional<std::string> derive_cloud_hub_id(const std::optional<std::string>& origin,
                                               const std::optional<std::string>& configured_row_id,
                                               std::string_view configured_org_id,
                                               const std::vector<BindingEntry>& entries,
                                               const std::optional<std::string>& last_pair_org) {
    // Also guards the dereferences below: an entry that passes holds a non-empty row id.
    auto active_with_row = [](const BindingEntry& e) {
        return e.state == BindingState::Active && e.hub_row_id && !e.hub_row_id->empty();
    };
    if (origin && !origin->empty()) {
        const BindingEntry* first = nullptr;
        for (const auto& e : entries) {
            if (!active_with_row(e) || e.origin != *origin) continue;
            // One origin may be bound to several organisations. The one paired last wins at once;
            // otherwise the first usable entry in store order is kept as the fallback.
            if (last_pair_org && !last_pair_org->empty() && e.org_id == *last_pair_org)
                return e.hub_row_id;
            if (!first) first = &e;
        }
        if (first) return first->hub_row_id;
    }
    if (configured_row_id && !configured_row_id->empty()) {
        // Three facts gathered in one pass: whether an Active entry holds the configured row,
        // whether an entry in any state holds it, and whether the configured organisation has an
        // Active entry with a row.
        bool active_has = false, any_has = false, org_has_active_row = false;
        for (const auto& e : entries) {
            if (e.hub_row_id == configured_row_id) {
                any_has = true;
                if (e.state == BindingState::Active) active_has = true;
            }
            if (active_with_row(e) && e.org_id == configured_org_id) org_has_active_row = true;
        }
        if (active_has) return configured_row_id;
        // A row that no binding knows is still reported unless its organisation already has an
        // Active row. Example: with row "r9" and organisation "o1" configured, one Active entry
        // for "o1" with row "r2" sets org_has_active_row, so "r9" is passed over and the step
        // below returns "r2". Were that entry for "o2", "r9" would be returned. A row known only
        // from entries that aren't Active is passed over as well.
        if (!any_has && (configured_org_id.empty() || entries.empty() || !org_has_active_row))
            return configured_row_id;
    }
    // Several Active entries may share one row and still give an answer: rows r1, r1 return r1,
    // while r1, r2 are ambiguous and return nothing.
    std::optional<std::string> only;
    for (const auto& e : entries) {
        if (!active_with_row(e)) continue;
        if (!only)
            only = e.hub_row_id;
        else if (*only != *e.hub_row_id)
            return std::nullopt;
    }
    return only;
}

Response handle_pair(const std::shared_ptr<HubState>& state, const Request& req,
                     const RequestCtx& ctx) {
    // A configuration with a nonzero format version sends web pages to the newer pairing. Clients
    // that send no Origin header pass this test and keep the one-step path.
    const auto format = state->config.read([](const HubConfig& c) { return c.format_version; });
    if (format != 0 && ctx.conn_origin)
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kNewPairingOnly));
    // The legacy token given to an opaque origin would work from every other
    // such page of every site: such a page pairs only once opened by its http(s)
    // address. A client without an Origin keeps the direct pairing.
    if (ctx.conn_origin && origin_is_opaque(*ctx.conn_origin))
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kOpaqueOrigin));
    // Taken exactly as sent; no trimming happens here before the code is compared.
    const std::string code = params::raw(req, "code");
    const std::string key = ctx.conn_origin ? *ctx.conn_origin : std::string("local");
    if (pair_limiter_locked(*state, key)) {
        // Being function-local statics, these log limits are shared by all keys, so many locked
        // origins together still produce a limited number of log lines. The refusal itself is sent
        // each time.
        static LogRate locked("配对被拒");
        if (locked.admit()) spdlog::warn("配对被拒：失败次数过多已锁定（D139 §10.2）");
        return Response::err(req.id, ErrorCode::InvalidCode, std::string(kLockedOut));
    }
    // The code check, the replacement of the token hash and the save run under one hold of the
    // write lock, so another pairing can't slip in between them. The attempt gate is entered while
    // that lock is held; a callback inside pair_gate must therefore never ask for the
    // configuration lock.
    return state->config.write([&](HubConfig& c) {
        if (!pairing_code_accepted(c.hub, code, state->clock->now())) {
            pair_limiter_failure(*state, key);
            static LogRate wrong("配对失败");
            if (wrong.admit()) spdlog::warn("配对失败：配对码不正确，已拒绝本次配对请求");
            return Response::err(req.id, ErrorCode::InvalidCode, std::string(kWrongCode));
        }
        pair_limiter_success(*state, key);
        const std::string token = generate_token();
        // The configuration keeps only the salted hash. The plain token exists in this call and in
        // its answer, so a client that loses it has to pair again. There is one such hash, so a
        // new pairing replaces the previous legacy token.
        c.hub.token_hash = hash_token(c.hub.token_salt, token);
        if (auto saved = c.save(); !saved) {
            spdlog::error("配对成功但保存失败: \"{}\"", saved.error());
            return Response::err(req.id, ErrorCode::Internal, "保存配对信息失败: " + saved.error());
        }
        spdlog::info("配对成功，已下发 token");
        return Response::success(req.id, {{"token", token}});
    });
}

Response handle_pair_begin(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx& ctx) {
    // Unlike handle_pair, a client without an Origin header can take part here by naming its
    // origin in the parameters. One that names none is refused, since the proof needs an origin to
    // be bound to.
    auto eff = effective_origin(ctx.conn_origin, params::opt_trimmed(req, "origin"));
    if (std::holds_alternative<std::monostate>(eff))
        return Response::err(req.id, ErrorCode::BadRequest,
                             "缺少 origin：在场凭据必须绑定来源 origin（D139 §5）");
    if (std::holds_alternative<OriginMismatch>(eff))
        return Response::err(req.id, ErrorCode::BadRequest, "origin 与连接 Origin 不一致");
    const std::string origin = std::get<std::string>(eff);
    // Tested on the settled origin, so a claimed "null" or "file:" is refused just like one from
    // the connection.
    if (origin_is_opaque(origin))
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kOpaqueOrigin));
    if (pair_limiter_locked(*state, origin)) {
        static LogRate locked("pair_begin 被拒");
        if (locked.admit()) spdlog::warn("pair_begin 被拒：失败次数过多已锁定（D139 §10.2）");
        return Response::err(req.id, ErrorCode::InvalidCode, std::string(kLockedOut));
    }
    const std::string code = params::raw(req, "code");
    // Works on a copy of the section, so the configuration lock is already released when the
    // attempt gate is entered below.
    const HubSection hub = state->config.read([](const HubConfig& c) { return c.hub; });
    if (!pairing_code_accepted(hub, code, state->clock->now())) {
        pair_limiter_failure(*state, origin);
        static LogRate wrong("pair_begin 失败");
        if (wrong.admit()) spdlog::warn("pair_begin 失败：配对码不正确，已拒绝");
        return Response::err(req.id, ErrorCode::InvalidCode, std::string(kWrongCode));
    }
    pair_limiter_success(*state, origin);
    // The proof is stored under this exact origin text, and handle_pair_complete must settle on
    // the same text to redeem it.
    const std::string proof =
        state->presence_proofs.with([&](PresenceProofStore& s) { return s.issue(origin); });
    spdlog::info("pair_begin 成功：已签发在场凭据（origin={}）", log_field(origin));
    return Response::success(req.id, {{"proof", proof}});
}

// Runs in a fixed order: origin, proof, field checks, roster entry, cloud coordinates, activation.
// Nothing is stored until all the fields have passed. Once the entry is stored, a failed
// activation no longer fails the request; the page gets its token along with a pending mark.
Response handle_pair_complete(const std::shared_ptr<HubState>& state, const Request& req,
                              const RequestCtx& ctx) {
    auto eff = effective_origin(ctx.conn_origin, params::opt_trimmed(req, "origin"));
    if (std::holds_alternative<std::monostate>(eff))
        return Response::err(req.id, ErrorCode::BadRequest, "缺少 origin（D139 §5 丙段）");
    if (std::holds_alternative<OriginMismatch>(eff))
        return Response::err(req.id, ErrorCode::BadRequest,
                             "origin 与连接 Origin 不一致（D139 §5 丙段校验）");
    const std::string origin = std::get<std::string>(eff);
    if (origin_is_opaque(origin))
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kOpaqueOrigin));
    const std::string proof = params::trimmed(req, "proof");
    if (proof.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "缺少 proof（在场凭据）");
    // The one-time proof is redeemed before the remaining fields are looked at. A request refused
    // further down has thus already used it, and the page must begin again with the pairing code.
    if (!state->presence_proofs.with(
            [&](PresenceProofStore& s) { return s.consume(origin, proof); }))
        return Response::err(req.id, ErrorCode::InvalidToken,
                             "在场凭据无效或已过期，请重新输入配对码");

    const std::string org_id = params::trimmed(req, "org_id");
    const std::string hub_row_id = params::trimmed(req, "hub_row_id");
    const std::string device_token = params::trimmed(req, "device_token");
    if (org_id.empty() || hub_row_id.empty() || device_token.empty())
        return Response::err(req.id, ErrorCode::BadRequest,
                             "org_id / hub_row_id / device_token 必填（乙段签发结果，D139 §5）");
    const std::string brand = params::trimmed(req, "brand");
    const std::string org_name = params::trimmed(req, "org_name");
    auto api_base = validate_diag_api_base(params::trimmed(req, "api_base"));
    if (!api_base)
        return Response::err(req.id, ErrorCode::BadRequest,
                             "api_base 未通过校验（须为四品牌域名且 https，localhost 除外）");
    if (!diag_api_base_brand_ok(
            brand.empty() ? std::nullopt : std::optional<std::string_view>(brand), *api_base))
        return Response::err(req.id, ErrorCode::BadRequest,
                             "api_base 与绑定品牌不一致，未落册（D139 §4.5 按条目校验）");
    // opt_raw keeps an empty string as present, so a page sending empty coordinates is refused as
    // invalid; only leaving a field out means "no coordinates".
    auto coords = cloud_coords_from_params(params::opt_raw(req, "supabase_url"),
                                           params::opt_raw(req, "supabase_anon_key"));
    if (std::holds_alternative<InvalidCoords>(coords))
        return Response::err(req.id, ErrorCode::BadRequest,
                             "supabase_url 未通过校验（须为 https，localhost 除外），未落册");

    const BindingKind kind = parse_binding_kind(params::trimmed(req, "kind"));
    // The device token itself isn't stored. This hash goes into the entry and also serves as the
    // proof in the activate call below, so both must come from the same value.
    const std::string device_proof = sha256_hex(device_token);
    const std::string salt =
        state->config.read([](const HubConfig& c) { return c.hub.token_salt; });
    const std::string token = generate_token();

    BindingEntry entry =
        BindingEntry::new_pending(origin, brand, org_id, org_name, hub_row_id, kind, *state->clock);
    // The page token is hashed with the same salt as the legacy token, but its hash belongs to
    // this entry, so pairing one page doesn't replace the token of another binding.
    entry.local_token_hash = hash_token(salt, token);
    entry.device_token_hash = device_proof;
    entry.api_base = *api_base;
    entry.warehouse_name = params::opt_trimmed(req, "warehouse_name");

    // Use the entry that upsert returns from here on, not the one built above: its state may
    // differ from pending when the same row was already Active.
    auto stored =
        state->bindings.write([&](BindingsStore& s) { return s.upsert(std::move(entry)); });
    if (!stored) {
        spdlog::error("pair_complete 落册失败: {}", stored.error());
        return Response::err(req.id, ErrorCode::Internal, "绑定落册失败: " + stored.error());
    }
    state->last_pair_org_id.set(stored->org_id);
    spdlog::info("pair_complete 落册：origin={} hub_row_id={}（state={}）", log_field(origin),
                 log_field(hub_row_id), debug_name(stored->state));
    ChainCtx chain = ChainCtx::fresh();
    chain.org = stored->org_id;
    chain.hub = hub_row_id;
    chain_log(
        "pair_save", chain, std::nullopt, "ok", std::nullopt,
        fmt::format("绑定落册完成（state={}，同行再签发不回退 Active 口径见 bindings upsert）",
                    debug_name(stored->state)));

    // The coordinates must be saved before activation, because the anon key for that call is read
    // back from the configuration. If the save fails the request ends here, with the roster entry
    // already stored.
    if (auto* c = std::get_if<CloudCoords>(&coords)) {
        auto saved = state->config.write([&](HubConfig& cfg) {
            apply_cloud_coords(cfg, *c);
            return cfg.save();
        });
        if (!saved)
            return Response::err(req.id, ErrorCode::Internal, "保存云配置失败: " + saved.error());
        spdlog::info("pair_complete 云坐标已落盘（activate 前）");
    }

    // Read from the configuration rather than from coords, so a request that brought no
    // coordinates uses the key saved earlier.
    const std::string anon_key =
        state->config.read([](const HubConfig& c) { return c.cloud.supabase_anon_key; });
    // Started before the first attempt, so the logged duration includes the one-second pause and
    // the retry.
    const ChainTimer timer = ChainTimer::start(state->clock);
    const MachineAuth auth{anon_key, hub_row_id, device_proof};
    Status result = post_device_action(*api_base, auth, "activate");
    if (!result) {
        // One retry after a short pause, made on the calling thread: the page's answer is held
        // back for that second as well as for both calls.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        spdlog::info("pair_complete activate 短退避后重试（第 2 次）");
        result = post_device_action(*api_base, auth, "activate");
    }
    // The local entry is made active only after the cloud has accepted the activation; until then
    // it stays as upsert left it.
    if (result) {
        (void)activate_binding(state, hub_row_id);
        spdlog::info("pair_complete 转正：hub_row_id={} 已 active", hub_row_id);
        chain_log("activate", chain, timer.elapsed_ms(), "ok", std::nullopt,
                  "pair_complete 内联 activate 转正成功");
    } else {
        spdlog::warn("pair_complete activate 未成（保持 pending 待重试）: {}", result.error());
        chain_log("activate", chain, timer.elapsed_ms(), "fail", "activate_failed",
                  "pair_complete 内联 activate 两次未成（保持 pending，同步轮第②步重试）: " +
                      result.error());
    }
    // Notified after success and failure alike, since the roster has changed in both cases.
    state->roster_wake.notify();
    nlohmann::json data{{"token", token}, {"hub_row_id", hub_row_id}};
    // The key is present only when activation failed. Its absence means the binding was activated.
    if (!result) data["activate_pending"] = true;
    return Response::success(req.id, std::move(data));
}

}  // namespace plenwarth
