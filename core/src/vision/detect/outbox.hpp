#pragma once
// The detection event outbox: every event row a camera worker produced, kept
// on disk with its key frames until the cloud upload has written it.
//
// Files in the folder (created 0700; files 0600):
//   outbox.jsonl      one entry per line, compact JSON, oldest first
//   outbox.jsonl.new  the next version of outbox.jsonl while it is written
//   kf-{event id}.jpg, kf-{event id}-{role}.jpg   the entries' key frames
// A frame name that a waiting entry already holds (an event that recovers,
// reopens and recovers again while uploads fail) gets "-" and the first 8
// characters of the new entry's UUID before ".jpg", so two entries never
// share a file; ack and the cap delete only frames no other entry names.
//
// Thread safety: one Outbox is shared by every camera worker and the upload;
// all members may be called concurrently. The list in memory is the
// authority; the file is rewritten from it under the lock after every change,
// so two rewrites never overlap. Key frames of a new entry are written before
// the lock is taken for the append.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/record.hpp"
#include "base/result.hpp"

namespace plenwarth {

// An extra key frame of an entry: its role ("before", "onset", "recovered")
// and its file name in the outbox folder.
struct ExtraKeyframe {
    std::string role;
    std::string file;

    bool operator==(const ExtraKeyframe&) const = default;
    static const rec::Schema<ExtraKeyframe>& schema();
};

// One line of outbox.jsonl; members written in this order.
struct OutboxEntry {
    std::string entry_id;                      // "{event id}-{uuid v4}"
    nlohmann::json payload;                    // the event row
    std::optional<std::string> keyframe_file;  // written as null when absent
    std::vector<ExtraKeyframe> extra_keyframes;
    std::string enqueued_at;  // RFC 3339, "+00:00"
    std::uint32_t attempts = 0;

    static const rec::Schema<OutboxEntry>& schema();
};

// What an enqueued row is: an update of an open event (which replaces the
// event's waiting update) or any other row.
enum class OutboxKind { Event, Update };

// A (role, JPEG bytes) pair handed to enqueue.
using RoleFrame = std::pair<std::string, std::string>;

class Outbox {
public:
    // Entries kept after an enqueue; one more drops the oldest non-"P1" one.
    static constexpr std::size_t kCap = 5000;
    static constexpr const char* kFileName = "outbox.jsonl";

    // Loads <folder>/outbox.jsonl; a missing or unreadable file is an empty
    // outbox, lines that do not read (or name a frame that is not a plain
    // "kf-…" file name) are skipped or lose that frame, silently. The file is
    // not rewritten and no cap is applied until the next change. Key-frame
    // files that no loaded entry names (left by a crash between writing a
    // frame and rewriting the queue), and their partial ".new" siblings, are
    // deleted once they are a minute old (a younger one may be another
    // process's enqueue in flight). Never fails.
    static std::shared_ptr<Outbox> open(std::filesystem::path folder,
                                        std::shared_ptr<Clock> clock = system_clock());

    Outbox(std::filesystem::path folder, std::shared_ptr<Clock> clock);

    // Writes the frames, then appends an entry for `payload` (its "event_id"
    // when a string, else "unknown", names the entry and its frames), applies
    // the cap and rewrites the file. Errors: "关键帧落盘失败: {}" or
    // "附加关键帧落盘失败: {}" with the system's text; nothing is enqueued then
    // (frames of this call already written stay until the next open sweeps
    // them). A failed rewrite of the queue file does not fail the call.
    // An Update whose event's newest waiting entry is an update enqueued
    // since the open replaces that entry (taking its attempts and delayed
    // mark); the event's other entries and their frames stay.
    Status enqueue(nlohmann::json payload, std::optional<std::string> keyframe,
                   std::vector<RoleFrame> extra_frames, OutboxKind kind = OutboxKind::Event);

    // A copy of every entry, oldest first.
    std::vector<OutboxEntry> pending() const;
    std::size_t pending_count() const;

    // Removes the entries whose entry_id is in `ids`, rewrites the file and
    // then deletes the frames no other entry names (none when the rewrite
    // failed).
    void ack(const std::set<std::string>& ids);
    // Counts a failed upload pass on each entry whose entry_id is in `ids`.
    void bump_attempts(const std::set<std::string>& ids);

    // Writes `entries` as the new outbox.jsonl through outbox.jsonl.new and a
    // rename; false when that failed. The caller keeps writers apart.
    static bool persist(const std::filesystem::path& folder,
                        const std::vector<OutboxEntry>& entries);

    // The folder joined with the entry's main key-frame name, if any.
    std::optional<std::filesystem::path> keyframe_path(const OutboxEntry& entry) const;
    // (role, path) of each extra frame, in the entry's order.
    std::vector<std::pair<std::string, std::filesystem::path>> extra_keyframe_paths(
        const OutboxEntry& entry) const;

    const std::filesystem::path& dir() const { return dir_; }

private:
    // Frame names held by `entries` and by enqueues in flight. Hold mu_.
    bool name_taken(const std::string& name) const;
    // The same, and names of entries the file still lists. Hold mu_.
    bool name_in_use(const std::string& name) const;
    // Deletes the frames of `gone` that no entry of entries_ names. Hold mu_.
    void delete_unshared_frames(const OutboxEntry& gone) const;
    // Rewrites the file from entries_, then (when that worked) deletes the
    // unshared frames of `gone` and of entries removed before a rewrite that
    // failed. Hold mu_.
    void persist_then_delete(std::vector<OutboxEntry> gone);

    std::filesystem::path dir_;
    std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    std::vector<OutboxEntry> entries_;  // guarded by mu_
    std::set<std::string> reserved_;    // names of enqueues in flight; guarded by mu_
    std::set<std::string> updates_;     // entry ids of waiting updates; guarded by mu_
    // Entries removed while the file still lists them (its rewrite failed):
    // their frames go with the next rewrite that works. Guarded by mu_.
    std::vector<OutboxEntry> unlisted_;
};

// Whether `name` is a plain key-frame file name: "kf-" then no "/", no NUL,
// not "." or "..", ending ".jpg".
bool is_keyframe_name(std::string_view name);

}  // namespace plenwarth
