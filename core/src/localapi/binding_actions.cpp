/*
 * Answers the local API's requests to bind the cloud, to list, rename and activate bindings, and
 * to register a printer. Handlers that take parameters check them before changing anything and
 * answer BadRequest on the first one that fails. Rename and activate work on a copy of the entry
 * from own_entry, call the cloud outside the stores' callbacks, and change local state only after
 * the cloud has accepted. Cloud bind and register need no cloud call, so they change the
 * configuration and save it within one write callback.
 */
#include "localapi/binding_actions.hpp"

#include <spdlog/spdlog.h>

#include "base/time.hpp"
#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"
#include "config/printers.hpp"
#include "localapi/params.hpp"
#include "logging/logging.hpp"
#include "state/binding_activation.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {
namespace {

constexpr std::string_view kNewPairingOnly =
    "这台 Hub 已改用新配对方式：请刷新网页，在页头 Plenwarth 面板或设备中心里重新配对。";

// An unset value becomes JSON null, so the key is still present in the view.
nlohmann::json opt(const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// The binding key: "hub_row_id" when that key is present at all, else "binding_key".
std::string binding_key_param(const Request& req) {
    // Presence decides, not content: an empty "hub_row_id" sent along with a filled "binding_key"
    // gives an empty key, which the callers refuse.
    return params::has(req, "hub_row_id") ? params::trimmed(req, "hub_row_id")
                                          : params::trimmed(req, "binding_key");
}

// The entry for `key` as this page may see it: a page acts only on bindings of
// the origin its token was checked against.
std::optional<BindingEntry> own_entry(HubState& state, const std::string& key,
                                      const RequestCtx& ctx) {
    // Returns a copy, because the pointer into the store is only good inside the callback and the
    // callers go on to make a cloud call.
    return state.bindings.read([&](const BindingsStore& s) -> std::optional<BindingEntry> {
        const BindingEntry* e = s.find_by_key(key);
        // An unknown key, a request without an origin and a binding of another origin all give
        // nullopt. The callers answer them alike with DeviceNotFound, so a page cannot tell that
        // another origin's binding exists.
        if (!e || !ctx.conn_origin || e->origin != *ctx.conn_origin) return std::nullopt;
        return *e;
    });
}

}  // namespace

// Leaves out device_token_hash, which rename and activate use as the credential for the cloud;
// keep it out when adding fields.
nlohmann::json binding_view(const BindingEntry& e) {
    nlohmann::json v = nlohmann::json::object();
    v["binding_key"] = e.key();
    v["hub_row_id"] = opt(e.hub_row_id);
    v["origin"] = e.origin;
    v["brand"] = e.brand;
    v["org_id"] = e.org_id;
    v["org_name"] = e.org_name;
    v["api_base"] = e.api_base;
    v["kind"] = std::string(to_string(e.kind));
    v["state"] = std::string(to_string(e.state));
    v["bound_at"] = format_rfc3339_offset(e.bound_at);
    v["last_seen_at"] = e.last_seen_at ? nlohmann::json(format_rfc3339_offset(*e.last_seen_at))
                                       : nlohmann::json(nullptr);
    // Shows only whether a note is set, as one fixed code; the note's own content does not go to
    // the page.
    v["cloud_missing_note"] = e.cloud_missing_note ? nlohmann::json("cloud_missing_pending_cleanup")
                                                   : nlohmann::json(nullptr);
    return v;
}

// Stores the cloud connection sent by a page. An api_base that fails its checks does not fail the
// bind: the rest is saved and the answer carries diag_api_base_rejected.
Response handle_cloud_bind(const std::shared_ptr<HubState>& state, const Request& req,
                           const RequestCtx& ctx) {
    const auto format = state->config.read([](const HubConfig& c) { return c.format_version; });
    // Refuses only when both hold: a non-zero configuration format and a request with an origin.
    // Format 0, or a request without an origin, goes on to the old way of binding.
    if (format != 0 && ctx.conn_origin)
        return Response::err(req.id, ErrorCode::BadRequest, std::string(kNewPairingOnly));
    const std::string url = params::trimmed(req, "supabase_url");
    const std::string key = params::trimmed(req, "supabase_anon_key");
    const std::string org = params::trimmed(req, "organization_id");
    if (url.empty() || key.empty() || org.empty())
        return Response::err(req.id, ErrorCode::BadRequest,
                             "supabase_url / supabase_anon_key / organization_id 必填");
    const auto warehouse_id = params::opt_trimmed(req, "warehouse_id");
    const auto api_base_in = params::opt_trimmed(req, "api_base");
    const auto brand = params::opt_trimmed(req, "brand");
    std::optional<std::string> kept_base;
    bool rejected = false;
    if (api_base_in) {
        auto base = validate_diag_api_base(*api_base_in);
        if (!base) {
            diag_log(
                "cloud_bind 下发的 api_base 未通过校验，未落盘（host 须为四品牌 "
                "trevolan/slatewing/fennistock/zorvella "
                "域名且 https，localhost 除外）");
            rejected = true;
        } else {
            const auto hub_brand =
                state->config.read([](const HubConfig& c) { return c.hub.brand; });
            // A brand sent with this request comes before the stored one, since it replaces that
            // one below. With neither, the check gets nullopt.
            const auto& check = brand ? brand : hub_brand;
            if (!diag_api_base_brand_ok(
                    check ? std::optional<std::string_view>(*check) : std::nullopt, *base)) {
                diag_log(fmt::format(
                    "cloud_bind 下发的 api_base 与本 Hub 品牌不一致，未落盘（防跨品牌错位）: {}",
                    *base));
                rejected = true;
            } else {
                // Keeps what the validator returned, not the text as it was sent.
                kept_base = std::move(base);
            }
        }
    }
    const std::string org_name = params::trimmed(req, "org_name");
    const std::string warehouse_name = params::trimmed(req, "warehouse_name");
    return state->config.write([&](HubConfig& c) {
        // Must be worked out before organization_id is overwritten below. A first bind, from an
        // empty id to "A", is no change; "A" to "B" is one; "A" to "A" is not.
        const bool org_changed = !c.cloud.organization_id.empty() && c.cloud.organization_id != org;
        c.cloud.enabled = true;
        // Strips every trailing slash, so two at the end both go. The view points into url, which
        // outlives this callback, and is copied into the configuration on the next line.
        std::string_view u = url;
        while (!u.empty() && u.back() == '/') u.remove_suffix(1);
        c.cloud.supabase_url = std::string(u);
        c.cloud.supabase_anon_key = key;
        c.cloud.organization_id = org;
        // Assigned even when absent, so a bind without a warehouse clears the earlier one. The
        // names below are replaced only when a non-empty one is sent.
        c.cloud.warehouse_id = warehouse_id;
        if (!org_name.empty()) c.cloud.org_name = org_name;
        if (!warehouse_name.empty()) c.cloud.warehouse_name = warehouse_name;
        // A missing or rejected api_base leaves the stored one as it was; the same goes for a
        // missing brand.
        if (kept_base) c.cloud.api_base = kept_base;
        if (brand) c.hub.brand = brand;
        // The row id was given under the previous organization and would not fit the new one.
        // Binding the same organization again keeps it.
        if (org_changed) c.cloud.hub_row_id.reset();
        if (auto saved = c.save(); !saved)
            return Response::err(req.id, ErrorCode::Internal, "保存云配置失败: " + saved.error());
        nlohmann::json data{{"enabled", true}};
        if (rejected) data["diag_api_base_rejected"] = true;
        return Response::success(req.id, std::move(data));
    });
}

Response handle_bindings_list(const std::shared_ptr<HubState>& state, const Request& req,
                              const RequestCtx&) {
    // Builds the JSON inside the callback, so no reference to an entry leaves the store.
    auto views = state->bindings.read([](const BindingsStore& s) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& e : s.entries()) list.push_back(binding_view(e));
        return list;
    });
    return Response::success(req.id, {{"bindings", std::move(views)}});
}

// Renames the hub in the cloud first, then copies the name from the cloud's reply into the binding
// and, if this binding is the configured cloud row, into the configuration. If the cloud call
// fails, nothing local has changed.
Response handle_binding_rename(const std::shared_ptr<HubState>& state, const Request& req,
                               const RequestCtx& ctx) {
    const std::string key = binding_key_param(req);
    if (key.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "hub_row_id（或 binding_key）必填");
    // Fetches the raw member because absent and null differ here: absent is an error, while null
    // asks for the name to be cleared.
    const nlohmann::json* name_param = params::member(req, "display_name");
    if (!name_param)
        return Response::err(req.id, ErrorCode::BadRequest,
                             "display_name 必填（传 null 表示清空显示名、回落机器名）");
    // Stays empty for null, which is how the request to clear the name is passed to the cloud
    // call.
    std::optional<std::string> requested;
    if (name_param->is_string())
        requested = name_param->get<std::string>();
    else if (!name_param->is_null())
        return Response::err(req.id, ErrorCode::BadRequest, "display_name 须为字符串或 null");
    auto entry = own_entry(*state, key, ctx);
    if (!entry) return Response::err(req.id, ErrorCode::DeviceNotFound, "绑定条目不存在");
    // Both values go into MachineAuth below and are dereferenced there without another check.
    if (!entry->hub_row_id || !entry->device_token_hash)
        return Response::err(req.id, ErrorCode::BadRequest,
                             "该条目尚未落册完成（无云端行/凭证），不能改名");
    if (entry->api_base.empty())
        return Response::err(req.id, ErrorCode::BadRequest,
                             "该条目缺 api_base，无法调云端改名服务");
    // Copied out first, so the configuration is not held during the cloud call.
    const std::string anon =
        state->config.read([](const HubConfig& c) { return c.cloud.supabase_anon_key; });
    auto reply = rename_hub_display_name(
        entry->api_base, MachineAuth{anon, *entry->hub_row_id, *entry->device_token_hash},
        requested);
    if (!reply) return Response::err(req.id, ErrorCode::Internal, reply.error());
    // The name kept locally is the one the cloud replied with, not the one requested, so both
    // sides agree if the cloud altered it. A null in the reply clears the local name.
    std::optional<std::string> new_name;
    if (reply->is_object()) {
        auto it = reply->find("display_name");
        if (it != reply->end() && it->is_string()) new_name = it->get<std::string>();
    }
    state->bindings.write([&](BindingsStore& s) {
        (void)s.update_name_snapshots(
            entry->key(), std::nullopt,
            new_name ? DisplayNameUpdate::set(*new_name) : DisplayNameUpdate::clear());
    });
    const bool is_cloud_row = state->config.read([&](const HubConfig& c) {
        // The first test keeps an unset row id in the configuration from taking part in the
        // comparison.
        return c.cloud.hub_row_id && c.cloud.hub_row_id == entry->hub_row_id;
    });
    if (is_cloud_row) {
        state->config.write([&](HubConfig& c) {
            // An unchanged name causes no save.
            if (c.hub.display_name != new_name) {
                c.hub.display_name = new_name;
                (void)c.save();
            }
        });
    }
    return Response::success(req.id, *reply);
}

// Activates in the cloud first and locally only after that succeeded, so a failed call leaves the
// binding in its present state and the page can try again.
Response handle_binding_activate(const std::shared_ptr<HubState>& state, const Request& req,
                                 const RequestCtx& ctx) {
    const std::string key = binding_key_param(req);
    if (key.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "hub_row_id（或 binding_key）必填");
    auto entry = own_entry(*state, key, ctx);
    if (!entry) return Response::err(req.id, ErrorCode::DeviceNotFound, "绑定条目不存在");
    // A repeated request ends here without a cloud call; "already" tells the page that nothing had
    // to be done.
    if (entry->state == BindingState::Active)
        return Response::success(req.id, {{"active", true}, {"already", true}});
    if (!entry->hub_row_id || !entry->device_token_hash)
        return Response::err(req.id, ErrorCode::BadRequest, "条目缺云端行 id 或设备凭证，无法转正");
    const std::string anon =
        state->config.read([](const HubConfig& c) { return c.cloud.supabase_anon_key; });
    auto result = post_device_action(
        entry->api_base, MachineAuth{anon, *entry->hub_row_id, *entry->device_token_hash},
        "activate");
    // A failed cloud call is answered as a success with active false and activate_pending true, so
    // the page can tell "not yet" from a request that was refused.
    if (!result)
        return Response::success(
            req.id, {{"active", false}, {"activate_pending", true}, {"error", result.error()}});
    (void)activate_binding(state, *entry->hub_row_id);
    return Response::success(req.id, {{"active", true}});
}

// Adds a printer, or replaces the entry with the same device_id, carrying over only some of the
// old settings.
Response handle_register(const std::shared_ptr<HubState>& state, const Request& req,
                         const RequestCtx&) {
    const std::string device_id = params::raw(req, "device_id");
    const std::string name = params::raw(req, "name");
    const nlohmann::json* def = params::member(req, "is_default");
    // Only a JSON true counts; 1 or the text "true" is taken as false.
    const bool is_default = def && def->is_boolean() && def->get<bool>();
    if (device_id.empty() || name.empty())
        return Response::err(req.id, ErrorCode::BadRequest, "device_id 和 name 必填");
    // The same forms as the desktop's registration, "cups:" (what discovery
    // gives for a spooler queue) included.
    auto parts = split_device_id(device_id);
    if (!parts) return Response::err(req.id, ErrorCode::BadRequest, parts.error());
    const nlohmann::json* kind_param = params::member(req, "kind");
    // A kind sent as a string is taken as it is; otherwise it is guessed from the printer's name.
    const std::string kind = kind_param && kind_param->is_string() ? kind_param->get<std::string>()
                                                                   : guess_printer_kind(name);
    // The callback moves out of parts, so it must run no more than once.
    return state->config.write([&](HubConfig& c) {
        PrinterEntry e;
        e.device_id = device_id;
        e.name = name;
        e.connection = std::move(parts->connection);
        e.address = std::move(parts->address);
        e.kind = kind;
        e.model.reset();
        // The old entry is read before upsert_printer, which may replace what this pointer refers
        // to. Its paper setting survives a new registration; the model does not.
        if (const PrinterEntry* old = c.find_printer(device_id)) {
            e.paper = old->paper;
            // A kind that changes drops the other kind's default, as set_printer_kind does.
            if (old->kind == kind) e.is_default_document = old->is_default_document;
        }
        // The flag of the printer's kind, as "printer.set_default" sets it.
        if (kind == "document")
            e.is_default_document = is_default;
        else
            e.is_default = is_default;
        // The entry is complete by now; nothing may use the old pointer after this call.
        c.upsert_printer(std::move(e));
        if (auto saved = c.save(); !saved)
            return Response::err(req.id, ErrorCode::Internal, "保存失败: " + saved.error());
        return Response::success(req.id, {{"ok", true}});
    });
}

}  // namespace plenwarth
