#include "jobs/print_poll.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <set>

#include "bindings/reconcile.hpp"

namespace plenwarth::cloud {

namespace {

constexpr std::string_view kPaperColumns =
    "id,device_id,job_kind,zpl_content,document_content,document_name,copies,paper_w_in,"
    "paper_h_in";
constexpr std::string_view kOlderColumns =
    "id,device_id,job_kind,zpl_content,document_content,document_name,copies";

}  // namespace

std::string poll_query(const SbClient& client, const DeviceMap& mapping, bool paper_columns) {
    std::string devices;
    for (const auto& [cloud_id, name] : mapping) {
        if (!devices.empty()) devices += ',';
        devices += url_encode(cloud_id);
    }
    return fmt::format(
        "?organization_id=eq.{}&status=eq.queued&device_id=in.({})&order=created_at.asc&select={}"
        "&limit={}",
        url_encode(client.org_id()), devices, paper_columns ? kPaperColumns : kOlderColumns,
        kPollPage);
}

void poll_once(const PrintJobEnv& channel_env, const SbClient& channel_client,
               const DeviceMap& mapping) {
    if (mapping.empty()) return;
    // Without the caller's closing worker, the pass's own: the next row is
    // claimed while the last one is written back, and the pass ends once
    // every write-back has run.
    std::optional<ElasticPool> own;
    PrintJobEnv env = channel_env;
    if (!env.closing) env.closing = &own.emplace(1, 1);
    // Rows carry their documents, and so do the answers of their claims.
    const SbClient client = channel_client.with_max_body(kDocumentRowsMaxBody);
    bool paper_columns = true;
    std::set<std::string> seen;
    for (std::size_t page = 0; page < kPollPagesPerPass; ++page) {
        auto reply = client.get("print_jobs", poll_query(client, mapping, paper_columns));
        if (!reply && paper_columns) {
            spdlog::warn("带纸型列拉取任务失败（{}），降级旧列集重试", reply.error());
            paper_columns = false;
            reply = client.get("print_jobs", poll_query(client, mapping, false));
        }
        if (!reply) {
            spdlog::error("拉取任务失败: {}", reply.error());
            return;
        }
        if (!reply->is_array()) return;
        // A row that stays queued (its claim failed, or it is another
        // station's) comes back on the next page: it is tried once a pass,
        // and a page of nothing new ends the pass.
        std::size_t fresh = 0;
        for (const auto& row : *reply) {
            const auto* id = row.is_object() && row.contains("id") && row["id"].is_string()
                                 ? &row["id"].get_ref<const std::string&>()
                                 : nullptr;
            if (id && !seen.insert(*id).second) continue;
            ++fresh;
            process_job(env, client, mapping, row);
        }
        if (reply->size() < kPollPage || fresh == 0) return;
    }
}

}  // namespace plenwarth::cloud
