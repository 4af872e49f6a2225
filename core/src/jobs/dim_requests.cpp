/*
 * Works the station's measurement queue, with the row's status in the cloud deciding who may act.
 * Each status change is a PATCH filtered on the status it expects, so a row that has moved on is
 * not overwritten. An end that could not be sent waits in the caller's PendingWritebacks, which
 * must live on between ticks. It is resent before the list is read, and while it waits it shields
 * its row from the overdue pass.
 */
#include "jobs/dim_requests.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "cloud/cloud_timing.hpp"

namespace plenwarth::dimjobs {

using dimensioning::DimMeasureRequest;
using nlohmann::json;

std::atomic<bool>& dim_table_warned() {
    static std::atomic<bool> flag{false};
    return flag;
}

void PendingWritebacks::keep(const std::string& id, json body) {
    // A body kept again takes its old place, so an entry that keeps failing does not move to the
    // back.
    auto it = std::ranges::find(items_, id, &std::pair<std::string, json>::first);
    if (it != items_.end()) {
        it->second = std::move(body);
        return;
    }
    // Room is made before the append, so the list never passes the cap: with 100 kept, a new id
    // pushes out the first, whose row holds then no longer covers.
    if (items_.size() >= kPendingWritebacksMax) items_.erase(items_.begin());
    items_.emplace_back(id, std::move(body));
}

void PendingWritebacks::drop(const std::string& id) {
    std::erase_if(items_, [&](const auto& p) { return p.first == id; });
}

bool PendingWritebacks::holds(std::string_view id) const {
    return std::ranges::any_of(items_, [&](const auto& p) { return p.first == id; });
}

namespace {

std::string claimed_filter(const std::string& id) {
    return cloud::RestQuery().eq("id", id).eq("status", "claimed").str();
}

// Sends a terminal body; true when the data service took it.
bool send_terminal(const cloud::SbClient& client, const std::string& id, const json& body,
                   PendingWritebacks& pending) {
    // Only an error keeps the body. A reply that matched no claimed row counts as taken, so a row
    // ended elsewhere is not resent forever.
    auto r = client.patch(kRequestsTable, claimed_filter(id), body);
    if (!r) {
        spdlog::error("量方命令 {} 终态回写失败: {}", id, r.error());
        pending.keep(id, body);
        return false;
    }
    pending.drop(id);
    spdlog::info("量方命令 {} 执行完毕，终态 {}", id, body.value("status", ""));
    return true;
}

void resend_kept(const cloud::SbClient& client, PendingWritebacks& pending) {
    const auto kept = pending.items();  // a copy: sending changes the list
    for (const auto& [id, body] : kept) send_terminal(client, id, body, pending);
}

void execute_one(const cloud::SbClient& client, const Clock& clock, const DimMeasureRequest& req,
                 PendingWritebacks& pending, const RunRequest& run) {
    // Blocks until the measurement ends; the time stamp below is read afterwards and so marks the
    // end, not the claim.
    auto outcome = run(req);
    // The body carries its status text, so a kept body resends alone.
    const auto body = dimensioning::writeback_for(outcome, cloud::now_iso(clock)).second;
    send_terminal(client, req.id, body, pending);
}

void claim_and_run(const cloud::SbClient& client, const Clock& clock, const DimMeasureRequest& req,
                   PendingWritebacks& pending, const RunRequest& run) {
    json body = {{"status", "claimed"}};
    body["claimed_at"] = cloud::now_iso(clock);
    body["updated_at"] = cloud::now_iso(clock);
    auto r = client.patch(kRequestsTable,
                          cloud::RestQuery().eq("id", req.id).eq("status", "pending").str(), body);
    if (!r) {
        spdlog::error("领取量方命令 {} 失败: {}", req.id, r.error());
        return;
    }
    // An empty array means the row was no longer pending, so the request must not be run here.
    if (!r->is_array() || r->empty()) {
        spdlog::warn("量方命令 {} 已被撤销或抢走，跳过", req.id);
        return;
    }
    spdlog::info("领取量方命令 {} 成功（设备 {}，对象 {}）", req.id, req.iot_device_id,
                 req.subject_type);
    execute_one(client, clock, req, pending, run);
}

}  // namespace

void dim_tick(const cloud::SbClient& client, std::string_view hub_row_id, const Clock& clock,
              PendingWritebacks& pending, const RunRequest& run) {
    resend_kept(client, pending);
    const auto query =
        cloud::RestQuery()
            .eq("organization_id", client.org_id())
            .eq("hub_id", hub_row_id)
            .in("status", {"pending", "claimed"})
            .order("created_at")
            .limit(20)
            .select(
                "id,organization_id,hub_id,iot_device_id,station_id,subject_type,subject_"
                "ref,subject_code,scale_hint,status,claimed_at,expires_at")
            .str();
    auto reply = client.rest("GET", kRequestsTable, query);
    if (!reply) {
        // exchange gives the former value, so only the first failure warns and later ones pass
        // silently.
        if (!dim_table_warned().exchange(true))
            spdlog::warn("拉取量方命令失败（命令表未就绪时可忽略）: {}", reply.error());
        return;
    }
    const UtcTime now = clock.now();
    std::vector<DimMeasureRequest> list;
    if (reply->is_array())
        for (const auto& row : *reply)
            if (auto req = dimensioning::parse_request(row)) list.push_back(std::move(*req));

    for (const auto& req : list) {
        // A row whose end is still on its way is not abandoned.
        if (pending.holds(req.id)) continue;
        if (!dimensioning::is_recoverable_claimed(req, hub_row_id, now)) continue;
        // A failure here is only logged, not kept: while the row stays claimed, a later tick can
        // find it overdue again.
        auto r = client.patch(kRequestsTable, claimed_filter(req.id),
                              dimensioning::timeout_recovery_writeback(cloud::now_iso(clock)));
        if (r)
            spdlog::warn("量方命令 {} claimed 超时，已回收为 failed（hub_execution_timeout）",
                         req.id);
        else
            spdlog::error("量方命令 {} 超时回收回写失败: {}", req.id, r.error());
    }
    // Claimability is judged on the list as read; the conditional PATCH in claim_and_run settles
    // whether the row is still free.
    for (const auto& req : list)
        if (dimensioning::is_claimable(req, hub_row_id, now))
            claim_and_run(client, clock, req, pending, run);
}

}  // namespace plenwarth::dimjobs
