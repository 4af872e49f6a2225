/*
 * Works out which organization and hub row this station acts as, and builds the cloud settings for
 * it. The binding roster is tried first, provided the backend address and key are set; if it gives
 * no single answer, the older cloud_ready snapshot is used when it has a row id. The bool returned
 * tells the two apart: true for the roster, false for the fallback. Both paths share one
 * process-wide flag that limits the unresolved warning to one per failing streak, and diagnostic
 * lines are collected during the call and written as it returns.
 */
#include "vision/pv_cloud.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "config/api_base.hpp"
#include "logging/last_logged.hpp"
#include "logging/logging.hpp"

namespace plenwarth::cloud {
namespace {

// Set by the first warning and cleared by a resolved identity; atomic because several loops may
// ask.
std::atomic<bool>& warned() {
    static std::atomic<bool> flag{false};
    return flag;
}

bool blank(const std::optional<std::string>& s) { return !s || trim(*s).empty(); }

}  // namespace

// Groups the usable entries by organization and accepts an organization only when it has exactly
// one distinct row. With A holding row 1 and B holding row 2, the hint "B" gives (B, 2) and no
// hint gives nothing.
std::optional<std::pair<std::string, std::string>> pv_roster_identity(
    const std::vector<BindingEntry>& roster, std::optional<std::string_view> org_hint) {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    for (const auto& e : roster) {
        if (e.state != BindingState::Active || blank(e.device_token_hash) || blank(e.hub_row_id))
            continue;
        const std::string org(trim(e.org_id));
        if (org.empty()) continue;
        auto g = std::ranges::find_if(groups, [&](const auto& x) { return x.first == org; });
        if (g == groups.end()) {
            groups.push_back({org, {}});
            // push_back may move the storage, so the iterator is taken anew.
            g = groups.end() - 1;
        }
        // Several bindings to the same row count once and do not make the organization ambiguous.
        if (std::ranges::find(g->second, *e.hub_row_id) == g->second.end())
            g->second.push_back(*e.hub_row_id);
    }
    auto resolve = [](const auto& g) -> std::optional<std::pair<std::string, std::string>> {
        if (g.second.size() != 1) return std::nullopt;
        return std::pair{g.first, g.second.front()};
    };
    // The hint is a preference: if it matches no group, or its group has two rows, the rule for a
    // single group below still applies.
    if (org_hint && !trim(*org_hint).empty()) {
        const std::string_view hint = trim(*org_hint);
        auto g = std::ranges::find_if(groups, [&](const auto& x) { return x.first == hint; });
        if (g != groups.end())
            if (auto r = resolve(*g)) return r;
    }
    if (groups.size() == 1) return resolve(groups.front());
    return std::nullopt;
}

void warn_pv_identity_unresolved_once(std::string_view summary, std::string_view reason) {
    // exchange sets the flag and returns its old value in one step, so of two callers at the same
    // time one logs.
    if (warned().exchange(true)) return;
    spdlog::warn(
        "dezizidado 身份解析无结果：{}；{}——发现上报整轮跳过，网页 Cameras 将保持 "
        "0，请查本地绑定条目"
        "与云配对状态（后续同类只入 diag 通道，解析恢复后复位）",
        summary, reason);
}

PvCloudSnap resolve_pv_cloud_snap_from(const HubConfig& cfg,
                                       const std::vector<BindingEntry>& roster,
                                       std::string_view hostname) {
    // Every loop that needs the identity asks each round: its lines are told
    // when they differ from the last round's.
    struct Told {
        std::vector<std::string> lines;
        // The destructor runs on every return path, so no branch has to write the lines itself.
        // The static value compares them with the previous call's.
        ~Told() {
            static ::plenwarth::LastLogged last;
            if (last.changed(fmt::format("{}", fmt::join(lines, "\n"))))
                for (const auto& l : lines) diag_log(l);
        }
    } told;
    const auto& c = cfg.cloud;
    std::string summary = "名册段未跑（后端坐标不全）";
    if (c.supabase_url.empty() || c.supabase_anon_key.empty()) {
        told.lines.push_back(
            fmt::format("pv-snap: 后端坐标不全（url 空={}、anon 空={}），名册段跳过",
                        c.supabase_url.empty(), c.supabase_anon_key.empty()));
    } else {
        // Rows and tokens are counted separately, so one of each can still give no identity when
        // they sit on different entries.
        std::size_t active = 0, with_row = 0, with_token = 0;
        for (const auto& e : roster) {
            if (e.state != BindingState::Active) continue;
            ++active;
            if (!blank(e.hub_row_id)) ++with_row;
            if (!blank(e.device_token_hash)) ++with_token;
        }
        auto identity = pv_roster_identity(roster, c.organization_id);
        std::string shown =
            identity ? fmt::format("Some((\"{}\", \"{}\"))", identity->first, identity->second)
                     : "None";
        summary = fmt::format(
            "名册 Active {} 条（带行 id {}、带 token hash {}），单槽 org "
            "提示{}，pv_roster_identity={}",
            active, with_row, with_token, trim(c.organization_id).empty() ? "为空" : "在位", shown);
        told.lines.push_back("pv-snap: " + summary);
        if (identity) {
            // Rearms the warning, so a later loss of the identity is reported again.
            warned().store(false);
            CloudCfg snap;
            snap.supabase_url = c.supabase_url;
            snap.anon_key = c.supabase_anon_key;
            snap.organization_id = identity->first;
            snap.display_name = station_display_name(hostname, cfg.hub.hub_id);
            snap.platform = std::string(kPlatform);
            snap.printers = cfg.printers;
            snap.scales = cfg.scales;
            snap.warehouse_id = c.warehouse_id;
            snap.hub_row_id = identity->second;
            if (c.api_base) snap.api_base = validate_diag_api_base(*c.api_base);
            return std::pair{std::move(snap), true};
        }
    }
    // Reached when the backend settings are incomplete as well as when the roster gave no
    // identity; `summary` tells the warning which.
    auto legacy = cloud_ready(cfg, hostname);
    if (!legacy) {
        told.lines.push_back("pv-snap: legacy cloud_ready=None，本轮无 PV 身份");
        warn_pv_identity_unresolved_once(summary, "legacy cloud_ready=None");
        return std::nullopt;
    }
    if (!legacy->hub_row_id || legacy->hub_row_id->empty()) {
        told.lines.push_back("pv-snap: legacy 快照在位但无行 id，本轮无 PV 身份");
        warn_pv_identity_unresolved_once(summary, "legacy 快照在位但无行 id");
        return std::nullopt;
    }
    warned().store(false);
    told.lines.push_back("pv-snap: legacy 回落命中行 id " + *legacy->hub_row_id);
    return std::pair{std::move(*legacy), false};
}

}  // namespace plenwarth::cloud
