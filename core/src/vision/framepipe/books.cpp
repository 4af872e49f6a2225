/*
 * Keeps the newest picture per camera and the process-wide records that steer the capture
 * pipeline, and works out which camera roster is in force. Capture requests wait in a map until a
 * drain releases them, at a limited rate per camera. A new cloud roster is compared with the held
 * one, stored, and only then announced to the waiting loop. Process-wide state is read as copies
 * made under a lock. The queue has no lock, so its caller must serialise access.
 */
#include "vision/framepipe/books.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "base/locked.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/time_json.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

// An update that fails half-way (it throws) leaves its book broken for the
// rest of the process: every later note is dropped and every read gives
// nothing, rather than half-changed state.
struct Books {
    // `with` gives an empty optional once a book is broken, which is why the readers below end in
    // `value_or` or test the result. Separate locks keep one broken book from disabling the other
    // two.
    BreakableLock<TriggerBook> triggers;
    BreakableLock<PipelineHealth> health;
    BreakableLock<std::optional<CloudFrameRoster>> roster;
};

Books& books() {
    static Books b;
    return b;
}

}  // namespace

// The drain splits a key at its first colon, so an origin must contain none while a camera id may:
// "vision:a:b" gives "vision" and "a:b".
std::string frame_camera_key(std::string_view origin, std::string_view camera_id) {
    return fmt::format("{}:{}", origin, camera_id);
}

// ---- queue ---------------------------------------------------------------------

void LatestFrameQueue::offer(QueuedFrame frame) {
    auto key = frame_camera_key(frame.origin, frame.camera_id);
    auto it = frames_.find(key);
    // A capture that finishes late must not push out a newer picture: one taken at 10:00:03 and
    // offered after one from 10:00:05 is dropped.
    if (it != frames_.end() && it->second.captured_at > frame.captured_at) return;
    frames_.insert_or_assign(std::move(key), std::move(frame));
}

void LatestFrameQueue::ack(std::string_view origin, std::string_view camera_id,
                           UtcTime captured_at) {
    // Senders work on copies from `snapshot`, and a newer frame may be offered before they ack.
    // The exact match protects it: an ack for 10:00:00 leaves a frame from 10:00:05 queued.
    auto it = frames_.find(frame_camera_key(origin, camera_id));
    if (it != frames_.end() && it->second.captured_at == captured_at) frames_.erase(it);
}

std::vector<QueuedFrame> LatestFrameQueue::snapshot() const {
    std::vector<QueuedFrame> out;
    out.reserve(frames_.size());
    for (const auto& [key, frame] : frames_) out.push_back(frame);
    std::ranges::stable_sort(out, {}, &QueuedFrame::captured_at);
    return out;
}

void LatestFrameQueue::mark_all_delayed() {
    for (auto& [key, frame] : frames_) frame.delayed = true;
}

// ---- triggers ----------------------------------------------------------------------

std::vector<FrameTrigger> drain_frame_triggers_from(TriggerBook& book, UtcTime now) {
    std::vector<FrameTrigger> out;
    for (auto it = book.pending.begin(); it != book.pending.end();) {
        const std::string& key = it->first;
        if (auto fired = book.last_fired.find(key); fired != book.last_fired.end()) {
            const auto secs =
                std::chrono::duration_cast<std::chrono::seconds>(now - fired->second).count();
            // With the last release at 10:00:00, a drain at 10:00:04.9 counts 4 seconds and leaves
            // the request pending; one at 10:00:05 counts 5 and releases it.
            if (secs <= 4) {
                ++it;
                continue;
            }
        }
        book.last_fired.insert_or_assign(key, now);
        if (auto colon = key.find(':'); colon != std::string::npos)
            out.push_back({key.substr(0, colon), key.substr(colon + 1), it->second.reason});
        // Must come last, because `key` and the reason live in the node that `erase` destroys.
        it = book.pending.erase(it);
    }
    return out;
}

void note_frame_trigger(std::string_view origin, std::string_view camera_id,
                        std::string_view reason, UtcTime now) {
    // `last_fired` is left alone, so repeated notes neither shorten nor extend a camera's wait,
    // and several notes within it end in one release.
    books().triggers.with([&](TriggerBook& t) {
        t.pending.insert_or_assign(frame_camera_key(origin, camera_id),
                                   TriggerBook::Pending{std::string(reason), now});
        return true;
    });
}

std::vector<FrameTrigger> drain_frame_triggers(UtcTime now) {
    return books()
        .triggers.with([&](TriggerBook& t) { return drain_frame_triggers_from(t, now); })
        .value_or(std::vector<FrameTrigger>{});
}

// ---- status ------------------------------------------------------------------------

void FrameStatusBook::note_err(std::string_view origin, std::string_view camera_id,
                               std::string_view code, UtcTime at) {
    std::lock_guard lock(mutex_);
    // Creates the entry on first use. `last_ok_at` is kept, so a reader still sees when the camera
    // last worked.
    auto& e = entries_[frame_camera_key(origin, camera_id)];
    e.last_err_at = at;
    e.last_err_code = std::string(code);
}

void FrameStatusBook::note_ok(std::string_view origin, std::string_view camera_id, UtcTime at) {
    std::lock_guard lock(mutex_);
    auto& e = entries_[frame_camera_key(origin, camera_id)];
    e.last_ok_at = at;
    // Only the code is cleared; `last_err_at` stays. An error time without a code therefore means
    // the camera has recovered since.
    e.last_err_code.reset();
}

std::optional<CameraFrameStatus> FrameStatusBook::get(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::vector<std::pair<std::string, CameraFrameStatus>>> FrameStatusBook::try_list()
    const {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    // A std::map is already in byte order of its keys.
    return std::vector<std::pair<std::string, CameraFrameStatus>>(entries_.begin(), entries_.end());
}

void FrameStatusBook::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

FrameStatusBook& status_book() {
    static FrameStatusBook book;
    return book;
}

// ---- health ------------------------------------------------------------------------

PipelineHealth pipeline_health() {
    return books().health.with([](PipelineHealth& h) { return h; }).value_or(PipelineHealth{});
}

void note_pipeline_state(bool enabled, std::string_view roster_source, std::uint64_t roster_count) {
    books().health.with([&](PipelineHealth& h) {
        h.enabled = enabled;
        h.roster_source = std::string(roster_source);
        h.roster_count = roster_count;
        return true;
    });
}

void note_roster_synced(UtcTime at) {
    books().health.with([&](PipelineHealth& h) {
        h.last_roster_sync_at = at;
        return true;
    });
}

void note_flush_ok(UtcTime at) {
    books().health.with([&](PipelineHealth& h) {
        h.last_flush_ok_at = at;
        return true;
    });
}

std::optional<nlohmann::json> framepipe_health_segment() {
    // The health copy is complete and its lock released before the status book is tried, so the
    // two locks never nest. The segment may thus combine slightly different moments.
    const auto health = books().health.with([](PipelineHealth& h) { return h; });
    if (!health) return std::nullopt;
    auto cameras = status_book().try_list();
    return framepipe_health_segment_from(
        *health, cameras ? *cameras : std::vector<std::pair<std::string, CameraFrameStatus>>{});
}

std::optional<nlohmann::json> framepipe_health_segment_from(
    const PipelineHealth& health,
    const std::vector<std::pair<std::string, CameraFrameStatus>>& cameras) {
    if (cameras.empty() && health.roster_source.empty()) return std::nullopt;
    nlohmann::json list = nlohmann::json::array();
    // The cap affects the list alone: with 60 entries, 50 are listed while "roster_count" still
    // gives the number held in the health record.
    for (std::size_t i = 0; i < cameras.size() && i < kHealthCamerasMax; ++i) {
        const auto& [key, st] = cameras[i];
        list.push_back({{"camera", key},
                        {"last_ok_at", time_or_null(st.last_ok_at)},
                        {"last_err_at", time_or_null(st.last_err_at)},
                        {"last_err_code", st.last_err_code ? nlohmann::json(*st.last_err_code)
                                                           : nlohmann::json(nullptr)}});
    }
    return nlohmann::json{{"v", 1},
                          {"enabled", health.enabled},
                          {"roster_source", health.roster_source},
                          {"roster_count", health.roster_count},
                          {"last_roster_sync_at", time_or_null(health.last_roster_sync_at)},
                          {"last_flush_ok_at", time_or_null(health.last_flush_ok_at)},
                          {"cameras", std::move(list)}};
}

// ---- roster ------------------------------------------------------------------------

std::optional<CloudFrameRoster> cloud_roster() {
    // Two optionals nest here: the outer is empty when the book is broken, the inner when no
    // roster is set. `value_or` folds both into "absent".
    return books()
        .roster.with([](std::optional<CloudFrameRoster>& r) { return r; })
        .value_or(std::nullopt);
}

void set_cloud_roster(std::optional<CloudFrameRoster> roster) {
    const auto changed = books().roster.with([&](std::optional<CloudFrameRoster>& held) {
        // Must run before the move below. Once both sides agree on presence, a set `roster`
        // implies a set `held`, so the dereference is valid; two absent rosters count as
        // unchanged.
        const bool differs =
            held.has_value() != roster.has_value() ||
            (roster && (held->enabled != roster->enabled || held->cameras != roster->cameras));
        // Stored even when nothing differs, so that the sync time moves on.
        held = std::move(roster);
        return differs;
    });
    // Sent after the lock is released, so a woken loop can read the new roster at once. A broken
    // book stores nothing and notifies nobody.
    if (changed.value_or(false)) cloud_roster_changed().notify();
}

Notify& cloud_roster_changed() {
    // Never destroyed: the loop may still wait on it at exit.
    static auto* const notice = new Notify();
    return *notice;
}

EffectiveRoster effective_roster(const FramePipelineSection& section,
                                 const std::optional<CloudFrameRoster>& cloud) {
    // The cloud's switch counts as well as its cameras: `enabled` false there gives a disabled
    // roster even where the local section is enabled.
    if (cloud) return {cloud->cameras, cloud->enabled, "cloud"};
    return {section.cameras, section.enabled, "local"};
}

FrameCameraEntry frame_entry_for_vision_row(const VisionCameraRow& row) {
    FrameCameraEntry e;
    e.origin = "vision";
    e.camera_id = row.id;
    e.nvr_host = row.nvr_host;
    if (row.source_type == "nvr_channel")
        e.source_kind = FrameSourceKind::NvrChannel;
    else if (row.source_type == "usb_hub")
        e.source_kind = FrameSourceKind::UsbSnapshot;
    else
        e.source_kind = FrameSourceKind::DirectRtsp;
    // A sub stream that is set wins over the row's `source_ref`, and with neither the reference is
    // empty. A USB row gets no reference here.
    if (e.source_kind != FrameSourceKind::UsbSnapshot)
        e.source_ref = row.stream_sub ? *row.stream_sub : row.source_ref.value_or("");
    e.enabled = row.status == "active";
    return e;
}

std::optional<bool> parse_frame_switch_value(const nlohmann::json& value) {
    // An object is decided by its "enabled" member alone: {"enabled": "true"} gives nothing,
    // although the bare string "true" is accepted.
    if (value.is_object()) {
        auto it = value.find("enabled");
        if (it != value.end() && it->is_boolean()) return it->get<bool>();
        return std::nullopt;
    }
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_string()) {
        const std::string text = to_lower_ascii(trim(value.get_ref<const std::string&>()));
        if (text == "true") return true;
        if (text == "false") return false;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> pack_snapshot_path(const DeziZidadoSection& section,
                                                        std::string_view camera_id) {
    const auto cameras = effective_cameras(section);
    auto it = std::ranges::find_if(cameras, [&](const LocalCameraEntry& c) {
        return c.camera_id && *c.camera_id == camera_id;
    });
    if (it == cameras.end()) return std::nullopt;
    const auto root = section.resolved_segments_dir();
    // With no configured cameras the snapshot lies directly in the segments directory; otherwise
    // each camera has a subdirectory. The path is only computed, so the file need not exist.
    if (section.cameras.empty()) return root / "snapshot.jpg";
    return root / segment_subdir(*it) / "snapshot.jpg";
}

void reset_framepipe_books_for_tests() {
    auto& b = books();
    b.triggers.reset({});
    b.health.reset({});
    b.roster.reset(std::nullopt);
    // Takes a notification left by an earlier test, so that it cannot wake a loop in the next one.
    cloud_roster_changed().try_take();
    status_book().clear();
}

void break_framepipe_book_for_tests(FramepipeBook which) {
    auto& b = books();
    const auto fail = [](auto&) -> bool { throw std::runtime_error("interrupted update"); };
    switch (which) {
        case FramepipeBook::Triggers: b.triggers.with(fail); break;
        case FramepipeBook::Health: b.health.with(fail); break;
        case FramepipeBook::Roster: b.roster.with(fail); break;
    }
}

}  // namespace plenwarth
