/*
 * Brings the cloud's camera rows, the video devices listed on this machine and the bindings in the
 * configuration into line, one cycle at a time. pv_camera_cycle settles a missing or legacy
 * identity, then hands over to sync_dezizidado_cloud_cameras, which publishes the pulled rows to
 * the handle and matches them with the devices under the configuration lock. The resulting plans
 * feed the stable id write-back and the resolved devices feed the report, so both come after the
 * save. The atomics and the last signature outlive a cycle and keep repeated conditions from
 * filling the log.
 */
#include "vision/pv_roster.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <mutex>
#include <tuple>

#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/binding_plan.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth::cloud {

using nlohmann::json;

namespace {

// Differs from the second list only by stable_id, so a table that refuses that column can still be
// read with the shorter one.
constexpr std::string_view kSelectWithStable =
    "id,name,source_type,source_ref,enabled,station_id,stable_id,station:wms_packing_stations("
    "name)";
constexpr std::string_view kSelectWithoutStable =
    "id,name,source_type,source_ref,enabled,station_id,station:wms_packing_stations(name)";

std::atomic<std::uint64_t>& cycle_seq() {
    static std::atomic<std::uint64_t> seq{0};
    return seq;
}
std::atomic<bool>& enum_empty_warned() {
    static std::atomic<bool> flag{false};
    return flag;
}
std::atomic<bool>& upsert_warned() {
    static std::atomic<bool> flag{false};
    return flag;
}

// (rows pulled, plans, desired, report ended without an upsert error).
using RoundSig = std::tuple<std::size_t, std::size_t, bool, bool>;
struct LastSig {
    std::mutex mutex;
    std::optional<RoundSig> sig;  // guarded by mutex
};
LastSig& last_sig() {
    static LastSig last;
    return last;
}

const char* word(bool b) { return b ? "true" : "false"; }

// Leaves out source_ref on purpose, because it can hold a stream address and this text goes to the
// diagnostic log.
std::string row_summary(const CloudCameraRow& r) {
    return fmt::format("{}|{}|stable={}|enabled={}", r.id, r.name,
                       debug_optional_quoted(r.stable_id), word(r.enabled));
}

std::string device_summary(const DiscoveredDevice& d) {
    return fmt::format("{}|stable={}|key={}|cap={}", d.label, debug_optional_quoted(d.stable_id),
                       d.local_key, d.capability);
}

// ["…", "…"], each summary quoted with escapes.
template <class T, class F>
std::string summary_list(const std::vector<T>& items, F summary) {
    // An empty list gives "[]". The summaries already contain quotes around a stable id, and
    // debug_quoted escapes those a second time, so each item stays one quoted string.
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += debug_quoted(summary(items[i]));
    }
    return out + "]";
}

// The outcome of the locked part of the round.
enum class Reconciled { Done, ReadFailed, SaveFailed };

}  // namespace

// ---- cycle ids and readouts ------------------------------------------------------

std::string next_pv_cycle_id(const Clock& clock) {
    // fetch_add returns the value before the addition, so the first id ends in 1. The counter also
    // tells apart two ids made within the same second.
    const std::uint64_t n = cycle_seq().fetch_add(1) + 1;
    const std::time_t secs = static_cast<std::time_t>(unix_seconds(clock.now()));
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // tm_year counts from 1900 and tm_mon from 0, so the values 124 and 0 print as 202401.
    return fmt::format("pvcyc-{:04}{:02}{:02}{:02}{:02}{:02}-{}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, n);
}

json identity_skip_readout(UtcTime at, std::string_view cycle_id) {
    return json{{"at", format_rfc3339_offset(at)},
                {"cycle_id", cycle_id},
                {"skipped", "identity_unresolved"}};
}

json pull_failure_readout(UtcTime at, std::string_view cycle_id, std::string_view hub_row_id) {
    return json{{"at", format_rfc3339_offset(at)},
                {"cycle_id", cycle_id},
                {"hub_row_id", hub_row_id},
                {"skipped", "cloud_rows_fetch_failed"}};
}

json round_readout(UtcTime at, std::string_view cycle_id, std::string_view hub_row_id,
                   std::size_t rows, const std::vector<DiscoveredDevice>& listed,
                   const DiscoveryReport& report) {
    // Built from the devices as listed, before identity resolution, so it can be compared with
    // "reported", which holds the rows made from resolved devices.
    json snapshot = json::array();
    for (const auto& d : listed)
        snapshot.push_back({{"capability", d.capability},
                            {"label", d.label},
                            {"local_key", d.local_key},
                            {"stable_id", json_access::or_null(d.stable_id)}});
    return json{{"at", format_rfc3339_offset(at)},
                {"cloud_registered", rows},
                {"cycle_id", cycle_id},
                {"dropped", report.dropped},
                {"hub_row_id", hub_row_id},
                {"local_snapshot", std::move(snapshot)},
                {"reported", report.sent},
                {"upsert_error", json_access::or_null(report.error)},
                {"upsert_ok", report.upsert_ok}};
}

void write_pv_cycle_readout(const json& readout) {
    if (!diag_enabled()) return;
    std::ofstream out(log_dir() / kPvCycleReadoutFile, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << json_access::indented_text(readout, 2);
}

// ---- discovery report ----------------------------------------------------------------

DiscoveryReport report_discovered_devices(const SbClient& client, const Clock& clock,
                                          std::string_view cycle_id, std::string_view org_id,
                                          std::string_view hub_row_id,
                                          const std::vector<DiscoveredDevice>& listed,
                                          const std::vector<DiscoveredDevice>& resolved) {
    DiscoveryReport report;
    if (resolved.empty()) {
        diag_log(fmt::format("pv-cycle {}: 身份解析后清单为空（本地快照 {} 台），本轮无发现上报",
                             cycle_id, listed.size()));
    } else {
        // Taken once before the loop, so all rows of one report carry the same last_seen_at.
        const std::string seen_at = format_rfc3339_offset(clock.now());
        const std::string org(org_id);
        for (const auto& d : resolved) {
            // The upsert conflicts on hub_id and local_key, so devices with an empty key would all
            // land on one row of this hub.
            if (d.local_key.empty()) {
                report.dropped.push_back(d.label + "（local_key 为空）");
                diag_log(fmt::format("pv-cycle {}: 丢弃 {} —— local_key 为空（身份未解析）",
                                     cycle_id, log_field(d.label)));
                continue;
            }
            if (is_screen_capture_device(d.label)) {
                report.dropped.push_back(d.label + "（屏幕采集类虚拟源）");
                diag_log(fmt::format("pv-cycle {}: 丢弃 {} —— 屏幕采集类虚拟源（定版剔除）",
                                     cycle_id, log_field(d.label)));
                continue;
            }
            json row{{"capability", d.capability},
                     {"hub_id", hub_row_id},
                     {"label", d.label},
                     {"last_seen_at", seen_at},
                     {"local_key", d.local_key},
                     {"organization_id", org},
                     {"report_cycle_id", cycle_id},
                     {"stable_id", json_access::or_null(d.stable_id)}};
            diag_log(fmt::format("pv-cycle {}: 发出发现上报 {}", cycle_id,
                                 json_access::compact_text(row)));
            // Recorded before the call, so a refused row is listed too. With three sendable
            // devices and the second refused, sent holds 2, upsert_ok is 1, error is set, and the
            // third appears neither in sent nor in dropped.
            report.sent.push_back(row);
            auto stored = client.upsert(kDiscoveredCamerasTable, kDiscoveredConflict, row);
            if (stored) {
                ++report.upsert_ok;
                continue;
            }
            diag_log(fmt::format("pv-cycle {}: 发现上报被拒 {} —— {}", cycle_id, log_field(d.label),
                                 log_field(stored.error())));
            // exchange returns the earlier value, so only the first refusal of the process reaches
            // the normal log; a later success does not re-arm it. The diagnostic line above is
            // issued for each refusal.
            if (!upsert_warned().exchange(true))
                spdlog::warn("dezizidado 发现清单上报失败（仅首次提示，下轮继续重试）: {}",
                             log_field(stored.error()));
            // Moved out only here, after both log lines have read the text.
            report.error = std::move(stored.error());
            break;
        }
    }
    diag_log(
        fmt::format("pv-cycle {}: 汇总 本地 {} → 解析 {} → 发出 {}（成功 {}、被拒 {}、丢弃 {}）",
                    cycle_id, listed.size(), resolved.size(), report.sent.size(), report.upsert_ok,
                    report.error ? 1 : 0, report.dropped.size()));
    return report;
}

// ---- the roster round ---------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> pv_identity_slot_write(
    bool from_roster, std::string_view org_id, std::string_view hub_row_id) {
    if (!from_roster) return std::nullopt;
    return std::pair{std::string(org_id), std::string(hub_row_id)};
}

void warn_roster_enum_empty_once(std::size_t rows) {
    // Setting and testing the flag is one atomic step, so two simultaneous callers cannot both
    // warn.
    if (enum_empty_warned().exchange(true)) return;
    spdlog::warn(
        "dezizidado 名册对账：云端登记 {} 台相机但本机发现为空（枚举无产出/超时/失败均 fail-soft "
        "回空表，后续同类不再重复打此日志）",
        rows);
}

std::expected<std::vector<CloudCameraRow>, std::string> pull_cloud_camera_rows(
    const SbClient& client, std::string_view hub_row_id) {
    std::string error;
    // Any failure of the first query leads to the second, not just a missing column. The second
    // failure overwrites error, which is therefore never empty-handed from a skipped try.
    for (const auto select : {kSelectWithStable, kSelectWithoutStable}) {
        const auto query =
            RestQuery().eq("hub_id", hub_row_id).select(select).order("created_at").str();
        auto answer = client.rest("GET", kPackCamerasTable, query);
        if (!answer) {
            error = std::move(answer.error());
            continue;
        }
        if (!answer->is_array()) {
            error = "响应不是 JSON 数组";
            continue;
        }
        // The first array answer ends the loop, even an empty one: no rows is a valid result and
        // not a reason to try the shorter select.
        return parse_cloud_camera_rows(*answer);
    }
    return std::unexpected(std::move(error));
}

std::expected<HubConfig, std::string> reread_config_for_roster(const HubConfig& live) {
    auto text = read_file(config_path());
    HubConfig disk;
    // Only a missing file falls back to the live record. Any other read error fails, because the
    // caller may save the result and would then replace a file whose content it never saw.
    if (!text && text.error() == std::errc::no_such_file_or_directory) {
        disk = live;
    } else {
        if (!text) return std::unexpected("读取配置失败: " + text.error().message());
        if (!is_valid_utf8(*text))
            return std::unexpected("读取配置失败: stream did not contain valid UTF-8");
        auto parsed = HubConfig::from_toml(*text);
        if (!parsed) return std::unexpected("解析配置失败: " + parsed.error());
        disk = std::move(*parsed);
    }
    disk.hub.hub_id = live.hub.hub_id;
    disk.hub.token_salt = live.hub.token_salt;
    disk.hub.pairing_code = live.hub.pairing_code;
    disk.hub.pairing_code_rotated_at = live.hub.pairing_code_rotated_at;
    return disk;
}

void sync_dezizidado_cloud_cameras(const PvRoster& env, const CloudCfg& snap,
                                   std::string_view cycle_id, bool from_roster,
                                   const std::expected<SbClient, std::string>& client) {
    // 1.
    const std::string hub_row = snap.hub_row_id.value_or("");
    // A missing id and an empty one are treated alike. The return comes before the pull and the
    // publishing, so the round leaves the handle and the last readout untouched.
    if (hub_row.empty()) {
        diag_log(fmt::format("pv-cycle {}: 快照无行 id，跳过", cycle_id));
        return;
    }
    // 2.
    ChainCtx ctx = ChainCtx::fresh();
    ctx.org = snap.organization_id;
    ctx.hub = hub_row;
    const ChainTimer timer = ChainTimer::start(env.clock);
    diag_log(fmt::format("pv-cycle {}: 开始 hub_row_id={} from_roster={}", cycle_id,
                         log_field(hub_row), word(from_roster)));

    // 3.
    auto pulled = client ? pull_cloud_camera_rows(*client, hub_row)
                         : std::expected<std::vector<CloudCameraRow>, std::string>(
                               std::unexpected(client.error()));
    // A client that could not be made arrives here as the pull's error, so past this return client
    // holds a value. The later client-> and *client rely on that.
    if (!pulled) {
        const std::string error = log_field(pulled.error());
        spdlog::warn("dezizidado 云端相机拉取失败（下轮重试）: {}", error);
        chain_log("pv_camera_sync", ctx, timer.elapsed_ms(), "fail", "camera_pull_failed",
                  fmt::format("云端相机名册拉取失败（下轮重试）: {}", error));
        diag_log(fmt::format(
            "pv-cycle {}: 云端登记行拉取失败（两档 select 均败）: {}——本轮终止、发现不上报",
            cycle_id, error));
        write_pv_cycle_readout(pull_failure_readout(env.clock->now(), cycle_id, hub_row));
        return;
    }
    const std::vector<CloudCameraRow> rows = std::move(*pulled);

    // 4.
    auto& h = env.handle;
    // An empty roster gives false, so a hub whose rows were all removed publishes that no
    // recording is wanted; one enabled row among several is enough for true.
    const bool desired = std::ranges::any_of(rows, [](const auto& r) { return r.enabled; });
    h.set_cloud_identity(pv_identity_slot_write(from_roster, snap.organization_id, hub_row));
    h.set_cloud_camera_hint(build_cloud_camera_hint(rows));
    h.set_cloud_desired(desired);
    h.set_cloud_rows(rows);

    // 5-6.
    const std::vector<DiscoveredDevice> devices = h.discovered_devices();
    // No rows and no devices is an ordinary state for a hub without cameras and stays quiet.
    if (!rows.empty() && devices.empty()) warn_roster_enum_empty_once(rows.size());
    diag_log(fmt::format("pv-cycle {}: 云端登记行 {} 台 {}", cycle_id, rows.size(),
                         summary_list(rows, row_summary)));
    diag_log(fmt::format("pv-cycle {}: 本地发现快照 {} 台 {}", cycle_id, devices.size(),
                         summary_list(devices, device_summary)));

    // 7-9: re-read, reconcile and save under the write lock; the live record
    // takes the two saved sections.
    std::vector<DiscoveredDevice> resolved;
    // Filled inside the locked part and read after it. On a failed re-read they stay empty, and
    // the steps that use them are skipped.
    std::vector<PlannedBinding> plans;
    std::string failure;
    bool saved = false;
    // The device listing was done beforehand because it can wait, and the cloud calls follow
    // afterwards, so the lock is held for the file work and planning but not for the network.
    const Reconciled end = env.config.write([&](HubConfig& live) {
        auto disk = reread_config_for_roster(live);
        if (!disk) {
            failure = std::move(disk.error());
            return Reconciled::ReadFailed;
        }
        // Has to run before resolve_discovered, which reads the same map and so sees the entries
        // just added. The count matters as well: new entries alone are reason to save, even
        // without a plan.
        const std::size_t added = ensure_identity_entries(disk->camera_identity_map, devices);
        resolved = resolve_discovered(disk->camera_identity_map, devices);
        auto& section = disk->dezizidado;
        plans = plan_camera_bindings(section, rows, resolved);
        bool save = added > 0;
        // Plans win over the back-fill. The back-fill is considered only when the section has no
        // cameras and no usable camera_id; a camera_id of two spaces trims to empty and counts as
        // unset, while "cam-1" blocks it.
        if (!plans.empty()) {
            apply_planned_bindings(section, plans);
            save = true;
        } else if (section.cameras.empty() &&
                   (!section.camera_id || trim(*section.camera_id).empty())) {
            if (auto fill = decide_cloud_camera_backfill(section, rows)) {
                section.camera_id = std::move(fill->camera_id);
                section.source_type = std::move(fill->source_type);
                section.device = std::move(fill->source_ref);
                save = true;
            }
        }
        // With nothing changed the file is not rewritten and the live record is not refreshed from
        // disk, but resolved is already filled, so the report still goes out.
        if (!save) return Reconciled::Done;
        if (auto st = disk->save(); !st) {
            failure = std::move(st.error());
            return Reconciled::SaveFailed;
        }
        // Copied only after the save succeeded, so a failed save leaves the live record as it was.
        // Other sections that differ on disk are not taken over.
        live.dezizidado = disk->dezizidado;
        live.camera_identity_map = disk->camera_identity_map;
        saved = true;
        return Reconciled::Done;
    });
    // The plans describe bindings that did not reach the disk, so neither the bind lines nor the
    // stable id write-back may follow.
    if (end == Reconciled::SaveFailed) {
        spdlog::warn("dezizidado 身份/绑定落盘失败（下轮重试）: {}", log_field(failure));
        return;
    }
    if (end == Reconciled::ReadFailed) {
        spdlog::warn("dezizidado 身份对账重读磁盘配置失败（下轮重试）: {}", log_field(failure));
    } else {
        if (saved) spdlog::info("dezizidado: 身份映射/相机绑定已按云端名册对账更新");

        // 10.
        for (const auto& p : plans)
            chain_log("camera_bind", ctx.with_dev(p.backfill_stable_id.value_or(p.camera_id)),
                      std::nullopt, "ok", std::nullopt,
                      fmt::format("绑定规划命中：云端相机行 {} ← 本机设备 {}（source_type={}）",
                                  log_field(p.camera_id), log_field(p.local_key),
                                  log_field(p.source_type)));

        // 11.
        for (const auto& p : plans) {
            // Plans without a value here need no write to the cloud row.
            if (!p.backfill_stable_id) continue;
            auto patched = client->patch(kPackCamerasTable, RestQuery().eq("id", p.camera_id).str(),
                                         json{{"stable_id", *p.backfill_stable_id}});
            // A failed write-back does not stop the loop; the remaining plans are still tried,
            // unlike the report, which ends at its first refusal.
            if (!patched)
                spdlog::warn("dezizidado stable_id 回写失败（下轮重试）: {}",
                             log_field(patched.error()));
        }

        // 12.
        const DiscoveryReport report = report_discovered_devices(
            *client, *env.clock, cycle_id, snap.organization_id, hub_row, devices, resolved);

        // 13.
        {
            // Judged by the error and not by the count, so a report with no device to send is ok
            // as well.
            const bool report_ok = !report.error;
            const RoundSig sig{rows.size(), plans.size(), desired, report_ok};
            auto& last = last_sig();
            std::lock_guard lock(last.mutex);
            // An empty optional differs from any signature, so the first completed round is
            // logged. If one round has 2 rows and 1 plan and the next two have 2 rows and 0 plans,
            // the first and second are logged and the third is silent.
            if (last.sig != sig) {
                spdlog::info(
                    "pv-chain step=roster_sync round_id={} org_id={} hub_row_id={} source={} "
                    "pulled={} desired={} plans={} reported_ok={} result={} reason_code={}",
                    cycle_id, log_field(snap.organization_id), log_field(hub_row),
                    from_roster ? "roster" : "legacy", rows.size(), word(desired), plans.size(),
                    report.upsert_ok, report_ok ? "ok" : "fail",
                    report_ok ? "ok" : "discovery_upsert_failed");
                last.sig = sig;
            }
        }

        // 14.
        write_pv_cycle_readout(
            round_readout(env.clock->now(), cycle_id, hub_row, rows.size(), devices, report));
    }

    // 15.
    chain_log("pv_camera_sync", ctx, timer.elapsed_ms(), "ok", std::nullopt,
              fmt::format("PV 云端相机名册同步轮完成（云端行 {} 台）", rows.size()));
}

void pv_camera_cycle(const PvRoster& env, std::string_view cycle_id, const PvCloudSnap& snap,
                     const PvClientFor& client_for) {
    if (!snap) {
        diag_log(
            fmt::format("pv-cycle {}: 身份解析无结果，本轮跳过（子因见 pv-snap 行）", cycle_id));
        write_pv_cycle_readout(identity_skip_readout(env.clock->now(), cycle_id));
        env.handle.set_cloud_identity(std::nullopt);
        return;
    }
    const auto& [cfg, from_roster] = *snap;
    // Done before the client is made and the rows are pulled, so an identity from an earlier
    // roster cycle does not survive a legacy round that fails early. Roster coordinates skip this,
    // and a failed pull then keeps the previous identity.
    if (!from_roster) env.handle.set_cloud_identity(std::nullopt);
    sync_dezizidado_cloud_cameras(env, cfg, cycle_id, from_roster, client_for(cfg));
}

// The cycle counter is not reset, so ids keep rising across tests in one process.
void reset_roster_memory_for_tests() {
    {
        auto& last = last_sig();
        std::lock_guard lock(last.mutex);
        last.sig.reset();
    }
    enum_empty_warned().store(false);
    upsert_warned().store(false);
}

}  // namespace plenwarth::cloud
