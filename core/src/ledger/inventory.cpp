#include "ledger/inventory.hpp"

#include <spdlog/spdlog.h>

#include "cloud/cloud_timing.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

constexpr std::string_view kHubTable = "plenwarths";
constexpr std::string_view kDeviceTable = "devices";

bool plain_name(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string not_active_text(std::string_view state) {
    return fmt::format(
        "云端 Hub 行状态为 {}（非 active），本轮台账同步跳过，不清槽、不重建，等对账收敛或状态恢复",
        state.empty() ? std::string_view("未知（binding_state 缺失）") : state);
}

constexpr std::string_view kRosterMissing =
    "名册条目的云端行不存在（已被删/吊销），本轮台账同步跳过，等对账收敛（段 2 "
    "建行支拆分：名册路径绝不建行）";
constexpr std::string_view kRosterRevoked =
    "名册条目的云端行已被吊销，本轮台账同步跳过，等对账收敛（名册路径绝不建行）";

}  // namespace

std::string hub_row_patch_query(std::string_view hub_row_id) {
    return RestQuery().eq("id", hub_row_id).eq("binding_state", "active").str();
}

void refresh_devices_seen(const SbClient& client, std::string_view hub_row_id, const Clock& clock) {
    if (hub_row_id.empty()) return;
    auto r = client.patch(kDeviceTable, RestQuery().eq("hub_id", hub_row_id).str(),
                          json{{"last_seen_at", now_iso(clock)}});
    if (!r) spdlog::warn("刷新 devices last_seen_at 失败: {}", r.error());
}

std::expected<Fallback, std::string> fallback_mapping(const CloudCfg& cfg) {
    auto client = SbClient::make(cfg.supabase_url, cfg.anon_key, cfg.organization_id);
    if (!client) return std::unexpected(client.error());
    return fallback_mapping(*client, cfg);
}

Fallback fallback_mapping(const SbClient& client, const CloudCfg& cfg) {
    Fallback out{client.clone(), cfg.hub_row_id.value_or(""), {}};
    if (out.hub_row_id.empty() && plain_name(cfg.display_name)) {
        auto rows = out.client.get(kHubTable, RestQuery()
                                                  .eq("organization_id", cfg.organization_id)
                                                  .eq("name", cfg.display_name)
                                                  .select("id")
                                                  .str());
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
    if (!rows) {
        spdlog::warn("兜底恢复：读取已有设备行失败: {}", rows.error());
        return out;
    }
    if (rows->is_array()) {
        for (const auto& printer : cfg.printers) {
            for (const auto& row : *rows) {
                if (!row.is_object()) continue;
                const auto name = row.find("name");
                if (name == row.end() || !name->is_string() || *name != printer.name) continue;
                const auto id = row.find("id");
                if (id != row.end() && id->is_string())
                    out.mapping.emplace_back(id->get<std::string>(), printer.name);
                break;
            }
        }
    }
    spdlog::info("兜底恢复：台账同步降级中，已恢复 {} 台打印机的云端映射", out.mapping.size());
    return out;
}

std::expected<Inventory, std::string> sync_inventory(const CloudCfg& cfg, bool roster_path) {
    auto client = SbClient::make(cfg.supabase_url, cfg.anon_key, cfg.organization_id);
    if (!client) return std::unexpected(client.error());
    return sync_inventory(*client, cfg, roster_path);
}

std::expected<Inventory, std::string> sync_inventory(const SbClient& client, const CloudCfg& cfg,
                                                     bool roster_path) {
    const std::string row = cfg.hub_row_id.value_or("");
    std::string state;
    if (!row.empty()) {
        auto probe = client.get(kHubTable, RestQuery().eq("id", row).select("binding_state").str());
        if (!probe) {
            return std::unexpected(
                "心跳未命中且探查云端 Hub "
                "行状态失败，本轮台账同步跳过（不重建、不清槽，下轮重试）: " +
                probe.error());
        }
        if (probe->is_array() && !probe->empty()) {
            const auto& first = (*probe)[0];
            if (first.is_object()) {
                auto it = first.find("binding_state");
                if (it != first.end() && it->is_string()) state = it->get<std::string>();
            }
            if (state == "active") {
                auto fb = fallback_mapping(client, cfg);
                return Inventory{client.clone(), std::move(fb.mapping)};
            }
            if (roster_path && state == "revoked")
                return std::unexpected(std::string(kRosterRevoked));
            // Nothing is cleared or created: any other state waits for the reconcile round.
            return std::unexpected(not_active_text(state));
        }
    }
    // No row (or none known).
    if (roster_path) return std::unexpected(std::string(kRosterMissing));
    return std::unexpected(not_active_text(""));
}

}  // namespace plenwarth::cloud
