/*
 * Turns a hub's pending snapshot rows into JPEG stills cut from the recorded segments and uploaded
 * through the machine API. process_keyframes reads the rows, leaves out those still pausing after
 * a failure, groups the ones that want the same moment and asks kf_locate for the segment.
 * cut_located runs ffmpeg on it, and exchange_batch takes the pictures through sign, upload and
 * complete, in that order. Failures that may pass go to kf_note_failure, whose records live in the
 * handle and so carry counts and pauses from one call to the next.
 */
#include "packvideo/cloud/keyframes.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/json_access.hpp"
#include "base/log_field.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "camera/video_source.hpp"
#include "cloud/sb_client.hpp"
#include "devices/job_file.hpp"
#include "packvideo/cloud/context.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFullColumns =
    "id,captured_at,organization_id,event_id,frame_role,window_id,object_key";
// Has no window_id, so a row read with these columns gets a group of its own in
// keyframe_group_key. The other columns missing here are not read by keyframe_from_row.
constexpr std::string_view kOldColumns = "id,captured_at,organization_id";
// The end-of-segment retry: this far before the end, and only when that is
// at least kMinRetryGain earlier than the first try.
constexpr double kRetryBeforeEnd = 0.2;
constexpr double kMinRetryGain = 0.05;

std::int64_t whole_unix_secs(UtcTime t) {
    // Floor puts 10.2 s and 10.9 s both in second 10, and 11.0 s in second 11. The group key and
    // the cut cache both rest on this rounding and must keep using the same one.
    return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The frame time of a cut: the segment's start plus the offset, in whole
// milliseconds truncated toward zero. The offsets are whole milliseconds
// already; the nudge keeps a product like 0.7 × 1000 from landing a hair
// below 700 and losing a millisecond.
UtcTime frame_time(const SegmentFile& segment, double offset_secs) {
    return segment.start +
           std::chrono::milliseconds{static_cast<std::int64_t>(offset_secs * 1000.0 + 1e-6)};
}

// A picture and the moment it shows.
struct Picture {
    // Shared, because one picture may be held by the cut cache, several ready keyframes and an
    // upload group at once; the bytes are not copied.
    std::shared_ptr<const std::string> jpeg;
    UtcTime frame_time;
};

// A keyframe whose picture is in hand.
struct ReadyKeyframe {
    std::string id;
    Picture picture;
};

// One upload of a batch: the address granted for an object key, the picture
// of the first keyframe granted it, and every keyframe completed with it.
struct UploadGroup {
    std::string object_key;
    std::string url;
    Picture picture;
    std::vector<std::string> ids;
};

// The cut of a located segment, tried again 0.2 s before the segment's end
// when the first try fails and that point is at least 0.05 s earlier: the
// picture, or the last try's failure text.
Result<Picture> cut_located(const std::vector<SegmentFile>& live, std::size_t index, double offset,
                            std::uint32_t segment_secs, std::string_view tag, const Clock& clock,
                            std::stop_token stop) {
    const SegmentFile& segment = live[index];
    auto first = extract_keyframe(segment.path, offset, tag, clock, stop);
    if (first)
        return Picture{std::make_shared<const std::string>(std::move(*first)),
                       frame_time(segment, offset)};
    const SegmentFile* next = index + 1 < live.size() ? &live[index + 1] : nullptr;
    // The end is capped at two segment lengths after the start, the same reach kf_locate allows an
    // offset, so a long gap before the next segment does not push the retry point past it.
    const UtcTime end = std::min(infer_end(segment, next, segment_secs),
                                 segment.start + std::chrono::seconds{2LL * segment_secs});
    const auto span_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - segment.start).count();
    // For a segment ending 60 s after its start the retry point is 59.8 s. A first try at 59.9 s
    // gains 0.1 s and is repeated there; one at 59.82 s gains only 0.02 s, and one at 30 s lies
    // before the point, so both return the first failure. The max keeps the point at 0 for
    // segments shorter than 0.2 s.
    const double second = std::max(0.0, static_cast<double>(span_ms) / 1000.0 - kRetryBeforeEnd);
    if (offset - second < kMinRetryGain || stop.stop_requested()) return fail(first.error());
    auto again = extract_keyframe(segment.path, second, tag, clock, stop);
    if (!again) return fail(again.error());
    return Picture{std::make_shared<const std::string>(std::move(*again)),
                   frame_time(segment, second)};
}

}  // namespace

// ---- locating and cutting -----------------------------------------------------

KfLocation kf_locate(const std::vector<SegmentFile>& segments, UtcTime t,
                     std::uint32_t segment_secs, UtcTime now) {
    const double window = 2.0 * static_cast<double>(segment_secs);
    if (const auto at = locate_segment(segments, t, segment_secs);
        at && at->offset_secs <= window) {
        // A file still being written is not cut yet, even though it already covers the moment; the
        // row waits for a later call.
        if (segment_still_written(*at->segment, segments, now, segment_secs))
            return {KfLocation::Kind::NotYet};
        // An index is returned rather than the segment, because cut_located also needs the segment
        // after it. It refers to the vector passed in here, so the caller must use it with that
        // same vector.
        const auto first = std::find_if(segments.begin(), segments.end(),
                                        [&](const auto& s) { return s.name == at->segment->name; });
        return {KfLocation::Kind::Found, static_cast<std::size_t>(first - segments.begin()),
                at->offset_secs};
    }
    // A segment that starts after t shows that recording has moved on, so no file for t is still
    // to come.
    if (std::any_of(segments.begin(), segments.end(), [&](const auto& s) { return s.start > t; }))
        return {KfLocation::Kind::Missing};
    // Without a later segment the file may still appear. With 60 s segments a moment 90 s ago is
    // NotYet, and one 120 s ago is Missing. A moment ahead of the clock gives a negative age and
    // is NotYet too.
    if (now - t < std::chrono::seconds{2LL * segment_secs}) return {KfLocation::Kind::NotYet};
    return {KfLocation::Kind::Missing};
}

std::string keyframe_file_name(std::string_view tag) {
    std::string safe(tag);
    // The tag is a row id from the cloud, so every byte outside letters, digits and "-" becomes
    // "_" and no path separator gets into the name: "a/b.1" gives "dezizidado-kf-a_b_1.jpg".
    for (char& c : safe) {
        const bool keep =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!keep) c = '_';
    }
    return fmt::format("dezizidado-kf-{}.jpg", safe);
}

std::vector<std::string> keyframe_ffmpeg_args(const std::filesystem::path& segment,
                                              double offset_secs,
                                              const std::filesystem::path& output) {
    // "-ss" stands before "-i", which makes ffmpeg seek in the input instead of decoding from the
    // start and discarding frames. The offset is written in milliseconds, the precision frame_time
    // reports.
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-ss",
            fmt::format("{:.3f}", offset_secs),
            "-i",
            segment.string(),
            "-frames:v",
            "1",
            "-q:v",
            "3",
            "-y",
            output.string()};
}

Result<std::string> extract_keyframe(const std::filesystem::path& segment, double offset_secs,
                                     std::string_view tag, const Clock& clock,
                                     std::stop_token stop) {
    const auto program = resolve_ffmpeg_program_verified();
    if (!program) return fail(std::string(kKeyframeNoToolText));
    // A folder of our own: a fixed name in the shared temporary folder could
    // be a planted link that the tool's "-y" would follow.
    auto file = JobFile::create(keyframe_file_name(tag));
    if (!file) return fail("生成关键帧启动失败：" + file.error());
    // Only the folder is wanted: a cut that yields no frame must leave no
    // picture behind, not an empty one.
    (void)file->close();
    ::unlink(file->path().c_str());

    std::vector<std::string> argv{program->string()};
    for (auto& a : keyframe_ffmpeg_args(segment, offset_secs, file->path()))
        argv.push_back(std::move(a));
    // Standard input is null because ffmpeg otherwise reads it for interactive commands.
    auto child = Child::spawn(
        {.argv = std::move(argv), .in = Stdio::Null, .out = Stdio::Inherit, .err = Stdio::Inherit});
    if (!child) return fail("生成关键帧启动失败：" + child.error());
    auto status = child->wait_until(clock, clock.mono() + kKeyframeCutLimit, stop);
    // No status means the child was not seen to end before the limit or a stop. It is killed and
    // waited for before the return, so it is no longer writing to the job's folder.
    if (!status) {
        child->kill_and_wait();
        return fail(std::string(kKeyframeCutFailedText));
    }
    if (!status->success()) return fail(std::string(kKeyframeCutFailedText));
    // ffmpeg can exit with success without having written a frame, for instance when the seek
    // lands past the last one. Since the file was unlinked above, that shows up here as a read
    // failure, and cut_located can try its earlier point.
    auto bytes = read_file(file->path());
    if (!bytes) return fail("读取关键帧失败：" + bytes.error().message());
    return std::move(*bytes);
}

// ---- rows, groups and failures --------------------------------------------------

std::string keyframes_poll_query(std::string_view hub_id, bool full_columns) {
    return cloud::RestQuery()
        .eq("hub_id", hub_id)
        .eq("status", "pending")
        .order("created_at")
        .limit(kKeyframePollLimit)
        .select(full_columns ? kFullColumns : kOldColumns)
        .str();
}

std::optional<KeyframeRow> keyframe_from_row(const json& row) {
    // A row without a text id or a readable captured_at yields nothing and is passed over by
    // process_keyframes without a failure record. A missing window_id is accepted.
    if (!row.is_object()) return std::nullopt;
    auto id = json_access::text(row, "id");
    if (!id) return std::nullopt;
    const auto at = row.find("captured_at");
    if (at == row.end()) return std::nullopt;
    const auto captured = parse_cloud_ts(*at);
    if (!captured) return std::nullopt;
    return KeyframeRow{std::move(*id), *captured, json_access::text(row, "window_id")};
}

std::string keyframe_group_key(const KeyframeRow& row) {
    // Rows of window "w7" captured at seconds 10.2 and 10.9 share the key "w|w7|10"; one at 11.0
    // gets "w|w7|11". The "w" and "r" prefixes keep a window's key from ever equalling that of a
    // single row.
    if (row.window_id)
        return fmt::format("w|{}|{}", *row.window_id, whole_unix_secs(row.captured_at));
    return fmt::format("r|{}", row.id);
}

std::vector<KeyframeGroup> group_keyframes(const std::vector<KeyframeRow>& rows) {
    std::vector<KeyframeGroup> groups;
    // Holds positions, not pointers, because the vector moves its groups as it grows. Groups keep
    // the order in which their first row was read.
    std::map<std::string, std::size_t, std::less<>> at;
    for (const auto& row : rows) {
        auto key = keyframe_group_key(row);
        auto [it, fresh] = at.try_emplace(key, groups.size());
        if (fresh) groups.push_back({std::move(key), {}});
        groups[it->second].rows.push_back(row);
    }
    return groups;
}

std::chrono::seconds kf_pause(std::uint32_t attempts) {
    // Counted after the failure has been added, so the first failure pauses 60 s, the second 300
    // s, the third 900 s and later ones 3600 s. Zero is treated like one.
    switch (attempts) {
        case 0:
        case 1: return std::chrono::seconds{60};
        case 2: return std::chrono::seconds{300};
        case 3: return std::chrono::seconds{900};
        default: return std::chrono::seconds{3600};
    }
}

bool kf_give_up(const KfAttempt& attempt, UtcTime now) {
    // Either limit is enough: many failures in a short time, or few failures spread over the whole
    // age.
    return attempt.attempts >= kKeyframeMaxFailures ||
           now - attempt.first_failed_at >= kKeyframeGiveUpAge;
}

// ---- the step ---------------------------------------------------------------------

std::expected<std::vector<json>, std::string> poll_keyframes(const PvCloudContext& ctx,
                                                             std::stop_token stop) {
    auto rows = ctx.client.get(kKeyframesTable, keyframes_poll_query(ctx.hub_id, true), stop);
    // Any error leads to the second read, not just one about an unknown column; only the second
    // error reaches the caller.
    if (!rows) {
        spdlog::warn("dezizidado: 快照待办全列集拉取失败（{}），回落存量列集", rows.error());
        rows = ctx.client.get(kKeyframesTable, keyframes_poll_query(ctx.hub_id, false), stop);
        if (!rows) return std::unexpected(rows.error());
    }
    if (!rows->is_array()) return std::vector<json>{};
    return std::vector<json>(rows->begin(), rows->end());
}

void kf_complete_error(const cloud::MachineApi& api, std::string_view keyframe_id,
                       std::string_view text, std::stop_token stop) {
    const json body{{"items", json::array({{{"error", text}, {"keyframeId", keyframe_id}}})}};
    auto sent = api.post_json_inner(cloud::kKeyframesCompletePath, body, false, stop);
    if (!sent)
        spdlog::warn("dezizidado: 快照 {} 终态回写失败（下轮重试）：{}", log_field(keyframe_id),
                     sent.error());
}

void kf_note_failure(const std::shared_ptr<DeziZidadoHandle>& handle, const cloud::MachineApi& api,
                     const std::string& keyframe_id, std::string_view reason,
                     std::stop_token stop) {
    const auto now = handle->clock()->now();
    // A first failure starts at count 0 and becomes 1 on the next line. Later failures keep the
    // stored first_failed_at, from which the age limit is measured. Counting before kf_give_up
    // means that the failure reaching the maximum gives up at once instead of pausing again.
    KfAttempt record = handle->kf_attempt(keyframe_id).value_or(KfAttempt{now, now, 0});
    ++record.attempts;
    if (kf_give_up(record, now)) {
        spdlog::warn("dezizidado: 快照 {} 多次处理失败放弃，最后原因：{}", log_field(keyframe_id),
                     log_field(reason));
        kf_complete_error(api, keyframe_id, kKeyframeGiveUpText, stop);
        // The record goes even if the final state could not be written; a row that is still
        // pending then comes back with a fresh count.
        handle->kf_attempt_clear(keyframe_id);
        return;
    }
    record.next_try_at = now + kf_pause(record.attempts);
    handle->kf_attempt_set(keyframe_id, record);
}

namespace {

// Sign, upload and complete one batch of pictured keyframes.
void exchange_batch(const std::shared_ptr<DeziZidadoHandle>& handle, const cloud::MachineApi& api,
                    std::span<const ReadyKeyframe> batch, std::stop_token stop) {
    auto note = [&](const std::string& id, std::string_view reason) {
        kf_note_failure(handle, api, id, reason, stop);
    };
    json ids = json::array();
    for (const auto& kf : batch) ids.push_back(kf.id);
    auto granted =
        api.post_json_inner(cloud::kKeyframesSignPath, {{"keyframeIds", ids}}, false, stop);
    // Stop is checked before the result, here and after the later requests, so that a request cut
    // short by shutdown is not counted as a failure of its keyframes.
    if (stop.stop_requested()) return;
    if (!granted) {
        for (const auto& kf : batch) note(kf.id, granted.error());
        return;
    }

    std::set<std::string, std::less<>> signed_ids;
    std::vector<UploadGroup> uploads;
    if (const auto items = granted->find("items"); items != granted->end() && items->is_array())
        for (const auto& item : *items) {
            if (!item.is_object()) continue;
            auto id = json_access::text(item, "keyframeId");
            auto url = json_access::text(item, "uploadUrl");
            auto key = json_access::text(item, "objectKey");
            // A grant lacking one of the three texts is not entered in signed_ids, so its keyframe
            // is noted as not signed below.
            if (!id || !url || !key) continue;
            signed_ids.insert(*id);
            const auto kf = std::find_if(batch.begin(), batch.end(),
                                         [&](const auto& k) { return k.id == *id; });
            if (kf == batch.end()) continue;
            // Keyframes granted the same object key are uploaded once. If three keyframes get keys
            // A, A and B, there are two uploads but three completion items, and both items for A
            // report the size and frame time of the picture really sent.
            auto group = std::find_if(uploads.begin(), uploads.end(),
                                      [&](const auto& g) { return g.object_key == *key; });
            if (group == uploads.end())
                uploads.push_back({std::move(*key), std::move(*url), kf->picture, {*id}});
            else
                group->ids.push_back(*id);
        }
    for (const auto& kf : batch)
        if (!signed_ids.contains(kf.id)) note(kf.id, kKeyframeNotSignedText);

    json complete = json::array();
    for (const auto& group : uploads) {
        auto put = api.put_bytes(group.url, *group.picture.jpeg, "image/jpeg", stop);
        if (stop.stop_requested()) return;
        // A failed upload costs only the keyframes of its own group; the other groups are still
        // uploaded and completed.
        if (!put) {
            for (const auto& id : group.ids) note(id, put.error());
            continue;
        }
        for (const auto& id : group.ids)
            complete.push_back({{"bytes", group.picture.jpeg->size()},
                                {"capturedAt", format_rfc3339_offset(group.picture.frame_time)},
                                {"keyframeId", id},
                                {"objectKey", group.object_key}});
    }
    if (complete.empty()) return;

    auto done =
        api.post_json_inner(cloud::kKeyframesCompletePath, {{"items", complete}}, false, stop);
    if (stop.stop_requested()) return;
    if (!done) {
        for (const auto& item : complete) note(item["keyframeId"].get<std::string>(), done.error());
        return;
    }
    std::set<std::string, std::less<>> acknowledged;
    if (const auto results = done->find("results"); results != done->end() && results->is_array())
        for (const auto& result : *results) {
            if (!result.is_object()) continue;
            const auto id = json_access::text(result, "keyframeId");
            const auto ok = result.find("ok");
            // A result without a boolean "ok" is not entered in acknowledged, so the loop after
            // this one notes its keyframe as having no result.
            if (!id || ok == result.end() || !ok->is_boolean()) continue;
            acknowledged.insert(*id);
            if (ok->get<bool>())
                handle->kf_attempt_clear(*id);
            else
                note(*id, json_access::text(result, "message")
                              .value_or(std::string(kKeyframeRefusedText)));
        }
    // Silence about an item counts as a failure; otherwise its row would be cut and uploaded again
    // on the next call without any pause.
    for (const auto& item : complete) {
        const auto& id = item["keyframeId"].get_ref<const std::string&>();
        if (!acknowledged.contains(id)) note(id, kKeyframeNoResultText);
    }
}

}  // namespace

void process_keyframes(const PvCloudContext& ctx, const DeziZidadoSection& section,
                       const std::shared_ptr<DeziZidadoHandle>& handle,
                       const std::filesystem::path& segments_root, std::stop_token stop) {
    if (!ctx.api) {
        // The return value decides only whether this call logs; the step is skipped either way,
        // before any row is read.
        if (handle->keyframes_no_channel.failed("no channel", handle->clock()->now()))
            spdlog::warn("dezizidado: 机器通道未配置，本轮跳过事件快照");
        return;
    }
    if (auto lasted = handle->keyframes_no_channel.ended(handle->clock()->now()))
        spdlog::info("dezizidado: 机器通道已就绪（此前未配置 {} 秒），恢复事件快照", *lasted);
    const auto rows = poll_keyframes(ctx, stop);
    if (!rows) {
        spdlog::warn("dezizidado: 拉取快照待办失败：{}", rows.error());
        return;
    }
    if (rows->empty()) return;

    const Clock& clock = *handle->clock();
    // One reading of the clock serves the segment scan, the pause check and kf_locate, so the rows
    // of a call are judged at the same moment.
    const auto now = clock.now();
    const std::uint32_t secs = section.segment_seconds;
    const auto live = live_segments(scan_segments(segments_root), now, secs);
    std::vector<KeyframeRow> due;
    for (const auto& row : *rows) {
        auto kf = keyframe_from_row(row);
        if (!kf) continue;
        // A pausing row is left out until next_try_at is reached; at exactly that time it is due.
        if (const auto record = handle->kf_attempt(kf->id); record && record->next_try_at > now)
            continue;
        due.push_back(std::move(*kf));
    }

    // Groups landing on the same segment and second share one cut.
    std::map<std::pair<std::string, std::int64_t>, Picture> cache;
    std::vector<ReadyKeyframe> ready;
    for (const auto& group : group_keyframes(due)) {
        if (stop.stop_requested()) return;
        // The first row speaks for its group: a window's rows fall within the same second, and a
        // row without a window is alone in its group.
        const UtcTime moment = group.rows.front().captured_at;
        const auto where = kf_locate(live, moment, secs, now);
        // Waiting for a segment is not a failure: nothing is recorded, and a row that stays
        // pending is read again by a later call.
        if (where.kind == KfLocation::Kind::NotYet) continue;
        // Waiting cannot bring the recording back, so the rows get their final error at once,
        // without pauses or counting.
        if (where.kind == KfLocation::Kind::Missing) {
            for (const auto& row : group.rows) {
                kf_complete_error(*ctx.api, row.id, kKeyframeMissingText, stop);
                handle->kf_attempt_clear(row.id);
            }
            continue;
        }
        // Has no window in it, so groups of different windows that want the same second share a
        // picture. A failed cut is not stored, and the next group with this key tries again.
        const auto cache_key = std::pair{live[where.index].name, whole_unix_secs(moment)};
        auto cached = cache.find(cache_key);
        if (cached == cache.end()) {
            auto cut = cut_located(live, where.index, where.offset_secs, secs,
                                   group.rows.front().id, clock, stop);
            // Comes before the failure is noted, because a stop also makes the cut fail.
            if (stop.stop_requested()) return;
            if (!cut) {
                for (const auto& row : group.rows)
                    kf_note_failure(handle, *ctx.api, row.id, cut.error(), stop);
                continue;
            }
            cached = cache.emplace(cache_key, std::move(*cut)).first;
        }
        for (const auto& row : group.rows) ready.push_back({row.id, cached->second});
    }

    // The min shortens the last batch to what is left: if the batch size were 10, 23 keyframes
    // would go as 10, 10 and 3. Failures inside one batch do not keep the next from being sent.
    for (std::size_t at = 0; at < ready.size() && !stop.stop_requested(); at += kKeyframeBatch)
        exchange_batch(handle, *ctx.api,
                       std::span(ready).subspan(at, std::min(kKeyframeBatch, ready.size() - at)),
                       stop);
}

}  // namespace plenwarth
