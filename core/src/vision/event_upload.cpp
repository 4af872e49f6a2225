#include "vision/event_upload.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <optional>
#include <set>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/fmt_format.hpp"
#include "base/log_field.hpp"
#include "cloud/sb_client.hpp"
#include "cloud/sb_failure.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/vision_cloud_rows.hpp"

namespace plenwarth::cloud {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kContentType = "image/jpeg";
// Delivered entries leave the outbox this many at a time during a pass.
constexpr std::size_t kAckChunk = 50;

bool readable(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    return !ec && fs::exists(st);
}

// Why an entry was not delivered, and whether the service gave no answer.
struct Failure {
    std::string text;
    bool transport = false;
};

// Uploads one entry's frames and row; nothing when delivered.
std::optional<Failure> deliver(const Outbox& outbox, const OutboxEntry& entry,
                               const SbClient& client, const std::string& org) {
    json payload = entry.payload;
    const std::string event_id = row_text(payload, "event_id").value_or("unknown");

    json uploaded = json::object();
    for (const auto& [role, path] : outbox.extra_keyframe_paths(entry)) {
        if (!readable(path)) continue;
        auto bytes = read_file(path);
        if (!bytes) {
            spdlog::warn("vision 事件附加关键帧读取失败（跳过该帧）: {}", bytes.error().message());
            continue;
        }
        const std::string key = fmt::format("vision/{}/{}/{}.jpg", org, event_id, role);
        if (client.storage_upload(key, *bytes, kContentType)) uploaded[role] = key;
    }
    if (!uploaded.empty() && payload.is_object()) {
        json& detail = payload["detail"];
        if (detail.is_null()) detail = json::object();
        if (detail.is_object()) detail["keyframes"] = uploaded;
    }

    if (auto path = outbox.keyframe_path(entry); path && readable(*path)) {
        if (auto bytes = read_file(*path); !bytes) {
            spdlog::warn("vision 事件关键帧读取失败（跳过该帧）: {}", bytes.error().message());
        } else {
            const std::string key = fmt::format("vision/{}/{}/keyframe.jpg", org, event_id);
            if (auto up = client.storage_upload(key, *bytes, kContentType); !up)
                return Failure{up.error(), is_transport_failure(up.error())};
            if (payload.is_object()) payload["keyframe_ref"] = key;
        }
    }

    if (auto row = client.upsert("vision_events", "organization_id,event_id", payload); !row)
        return Failure{row.error(), is_transport_failure(row.error())};
    return std::nullopt;
}

}  // namespace

void flush_vision_event_outbox(Outbox& outbox, const SbClient& client, const std::string& org) {
    const auto pending = outbox.pending();
    if (pending.empty()) return;
    std::size_t delivered_count = 0;
    std::set<std::string> delivered;  // not yet acknowledged
    std::set<std::string> failed;
    // Events with an entry that failed this pass: their later entries wait,
    // so the cloud never sees an older row written over a newer one.
    std::set<std::string> held_events;
    std::optional<std::string> first_error;
    for (const auto& entry : pending) {
        const std::string event_id = row_text(entry.payload, "event_id").value_or("unknown");
        if (held_events.contains(event_id)) continue;
        auto failure = deliver(outbox, entry, client, org);
        if (!failure) {
            delivered.insert(entry.entry_id);
            ++delivered_count;
            // In chunks, so a stop in the middle of a long pass sends little again.
            if (delivered.size() >= kAckChunk) outbox.ack(std::exchange(delivered, {}));
            continue;
        }
        if (!first_error) first_error = failure->text;
        failed.insert(entry.entry_id);
        held_events.insert(event_id);
        // No answer: the rest would each wait out the same time-out.
        if (failure->transport) break;
    }
    if (!delivered.empty()) outbox.ack(delivered);
    if (!failed.empty()) {
        outbox.bump_attempts(failed);
        spdlog::warn("vision 事件上行：{} 条成功、{} 条待补传（首个错误：{}）", delivered_count,
                     failed.size(), log_field(first_error.value_or("")));
    }
}

}  // namespace plenwarth::cloud
