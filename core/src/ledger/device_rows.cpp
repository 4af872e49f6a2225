/*
 * Turns the hub's device rows into lookup views, builds row bodies from the local configuration,
 * and recovers a device mapping when asked. Rows pass through one filter that drops entries
 * without a textual id and name; the indexes then supply the stored config on which a new body can
 * be built, so members this code does not set are carried over. The fingerprints reduce the
 * configured lists to one number each for cheap comparison. The functions that talk to the data
 * service go through an SbClient and report a failed device request in the log.
 */
#include "ledger/device_rows.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "base/json_access.hpp"
#include "base/siphash.hpp"
#include "cloud/cloud_timing.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

constexpr std::string_view kHubTable = "plenwarths";
constexpr std::string_view kDeviceTable = "devices";

// Accepts ASCII letters, digits, '-', '.' and '_'; "Dock-1" passes, while "Dock 1" and an empty
// name do not. fallback_mapping looks the hub up by name only when this holds.
bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Calls `fn(row, id, name)` for every object row whose id and name are text.
template <class F>
void each_named_row(const json& rows, F&& fn) {
    if (!rows.is_array()) return;
    for (const auto& row : rows) {
        if (!row.is_object()) continue;
        const auto* id = json_access::text_ref(row, "id");
        const auto* name = json_access::text_ref(row, "name");
        if (id && name) fn(row, *id, *name);
    }
}

// A missing config becomes an empty object, but a stored value of another type is passed on as it
// is; the body builders check for an object before they build on it.
json config_of(const json& row) {
    auto it = row.find("config");
    return it == row.end() ? json::object() : *it;
}

// JSON has no NaN or infinity, hence the null. Widening keeps the float's exact value, so 4.1f is
// written as about 4.0999999 and not as 4.1.
json widened(float v) { return std::isfinite(v) ? json(static_cast<double>(v)) : json(nullptr); }

// The type must match exactly, so an untyped row, held with an empty type, is never selected as
// stale, although printer_row_index does treat it as a printer.
std::vector<std::pair<std::string, std::string>> stale_of(const std::vector<CleanupRow>& rows,
                                                          std::string_view type,
                                                          const std::set<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rows)
        if (r.device_type == type && !names.contains(r.name)) out.emplace_back(r.id, r.name);
    return out;
}

// Sorts references and copies no entries, so the list must outlive the result. Entries with equal
// device ids keep their list order, which means that swapping two such entries can change a
// fingerprint.
template <class T>
std::vector<std::reference_wrapper<const T>> by_device_id(const std::vector<T>& list) {
    std::vector<std::reference_wrapper<const T>> refs(list.begin(), list.end());
    // std::string compares as unsigned bytes, a prefix first.
    std::stable_sort(refs.begin(), refs.end(),
                     [](const T& a, const T& b) { return a.device_id < b.device_id; });
    return refs;
}

json base_row(const RowOwner& owner, std::string_view type, std::string_view name,
              const Clock& clock) {
    json body = json::object();
    body["organization_id"] = owner.organization_id;
    body["hub_id"] = owner.hub_row_id;
    body["device_type"] = type;
    body["name"] = name;
    body["status"] = "unknown";
    body["last_seen_at"] = now_iso(clock);
    // Without a warehouse the key is left out altogether, not sent as null.
    if (owner.warehouse_id) body["warehouse_id"] = *owner.warehouse_id;
    return body;
}

}  // namespace

std::string device_rows_query(std::string_view hub_row_id) {
    return RestQuery()
        .eq("hub_id", hub_row_id)
        .select("id,name,warehouse_id,config,device_type")
        .str();
}

std::map<std::string, PrinterRow> printer_row_index(const json& rows) {
    std::map<std::string, PrinterRow> out;
    each_named_row(rows, [&](const json& row, const std::string& id, const std::string& name) {
        auto type = row.find("device_type");
        const bool printer =
            type == row.end() || !type->is_string() || *type == "" || *type == "printer";
        if (!printer) return;
        PrinterRow r{id, std::nullopt, config_of(row)};
        if (const auto* w = json_access::text_ref(row, "warehouse_id")) r.warehouse_id = *w;
        out.insert_or_assign(name, std::move(r));
    });
    return out;
}

std::map<std::string, ScaleRow> scale_row_index(const json& rows) {
    std::map<std::string, ScaleRow> out;
    each_named_row(rows, [&](const json& row, const std::string& id, const std::string& name) {
        const auto* type = json_access::text_ref(row, "device_type");
        if (type && *type == "scale") out.insert_or_assign(name, ScaleRow{id, config_of(row)});
    });
    return out;
}

// Unlike the indexes, this keeps rows that share a name, so each duplicate can be selected as
// stale by its own id.
std::vector<CleanupRow> cleanup_rows(const json& rows) {
    std::vector<CleanupRow> out;
    each_named_row(rows, [&](const json& row, const std::string& id, const std::string& name) {
        const auto* type = json_access::text_ref(row, "device_type");
        out.push_back({id, name, type ? *type : std::string()});
    });
    return out;
}

std::vector<std::pair<std::string, std::string>> stale_cloud_devices(
    const std::vector<CleanupRow>& rows, const std::set<std::string>& printer_names) {
    return stale_of(rows, "printer", printer_names);
}

std::vector<std::pair<std::string, std::string>> stale_cloud_scales(
    const std::vector<CleanupRow>& rows, const std::set<std::string>& scale_names) {
    return stale_of(rows, "scale", scale_names);
}

json scale_cloud_config(const json& existing, const ScaleEntry& scale) {
    json out = existing.is_object() && !existing.empty() ? existing : json::object();
    out["family"] = scale.family;
    out["protocol"] = scale.protocol;
    out["port"] = scale.port;
    out["is_default"] = scale.is_default;
    // The nulls are written out because the object may start from a stored config: a scale changed
    // from a serial family to "hid" would otherwise keep its old baud rate and framing.
    const bool hid = scale.family == "hid";
    out["baud"] = hid ? json(nullptr) : json(scale.baud);
    out["data_bits"] = hid ? json(nullptr) : json(scale.data_bits);
    out["parity"] = hid ? json(nullptr) : json(scale.parity);
    out["stop_bits"] = hid ? json(nullptr) : json(scale.stop_bits);
    return out;
}

json paper_json(const PaperSize& paper) {
    return json{
        {"w_in", widened(paper.w_in)}, {"h_in", widened(paper.h_in)}, {"source", paper.source}};
}

json printer_row_body(const RowOwner& owner, const PrinterEntry& printer,
                      const json& existing_config, const Clock& clock) {
    json body = base_row(owner, "printer", printer.name, clock);
    body["model"] = printer.model ? json(*printer.model) : json(nullptr);
    body["connection"] = printer.connection;
    body["address"] = printer.address;
    body["printer_kind"] = printer.kind;
    json config =
        existing_config.is_object() && !existing_config.empty() ? existing_config : json::object();
    // The config may be a copy of the stored one, so a paper size removed locally has to be erased
    // here or the old one would be written back.
    if (printer.paper)
        config["paper"] = paper_json(*printer.paper);
    else
        config.erase("paper");
    body["config"] = std::move(config);
    return body;
}

json scale_row_body(const RowOwner& owner, const ScaleEntry& scale, const json& existing_config,
                    const Clock& clock) {
    json body = base_row(owner, "scale", scale.name, clock);
    // Every family other than exactly "hid" is reported as serial.
    body["connection"] = scale.family == "hid" ? "usb" : "serial";
    body["address"] = scale.port;
    body["config"] = scale_cloud_config(existing_config, scale);
    return body;
}

// The entries are sorted first, so the order of the configured list does not matter when device
// ids are distinct. The order of the fields does: adding or moving one changes the value for an
// unchanged list.
std::uint64_t printers_fingerprint(const std::vector<PrinterEntry>& printers) {
    SipHash13 h;
    for (const PrinterEntry& p : by_device_id(printers)) {
        h.text(p.device_id).text(p.name).text(p.kind).text(p.connection).text(p.address);
        // The 1 or 0 marks whether a model follows, so an absent model and an empty one feed
        // different input to the hash.
        h.u64(p.model ? 1 : 0);
        if (p.model) h.text(*p.model);
        if (p.paper)
            h.u32(std::bit_cast<std::uint32_t>(p.paper->w_in))
                .u32(std::bit_cast<std::uint32_t>(p.paper->h_in));
        else
            h.u32(0);
    }
    return h.finish();
}

// Unlike for printers, is_default counts here, because scale_cloud_config writes it to the row.
std::uint64_t scales_fingerprint(const std::vector<ScaleEntry>& scales) {
    SipHash13 h;
    for (const ScaleEntry& s : by_device_id(scales)) {
        h.text(s.device_id).text(s.name).text(s.family).text(s.protocol).text(s.port);
        h.u32(s.baud).u8(s.data_bits).text(s.parity).u8(s.stop_bits).u8(s.is_default ? 1 : 0);
    }
    return h.finish();
}

// One PATCH filtered by hub_id covers all devices of the hub, whatever their number. An empty id
// returns before any request, since the filter would then name no hub.
void refresh_devices_seen(const SbClient& client, std::string_view hub_row_id, const Clock& clock) {
    if (hub_row_id.empty()) return;
    auto r = client.patch(kDeviceTable, RestQuery().eq("hub_id", hub_row_id).str(),
                          json{{"last_seen_at", now_iso(clock)}});
    if (!r) spdlog::warn("刷新 devices last_seen_at 失败: {}", r.error());
}

std::expected<Fallback, std::string> fallback_mapping(const CloudCfg& cfg, SbClientCache* clients) {
    auto client = clients ? clients->get(cfg.supabase_url, cfg.anon_key, cfg.organization_id)
                          : SbClient::make(cfg.supabase_url, cfg.anon_key, cfg.organization_id);
    if (!client) return std::unexpected(client.error());
    // From here an empty hub_row_id stands for "unknown". The client has moved into the result, so
    // the requests below go through out.client.
    Fallback out{std::move(*client), cfg.hub_row_id.value_or(""), {}};
    if (out.hub_row_id.empty() && plain_name(cfg.display_name)) {
        auto rows = out.client.get(kHubTable, RestQuery()
                                                  .eq("organization_id", cfg.organization_id)
                                                  .eq("name", cfg.display_name)
                                                  .select("id")
                                                  .str());
        // A failed lookup, an empty answer or an id that is not text leaves hub_row_id empty and
        // ends in the warning below, not in an error. The first row is used when several match.
        if (rows && rows->is_array() && !rows->empty() && (*rows)[0].is_object()) {
            const auto& id = (*rows)[0].value("id", json());
            if (id.is_string()) out.hub_row_id = id.get<std::string>();
        }
    }
    if (out.hub_row_id.empty()) {
        spdlog::warn("兜底恢复：Hub 云端行未知，mapping 为空，等同步恢复");
        return out;
    }
    auto rows = out.client.get(kDeviceTable,
                               RestQuery().eq("hub_id", out.hub_row_id).select("id,name").str());
    // The caller still gets the client and the hub row id, with an empty mapping, so a failed read
    // is not an error of this function.
    if (!rows) {
        spdlog::warn("兜底恢复：读取已有设备行失败: {}", rows.error());
        return out;
    }
    if (rows->is_array()) {
        // The printers form the outer loop, so the mapping follows the configured order and a
        // printer without a cloud row is simply absent from it.
        for (const auto& printer : cfg.printers) {
            for (const auto& row : *rows) {
                if (!row.is_object()) continue;
                const auto name = row.find("name");
                if (name == row.end() || !name->is_string() || *name != printer.name) continue;
                const auto id = row.find("id");
                if (id != row.end() && id->is_string())
                    out.mapping.emplace_back(id->get<std::string>(), printer.name);
                // The search ends at the first row bearing the name, so a configured printer adds
                // at most one pair.
                break;
            }
        }
    }
    spdlog::info("兜底恢复：台账同步降级中，已恢复 {} 台打印机的云端映射", out.mapping.size());
    return out;
}

}  // namespace plenwarth::cloud
