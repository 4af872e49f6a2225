#include "diag/diag_upload.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/crypto.hpp"
#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"
#include "live/live_report.hpp"
#include "logging/last_logged.hpp"
#include "logging/logging.hpp"

namespace plenwarth::diag_report {
namespace fs = std::filesystem;
using nlohmann::json;

// ---- latch and identity ------------------------------------------------------------

namespace {

struct Latch {
    std::mutex mutex;
    std::optional<MonoTime> since;  // guarded by mutex
};

Latch& latch() {
    static Latch l;
    return l;
}

std::atomic<bool>& identity_warned() {
    static std::atomic<bool> warned{false};
    return warned;
}

}  // namespace

bool reporting_disabled(const Clock& clock) {
    auto& l = latch();
    std::lock_guard lock(l.mutex);
    if (!l.since) return false;
    const auto elapsed = std::max(clock.mono() - *l.since, MonoTime::duration::zero());
    return std::chrono::floor<std::chrono::seconds>(elapsed) < kLatchSpan;
}

std::optional<MonoTime> latch_since() {
    auto& l = latch();
    std::lock_guard lock(l.mutex);
    return l.since;
}

void set_reporting_disabled(const Clock& clock) {
    {
        auto& l = latch();
        std::lock_guard lock(l.mutex);
        l.since = clock.mono();
    }
    live_report::note_diag_reporting_disabled(true);
}

void clear_reporting_disabled() {
    {
        auto& l = latch();
        std::lock_guard lock(l.mutex);
        l.since.reset();
    }
    live_report::note_diag_reporting_disabled(false);
}

void reset_context_for_tests() {
    auto& l = latch();
    std::lock_guard lock(l.mutex);
    l.since.reset();
    identity_warned().store(false);
}

void warn_diag_identity_unresolved_once() {
    if (identity_warned().exchange(true)) return;
    spdlog::warn(
        "diag 上报身份解析无结果：名册与 legacy 单槽均无可用坐标，诊断事件暂存本地队列待身份恢复"
        "后补发（后续同类不再重复 warn，解析恢复后复位）");
}

void note_diag_identity_resolved() { identity_warned().store(false); }

namespace {

std::string brand_of(const HubConfig& cfg) {
    return cfg.hub.brand ? *cfg.hub.brand : std::string(kDefaultBrand);
}

std::optional<FlushCtx> roster_path(const HubConfig& cfg, const cloud::CloudCfg& snap,
                                    const std::vector<BindingEntry>& roster) {
    const std::string org(trim(snap.organization_id));
    if (org.empty() || trim(snap.anon_key).empty()) return std::nullopt;
    if (!snap.hub_row_id || trim(*snap.hub_row_id).empty()) return std::nullopt;
    const auto entry = std::ranges::find_if(roster, [&](const BindingEntry& e) {
        return e.state == BindingState::Active && trim(e.org_id) == org;
    });
    std::optional<std::string_view> first, brand;
    if (entry != roster.end()) {
        first = entry->api_base;
        if (!trim(entry->brand).empty()) brand = trim(entry->brand);
    }
    std::optional<std::string_view> second;
    if (snap.api_base) second = *snap.api_base;
    auto base = pick_diag_api_base(first, second, brand);
    if (!base) return std::nullopt;
    return FlushCtx{*base,          snap.anon_key, org,
                    cfg.hub.hub_id, brand_of(cfg), std::string(trim(*snap.hub_row_id))};
}

std::optional<FlushCtx> legacy_path(const HubConfig& cfg) {
    const auto& c = cfg.cloud;
    if (!c.enabled || !c.api_base) return std::nullopt;
    auto base = validate_diag_api_base(*c.api_base);
    if (!base || c.supabase_anon_key.empty() || c.organization_id.empty()) return std::nullopt;
    return FlushCtx{*base,          c.supabase_anon_key, c.organization_id,
                    cfg.hub.hub_id, brand_of(cfg),       c.hub_row_id};
}

}  // namespace

std::optional<FlushCtx> identity_from(const HubConfig& cfg, const PvSnap& snap,
                                      const std::vector<BindingEntry>& roster) {
    if (snap && snap->second) {
        if (auto ctx = roster_path(cfg, snap->first, roster)) return ctx;
    }
    return legacy_path(cfg);
}

Result<HttpHeaders> diag_headers(const FlushCtx& ctx) {
    if (!header_value_ok(ctx.token)) return fail("通道凭证头非法");
    HttpHeaders h;
    h.emplace_back("Authorization", "Bearer " + ctx.token);
    h.emplace_back("Content-Type", "application/json");
    const std::string& id =
        ctx.hub_row_id && !ctx.hub_row_id->empty() ? *ctx.hub_row_id : ctx.hub_id;
    if (header_value_ok(id)) h.emplace_back("x-hub-id", id);
    return h;
}

const HttpClient& diag_http() {
    static const HttpClient client;
    return client;
}

namespace {

std::expected<HttpResponse, HttpError> diag_send(std::string method, std::string url,
                                                 HttpHeaders headers, std::string body) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.headers = std::move(headers);
    req.body = std::move(body);
    req.timeout = kDiagRequestTimeout;
    return diag_http().send(req);
}

}  // namespace

// ---- upload round --------------------------------------------------------------------

json build_upload_body(std::string_view org_id, const std::optional<std::string>& hub_row_id,
                       std::string_view hub_local_id, std::string_view hub_version,
                       std::string_view brand, std::string_view platform,
                       const std::vector<StoredDiagEvent>& events,
                       const std::vector<DiagDailyCounts>& rollups) {
    const bool with_row = hub_row_id && !hub_row_id->empty();
    json ev = json::array();
    for (const auto& e : events) {
        json o = {{"deviceSeq", e.seq},   {"occurredAt", e.occurred_at},
                  {"level", e.level},     {"step", e.step},
                  {"message", e.message}, {"hub_version", e.hub_version},
                  {"brand", e.brand},     {"os", e.os}};
        if (e.error_code) o["errorCode"] = *e.error_code;
        if (e.device_id) o["deviceKey"] = *e.device_id;
        if (e.job_id) o["jobId"] = *e.job_id;
        json payload = json::object();
        if (e.session_id) payload["session_id"] = *e.session_id;
        if (e.camera_id) payload["camera_id"] = *e.camera_id;
        if (with_row) payload["hub_row_id"] = *hub_row_id;
        payload["hub_local_id"] = std::string(hub_local_id);
        o["payload"] = std::move(payload);
        if (e.printer) {
            json p = {{"name", e.printer->name}};
            if (e.printer->model) p["model"] = *e.printer->model;
            if (e.printer->connection) p["connection"] = *e.printer->connection;
            o["printer"] = std::move(p);
        }
        ev.push_back(std::move(o));
    }
    json ro = json::array();
    for (const auto& r : rollups)
        ro.push_back({{"kind", "daily_rollup"},
                      {"date", r.date},
                      {"device_id", r.device_key},
                      {"ok", r.ok},
                      {"failed", r.failed}});
    json body = {{"brand", std::string(brand)},
                 {"events", std::move(ev)},
                 {"hub_local_id", std::string(hub_local_id)},
                 {"hub_version", std::string(hub_version)},
                 {"organization_id", std::string(org_id)},
                 {"os", std::string(platform)},
                 {"rollups", std::move(ro)}};
    if (with_row) body["hub_row_id"] = *hub_row_id;
    return body;
}

namespace {

// The non-negative integers of the array under `key` (none when absent or not an array).
void collect_seqs(const json& reply, std::string_view key, std::vector<std::uint64_t>& out) {
    if (!reply.is_object()) return;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_array()) return;
    for (const auto& v : *it) {
        if (v.is_number_unsigned())
            out.push_back(v.get<std::uint64_t>());
        else if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
            out.push_back(static_cast<std::uint64_t>(v.get<std::int64_t>()));
    }
}

void collect_rollups(const json& reply, std::string_view key, std::vector<DiagDailyCounts>& out) {
    if (!reply.is_object()) return;
    auto it = reply.find(key);
    if (it == reply.end() || !it->is_array()) return;
    for (const auto& v : *it) {
        if (!v.is_object()) continue;
        auto date = v.find("date");
        if (date == v.end() || !date->is_string()) continue;
        auto dk = v.contains("device_key") ? v.find("device_key") : v.find("deviceKey");
        std::string device_key = dk != v.end() && dk->is_string() ? dk->get<std::string>() : "";
        out.push_back(DiagDailyCounts{date->get<std::string>(), std::move(device_key), 0, 0});
    }
}

bool has_array(const json& reply, std::string_view key) {
    if (!reply.is_object()) return false;
    auto it = reply.find(key);
    return it != reply.end() && it->is_array();
}

}  // namespace

Result<std::string> flush_with_ctx(const FlushCtx& ctx, const fs::path& dir, const Clock& clock) {
    const auto events = pending_events_in(dir, kUploadBatch);
    const auto rollups = rollups_to_report_in(dir, clock);
    if (events.empty() && rollups.empty()) return std::string("empty");

    auto headers = diag_headers(ctx);
    if (!headers) return fail(headers.error());
    const json body = build_upload_body(ctx.org_id, ctx.hub_row_id, ctx.hub_id, build_version(),
                                        ctx.brand, kOsName, events, rollups);
    auto resp = diag_send("POST", ctx.api_base + std::string(kEventsPath), std::move(*headers),
                          json_access::compact_text(body));
    if (!resp) {
        // A head that came without its whole body is a read failure.
        if (resp.error().status != 0) return fail("诊断上报读响应失败: " + resp.error().message);
        return fail("诊断上报请求失败: " + resp.error().message);
    }
    if (!resp->ok())
        return fail(fmt::format("诊断上报被拒 {}: {}", status_text(resp->status),
                                utf8::first_chars(resp->body, kRejectExcerptChars)));
    // Not JSON (or nested too deep): null, keys absent.
    const json reply = rec::parse_json_value(resp->body).value_or(json());

    if (reply.is_object()) {
        auto re = reply.find("reporting_enabled");
        if (re != reply.end() && re->is_boolean() && !re->get<bool>()) {
            set_reporting_disabled(clock);
            spdlog::info("服务端已关闭诊断上报，停发并在 30 分钟后自动复查（队列保留）");
            return std::string("disabled");
        }
    }

    std::size_t events_removed = 0;
    if (!events.empty()) {
        if (!has_array(reply, "acked_seqs"))
            return fail("诊断上报回执缺少 acked_seqs，事件队列保留下轮再试");
        std::vector<std::uint64_t> seqs;
        collect_seqs(reply, "acked_seqs", seqs);
        collect_seqs(reply, "rejected_seqs", seqs);
        if (seqs.empty()) return fail("诊断上报回执未确认任何事件，队列保留下轮再试");
        auto removed = remove_acked_in(dir, seqs);
        if (!removed) return fail(removed.error());
        events_removed = *removed;
    }
    std::size_t rollups_removed = 0;
    if (!rollups.empty()) {
        if (!has_array(reply, "acked_rollups"))
            return fail("诊断上报回执缺少 acked_rollups，日计数保留下轮再试");
        std::vector<DiagDailyCounts> named;
        collect_rollups(reply, "acked_rollups", named);
        collect_rollups(reply, "rejected_rollups", named);
        if (named.empty()) return fail("诊断上报回执未点名任何日计数，保留下轮再试");
        auto removed = remove_rollups_in(dir, named);
        if (!removed) return fail(removed.error());
        rollups_removed = *removed;
    }
    return fmt::format("flushed {} events, {} rollups", events_removed, rollups_removed);
}

namespace {
// An unreachable or missing diagnostics route fails the same way every
// round: told when it starts, changes and ends (the bundle poll per base).
RepeatedFailures flush_failures;
RepeatedFailures bundle_poll_failures;
}  // namespace

FlushReport report_flush(const Result<std::string>& outcome, std::uint64_t streak,
                         const fs::path& dir, const Clock& clock) {
    FlushReport report;
    report.depth = read_queue_in(dir).size();
    if (outcome && *outcome == "empty") {
        live_report::note_diag_queue_depth(report.depth);
        return report;
    }
    if (outcome) {
        live_report::note_diag_flush(true, report.depth, clock);
        if (auto lasted = flush_failures.ended("", clock.now()))
            spdlog::info("诊断上报已恢复（此前失败持续 {} 秒）", *lasted);
        if (*outcome == "disabled") return report;
        spdlog::info("诊断上报：{}", *outcome);
        if (streak >= 3)
            report.recovered = DiagEventInput::warning(
                "diag", "DIAG_CHANNEL_RECOVERED",
                fmt::format(
                    "诊断上报通道恢复：此前连续 {} 轮上报失败，现已恢复（本轮后队列剩余 {} 条）",
                    streak, report.depth));
        return report;
    }
    live_report::note_diag_flush(false, report.depth, clock);
    if (streak == 2)
        spdlog::error("诊断上报连续 3 轮失败（队列积压 {} 条），通道故障持续中: {}", report.depth,
                      outcome.error());
    else if (flush_failures.failed("", outcome.error(), clock.now()))
        spdlog::warn("诊断上报失败，队列保留下轮再试: {}", outcome.error());
    return report;
}

// ---- bundle-request poll -----------------------------------------------------------------

std::vector<BundleRequest> parse_bundle_requests(const json& reply) {
    const json* list = nullptr;
    if (reply.is_array()) {
        list = &reply;
    } else if (reply.is_object()) {
        for (const char* key : {"requests", "bundle_requests"}) {
            auto it = reply.find(key);
            if (it != reply.end() && it->is_array()) {
                list = &*it;
                break;
            }
        }
    }
    std::vector<BundleRequest> out;
    if (!list) return out;
    for (const auto& v : *list) {
        if (!v.is_object()) continue;
        auto id = v.contains("id") ? v.find("id") : v.find("request_id");
        if (id == v.end() || !id->is_string()) continue;
        BundleRequest r;
        r.id = id->get<std::string>();
        if (auto h = v.find("hours"); h != v.end() && h->is_number_unsigned()) {
            const auto hours = h->get<std::uint64_t>();
            // An hour count beyond 32 bits is not one the requester meant.
            if (hours <= UINT32_MAX) r.hours = static_cast<std::uint32_t>(hours);
        }
        if (auto n = v.find("note"); n != v.end() && n->is_string()) r.note = n->get<std::string>();
        auto at = v.contains("requested_at") ? v.find("requested_at") : v.find("requestedAt");
        if (at != v.end() && at->is_string()) r.requested_at = at->get<std::string>();
        out.push_back(std::move(r));
    }
    return out;
}

std::optional<std::vector<BundleRequest>> fetch_bundle_requests(const FlushCtx& ctx) {
    const auto now = system_clock()->now();
    auto headers = diag_headers(ctx);
    if (!headers) {
        if (bundle_poll_failures.failed(ctx.api_base, headers.error(), now))
            spdlog::warn("拉取诊断包请求失败（下轮再试）: {}", headers.error());
        return std::nullopt;
    }
    auto resp =
        diag_send("GET", ctx.api_base + std::string(kEventsPath) + std::string(kBundlePollQuery),
                  std::move(*headers), "");
    if (!resp) {
        if (bundle_poll_failures.failed(ctx.api_base, resp.error().message, now))
            spdlog::warn("拉取诊断包请求失败（下轮再试）: {}", resp.error().message);
        return std::nullopt;
    }
    if (auto lasted = bundle_poll_failures.ended(ctx.api_base, now))
        spdlog::info("拉取诊断包请求已恢复（此前失败持续 {} 秒）", *lasted);
    if (!resp->ok()) return std::nullopt;
    auto reply = rec::parse_json_value(resp->body);
    if (!reply) return std::nullopt;
    return parse_bundle_requests(*reply);
}

// ---- bundles ----------------------------------------------------------------------------------

std::string extract_diag_segment_in(const fs::path& dir, std::uint32_t hours) {
    std::vector<fs::path> files;
    for (int n = 4; n >= 1; --n) files.push_back(dir / ("hub.log." + std::to_string(n)));
    for (auto& f : log_files_chronological(dir)) files.push_back(std::move(f));

    std::vector<std::string> selected;
    for (const auto& file : files) {
        auto text = read_file(file);
        if (!text || !is_valid_utf8(*text)) continue;
        for_each_line(*text, [&](std::string_view line) {
            if (to_lower_ascii(line).find("diag") != std::string::npos ||
                line.find("ERROR") != std::string_view::npos ||
                line.find("WARN") != std::string_view::npos)
                selected.emplace_back(line);
        });
        if (selected.size() > 2 * kBundleLines)
            selected.erase(selected.begin(), selected.end() - kBundleLines);
    }
    if (selected.size() > kBundleLines)
        selected.erase(selected.begin(), selected.end() - kBundleLines);
    std::string out = fmt::format(
        "[diag segment: last {}h requested; extracted diag/ERROR/WARN lines, newest 2000 max]\n",
        hours);
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (i) out += '\n';
        out += selected[i];
    }
    return out;
}

std::string extract_diag_segment(std::uint32_t hours) {
    return extract_diag_segment_in(log_dir(), hours);
}

std::string sanitize_and_truncate(std::string text) {
    std::string out = sanitize_lines(text);
    if (out.size() <= kBundleCap) return out;
    out.resize(utf8::first_bytes(out, kBundleCap).size());
    out += "\n[truncated]";
    return out;
}

Status upload_bundle(const FlushCtx& ctx, std::string_view request_id, std::string content_text) {
    auto headers = diag_headers(ctx);
    if (!headers) return fail("诊断包上传失败: " + headers.error());
    const json body = {
        {"bundle_upload",
         {{"content_text", std::move(content_text)}, {"request_id", std::string(request_id)}}}};
    auto resp = diag_send("POST", ctx.api_base + std::string(kEventsPath), std::move(*headers),
                          json_access::compact_text(body));
    if (!resp) return fail("诊断包上传失败: " + resp.error().message);
    if (!resp->ok()) return fail("诊断包上传被拒 " + status_text(resp->status));
    return {};
}

void decline_bundle(const FlushCtx& ctx, std::string_view request_id) {
    auto headers = diag_headers(ctx);
    if (!headers) return;
    const json body = {{"bundle_decline", {{"request_id", std::string(request_id)}}}};
    (void)diag_send("POST", ctx.api_base + std::string(kEventsPath), std::move(*headers),
                    body.dump());
}

std::string self_request_id() {
    std::string id = uuid_v4();
    std::erase(id, '-');
    return "self-" + id;
}

}  // namespace plenwarth::diag_report
