/*
 * Keeps packing-video state in memory and passes it between threads: a writer stores a value in a
 * field, a reader later takes a copy. Functions that must test and change do both in one lock hold
 * and tell by their result which caller won; the play slot, the session marks and the segment
 * baseline work this way. Changes to the live request book compare fork URLs before and after, so
 * a key's generation moves with its URL. Slow work, such as listing devices, sits between two
 * short lock holds: look in the cache, fetch, store. The download lane pairs a locked queue with
 * atomic flags, and status_json gathers copies of many fields into one object.
 */
#include "packvideo/dezizidado/handle.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/atomic_file.hpp"
#include "base/enum_text.hpp"
#include "base/time.hpp"
#include "base/time_units.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/binding_plan.hpp"
#include "packvideo/dezizidado/pv_state_view.hpp"
#include "packvideo/dezizidado/snapshots.hpp"

namespace plenwarth {

namespace {

// stat follows symbolic links, so a link whose target is gone counts as a failure like a missing
// file. The caller must then supply a time of its own.
std::optional<UtcTime> file_mtime(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return mtime_of(st);
}

// Changes the book under its write lock: `keys` names the affected keys
// (read from the book before the change), `change` changes it; every key whose
// effective URL differs afterwards is bumped once.
template <class Keys, class Change>
void change_book(Locked<LiveRequestBook>& book, Keys&& keys, Change&& change) {
    book.write([&](LiveRequestBook& b) {
        // Holds its own copies of the keys and URLs, because the change may erase the very entries
        // they were read from. An absent URL is recorded too, so that gaining or losing one counts
        // as a difference.
        std::vector<std::pair<std::string, std::optional<std::string>>> before;
        for (const std::string& key : keys(std::as_const(b)))
            before.emplace_back(key, b.effective_fork_url(key));
        change(b);
        // The comparison runs once per listed entry, so `keys` must name each key once: a key
        // listed twice whose URL changed would be bumped twice. A change that leaves the URL text
        // as it was, such as a new session with the same URL, bumps nothing.
        for (const auto& [key, url] : before)
            if (b.effective_fork_url(key) != url) b.bump(key);
    });
}

// The keys of the requests and of the armed set, each once.
std::set<std::string> requested_and_armed(const LiveRequestBook& b) {
    // Using a set joins the two sources without duplicates, which change_book needs: armed {a, b}
    // and requests for {b, c} give {a, b, c}.
    std::set<std::string> keys(b.armed.begin(), b.armed.end());
    for (const auto& [key, req] : b.requests) keys.insert(key);
    return keys;
}

}  // namespace

// ---- construction -------------------------------------------------------------

DeziZidadoHandle::DeziZidadoHandle(Private, SharedLiveBook book, std::shared_ptr<Clock> clock,
                                   CameraListing listing)
    : clock_(std::move(clock)),
      listing_(std::move(listing)),
      status_(RecorderStatus{.updated_at = clock_->now()}),
      preview_(PreviewState{}),
      segments_dir_(DeziZidadoSection{}.resolved_segments_dir()),
      live_(std::move(book)) {}

std::shared_ptr<DeziZidadoHandle> DeziZidadoHandle::create(std::shared_ptr<Clock> clock,
                                                           CameraListing listing) {
    return with_live_book(std::make_shared<Locked<LiveRequestBook>>(LiveRequestBook{}),
                          std::move(clock), std::move(listing));
}

std::shared_ptr<DeziZidadoHandle> DeziZidadoHandle::with_live_book(SharedLiveBook book,
                                                                   std::shared_ptr<Clock> clock,
                                                                   CameraListing listing) {
    // A null clock must be replaced before the handle is built, because the constructor calls
    // clock_->now() for the first status stamp.
    if (!clock) clock = system_clock();
    if (!book) book = std::make_shared<Locked<LiveRequestBook>>(LiveRequestBook{});
    // make_shared needs a public constructor; the Private tag, which code outside the class cannot
    // name, steers callers to the factory functions.
    return std::make_shared<DeziZidadoHandle>(Private{}, std::move(book), std::move(clock),
                                              std::move(listing));
}

std::shared_ptr<DeziZidadoHandle> DeziZidadoHandle::child_handle() const {
    // Passing live_ hands over the pointer, so both handles change the same book under the same
    // lock. All other fields start afresh: the child's segments folder is the default one, not the
    // parent's, until set_segments_dir is called on it.
    return with_live_book(live_, clock_, listing_);
}

// ---- recorder status ----------------------------------------------------------

RecorderStatus DeziZidadoHandle::status() const { return status_.snapshot(); }

void DeziZidadoHandle::set_status(RecorderState state, std::string detail) {
    // The clock is read before the lock is taken, so the hold covers only the three assignments.
    const UtcTime now = clock_->now();
    status_.write([&](RecorderStatus& s) {
        s.state = state;
        s.detail = std::move(detail);
        s.updated_at = now;
    });
}

void DeziZidadoHandle::update_status(const std::function<void(RecorderStatus&)>& change) {
    // `change` runs while the status lock is held, so it must not call status(), set_status() or
    // update_status() on this handle: it would wait for its own lock. updated_at is not stamped
    // here; `change` has to set it where a new stamp is wanted.
    status_.write([&](RecorderStatus& s) { change(s); });
}

HonestyVerdict DeziZidadoHandle::honesty() const { return honesty_.get(); }
void DeziZidadoHandle::set_honesty(HonestyVerdict verdict) { honesty_.set(verdict); }

nlohmann::json DeziZidadoHandle::status_json(
    bool enabled, bool rtsp_secret_set, bool endpoint_configured, std::string_view inference_mode,
    const std::vector<CameraIdentityEntry>& identity) const {
    using nlohmann::json;
    // One copy serves all the status fields below, so "state", "recording" and "detail" belong to
    // the same moment. The other values are read one after another under their own locks and may
    // be slightly newer.
    const RecorderStatus st = status();
    // Reads the cache directly rather than through discovered_devices(), which could start a
    // blocking listing. The age of the list is not checked here.
    auto devices = discovered_.with(
        [](const auto& cache) { return cache ? cache->first : std::vector<DiscoveredDevice>{}; });
    // Works on the copy, so the resolved keys reach the JSON but not the cache, and each call
    // resolves with the identity list it was given.
    devices = resolve_discovered(identity, std::move(devices));
    const auto [overlay_reason, pending] = report_overlay();
    const auto access = camera_access();

    json j = json::object();
    j["state"] = recorder_state_word(st.state);
    j["recording"] = st.state == RecorderState::Recording;
    j["enabled"] = enabled;
    // Absent values become JSON null rather than a missing key, so a reader can rely on the key
    // being there.
    j["cameraAccess"] = access ? json(rec::enum_text(*access)) : json(nullptr);
    j["pendingSegments"] = pending;
    j["detail"] = st.detail;
    j["last_segment_at"] =
        st.last_segment_at ? json(format_rfc3339_offset(*st.last_segment_at)) : json(nullptr);
    j["disk_used_bytes"] = st.disk_used_bytes;
    j["disk_cap_bytes"] = st.disk_cap_bytes;
    j["over_cap_protected"] = st.over_cap_protected;
    j["updated_at"] = format_rfc3339_offset(st.updated_at);
    j["discovered_devices"] = json(to_json(devices));
    j["cameras"] = json(to_json(camera_statuses()));
    j["rtsp_secret_set"] = rtsp_secret_set;
    j["inference"] = {{"endpoint_configured", endpoint_configured},
                      {"mode", std::string(inference_mode)}};
    // The verdict is read last: it holds over whatever the overlay reported.
    const auto reason = pv_reason_code(honesty(), overlay_reason);
    j["reasonCode"] = reason ? json(*reason) : json(nullptr);
    return j;
}

std::optional<CameraAccess> DeziZidadoHandle::camera_access() const { return camera_access_.get(); }
void DeziZidadoHandle::set_camera_access(std::optional<CameraAccess> access) {
    camera_access_.set(access);
}

bool DeziZidadoHandle::is_stalled() const { return stalled_.get(); }
void DeziZidadoHandle::set_stalled(bool stalled) { stalled_.set(stalled); }
bool DeziZidadoHandle::blocked_flag() const { return blocked_.get(); }
void DeziZidadoHandle::set_blocked_flag(bool blocked) { blocked_.set(blocked); }

// There is one latch, not a set: latching fingerprint B after A makes recorder_blocked(A) false
// again.
void DeziZidadoHandle::block_recorder(std::string fingerprint) {
    recorder_block_.set(std::move(fingerprint));
}
bool DeziZidadoHandle::recorder_blocked(std::string_view fingerprint) const {
    return recorder_block_.with(
        [&](const std::optional<std::string>& latch) { return latch && *latch == fingerprint; });
}
void DeziZidadoHandle::clear_recorder_block() { recorder_block_.set(std::nullopt); }
std::optional<std::string> DeziZidadoHandle::recorder_block() const {
    return recorder_block_.get();
}

std::optional<std::uint32_t> DeziZidadoHandle::capture_pid() const { return capture_pid_.get(); }
void DeziZidadoHandle::set_capture_pid(std::optional<std::uint32_t> pid) { capture_pid_.set(pid); }

std::optional<ReleaseDebt> DeziZidadoHandle::release_debt() const { return release_debt_.get(); }

void DeziZidadoHandle::note_release_debt(std::optional<std::uint32_t> pid, std::string reason) {
    const UtcTime now = clock_->now();
    // For example, a first note without a pid gives attempts 1 and no pid; a second with pid 41
    // gives attempts 2 and pid 41; a third with pid 57 gives attempts 3 and still pid 41. The
    // reason passed with the second and third is dropped.
    release_debt_.with([&](std::optional<ReleaseDebt>& debt) {
        if (!debt) {
            debt = ReleaseDebt{std::move(reason), pid, now, 1};
            return;
        }
        // The count stops at UINT32_MAX instead of wrapping round to 0, which would make an old
        // debt look new.
        if (debt->attempts < UINT32_MAX) ++debt->attempts;
        if (!debt->pid) debt->pid = pid;
    });
}

void DeziZidadoHandle::clear_release_debt() { release_debt_.set(std::nullopt); }

// ---- segments, baseline and preview -------------------------------------------

std::filesystem::path DeziZidadoHandle::segments_dir() const { return segments_dir_.snapshot(); }

// Only the stored path changes: no folder is created, and the in-memory preview stays, so
// snapshot() can still return the picture from the former folder.
void DeziZidadoHandle::set_segments_dir(std::filesystem::path dir) {
    segments_dir_.write([&](std::filesystem::path& d) { d = std::move(dir); });
}

std::optional<std::filesystem::path> DeziZidadoHandle::segments_root() const {
    return segments_root_.get();
}

auto DeziZidadoHandle::root_usage() const -> std::optional<RootUsage> { return root_usage_.get(); }

void DeziZidadoHandle::set_root_usage(std::uint64_t bytes) {
    // The stamp is the moment of this call, so it should follow the scan directly. Bytes and time
    // are stored as one value and a reader cannot pair a new figure with an old time.
    root_usage_.set(RootUsage{bytes, clock_->mono()});
}

void DeziZidadoHandle::set_segments_root(std::optional<std::filesystem::path> root) {
    segments_root_.set(std::move(root));
}

bool DeziZidadoHandle::advance_segment_baseline(UtcTime t) {
    // Test and store share one lock hold, so of two threads bringing the same new time only one
    // gets true. With a baseline of 10:00, another 10:00 or a 09:59 returns false and 10:01 is
    // stored.
    return segment_baseline_.with([&](std::optional<UtcTime>& baseline) {
        if (baseline && t <= *baseline) return false;
        baseline = t;
        return true;
    });
}

std::optional<UtcTime> DeziZidadoHandle::segment_baseline() const {
    return segment_baseline_.get();
}

std::optional<SnapshotPicture> DeziZidadoHandle::snapshot() {
    const std::filesystem::path file = segments_dir() / kSnapshotFile;
    std::optional<SnapshotPicture> from_file;
    // An empty file is treated like a missing one, so it cannot displace a usable picture in
    // memory.
    if (auto bytes = read_file(file); bytes && !bytes->empty()) {
        UtcTime at = file_mtime(file).value_or(clock_->now());
        from_file = SnapshotPicture{std::move(*bytes), at};
    }
    auto chosen = pick_fresher_snapshot(std::move(from_file), snapshot_cache_.get());
    // With no choice the cache is left alone, so a picture that another thread stored in the
    // meantime is not wiped by an absent one.
    if (chosen) snapshot_cache_.set(chosen);
    return chosen;
}

std::optional<SnapshotPicture> DeziZidadoHandle::snapshot_cache() const {
    return snapshot_cache_.get();
}
void DeziZidadoHandle::set_snapshot_cache(std::optional<SnapshotPicture> picture) {
    snapshot_cache_.set(std::move(picture));
}

PreviewState DeziZidadoHandle::preview() const { return preview_.snapshot(); }

void DeziZidadoHandle::note_snapshot_ok(UtcTime t) {
    preview_.write([&](PreviewState& p) {
        if (!p.last_ok || t > *p.last_ok) p.last_ok = t;
        p.last_error.reset();
    });
}

// last_ok is untouched, so readers can see both the latest error and when a picture last
// succeeded. Passing nullopt clears the error without claiming a success.
void DeziZidadoHandle::set_preview_error(std::optional<std::string> error) {
    preview_.write([&](PreviewState& p) { p.last_error = std::move(error); });
}

// ---- local cameras and modes --------------------------------------------------

std::vector<DiscoveredDevice> DeziZidadoHandle::discovered_devices() {
    // Ages are measured in monotonic time, so setting the system clock neither expires the cache
    // nor prolongs it.
    const MonoTime asked = clock_->mono();
    auto cached =
        discovered_.with([&](const auto& cache) -> std::optional<std::vector<DiscoveredDevice>> {
            // Whole seconds are compared, which is why the limit is 29 for a 30 s cache: an age of
            // 29.9 s counts as 29 and is fresh, 30.0 s is stale.
            if (cache && whole_secs(asked - cache->second) <= kDiscoveredFreshSecs)
                return cache->first;
            return std::nullopt;
        });
    if (cached) return std::move(*cached);

    // No lock is held here, so two callers that both find the cache stale may both list; the one
    // that finishes later decides what is kept.
    std::vector<DiscoveredDevice> fresh =
        listing_.devices ? listing_.devices() : discover_video_devices();

    // The clock is read again so that freshness counts from the end of the listing. If it was
    // asked for at 100 s and took 5 s, the result is stamped 105 s and stays fresh until just
    // before 135 s.
    const MonoTime done = clock_->mono();
    return discovered_.with([&](auto& cache) {
        // The cache is looked at anew, since invalidate_discovered_cache() may have emptied it
        // during the listing; then the empty result is stored below. Restamping the kept list
        // holds off the next listing for another full period.
        if (fresh.empty() && cache) {
            cache->second = done;
            return cache->first;
        }
        // emplace replaces the old list and its stamp together. `fresh` is copied in because it is
        // also the return value.
        cache.emplace(fresh, done);
        return fresh;
    });
}

// This also drops the list that discovered_devices() falls back on: if the next listing finds
// nothing, callers get an empty list instead of the former devices.
void DeziZidadoHandle::invalidate_discovered_cache() { discovered_.set(std::nullopt); }

std::vector<VideoMode> DeziZidadoHandle::cached_video_modes(const std::string& device) {
    const MonoTime asked = clock_->mono();
    auto cached =
        video_modes_.with([&](const auto& cache) -> std::optional<std::vector<VideoMode>> {
            auto it = cache.find(device);
            // The limit works as for the device list: 299.9 s counts as 299 and is fresh, 300.0 s
            // leads to a new listing.
            if (it != cache.end() && whole_secs(asked - it->second.second) <= kVideoModesFreshSecs)
                return it->second.first;
            return std::nullopt;
        });
    if (cached) return std::move(*cached);

    std::vector<VideoMode> fresh =
        listing_.modes ? listing_.modes(device) : list_video_modes(device);
    const MonoTime done = clock_->mono();
    // Unlike the device list, an empty result does replace earlier modes. If a listing that ends
    // at 300 s finds none, callers get an empty list until just before 600 s, when the device is
    // asked again.
    video_modes_.with([&](auto& cache) { cache.insert_or_assign(device, std::pair{fresh, done}); });
    return fresh;
}

std::optional<std::vector<VideoMode>> DeziZidadoHandle::peek_video_modes(
    const std::string& device) const {
    // The two kinds of nothing differ: nullopt means this device has no entry, an empty vector
    // means it was listed and no modes came back.
    return video_modes_.with([&](const auto& cache) -> std::optional<std::vector<VideoMode>> {
        auto it = cache.find(device);
        if (it == cache.end()) return std::nullopt;
        return it->second.first;
    });
}

// ---- cloud side ---------------------------------------------------------------

std::optional<std::pair<std::string, std::string>> DeziZidadoHandle::station_binding() const {
    return station_binding_.get();
}
void DeziZidadoHandle::set_station_binding(
    std::optional<std::pair<std::string, std::string>> binding) {
    station_binding_.set(std::move(binding));
}

std::optional<CloudCameraHint> DeziZidadoHandle::cloud_camera_hint() const {
    return cloud_camera_hint_.snapshot();
}
void DeziZidadoHandle::set_cloud_camera_hint(std::optional<CloudCameraHint> hint) {
    cloud_camera_hint_.write([&](auto& h) { h = std::move(hint); });
}

std::optional<bool> DeziZidadoHandle::cloud_desired() const { return cloud_desired_.snapshot(); }
void DeziZidadoHandle::set_cloud_desired(std::optional<bool> desired) {
    cloud_desired_.write([&](auto& d) { d = desired; });
}

std::vector<CloudCameraRow> DeziZidadoHandle::cloud_rows() const { return cloud_rows_.snapshot(); }
void DeziZidadoHandle::set_cloud_rows(std::vector<CloudCameraRow> rows) {
    cloud_rows_.write([&](auto& r) { r = std::move(rows); });
}

void DeziZidadoHandle::set_cloud_identity(
    std::optional<std::pair<std::string, std::string>> identity) {
    // Both ids change in one write. cloud_org_id() and cloud_hub_row_id() are separate reads,
    // though, so a caller that needs both may see a replacement fall between them.
    cloud_identity_.write([&](auto& id) { id = std::move(identity); });
}
std::optional<std::string> DeziZidadoHandle::cloud_org_id() const {
    return cloud_identity_.read([](const auto& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        return id->first;
    });
}
std::optional<std::string> DeziZidadoHandle::cloud_hub_row_id() const {
    return cloud_identity_.read([](const auto& id) -> std::optional<std::string> {
        if (!id) return std::nullopt;
        return id->second;
    });
}

std::vector<CameraRuntimeStatus> DeziZidadoHandle::camera_statuses() const {
    return camera_statuses_.snapshot();
}
void DeziZidadoHandle::set_camera_statuses(std::vector<CameraRuntimeStatus> statuses) {
    camera_statuses_.write([&](auto& s) { s = std::move(statuses); });
}

std::optional<bool> DeziZidadoHandle::live_cloud_enabled() const {
    return live_cloud_enabled_.snapshot();
}
void DeziZidadoHandle::set_live_cloud_enabled(std::optional<bool> enabled) {
    live_cloud_enabled_.write([&](auto& e) { e = enabled; });
}

std::optional<UtcTime> DeziZidadoHandle::sync_watermark() const { return sync_watermark_.get(); }
void DeziZidadoHandle::set_sync_watermark(std::optional<UtcTime> t) { sync_watermark_.set(t); }

std::pair<std::optional<std::string>, std::uint64_t> DeziZidadoHandle::report_overlay() const {
    return report_overlay_.snapshot();
}
void DeziZidadoHandle::set_report_overlay(std::optional<std::string> reason_code,
                                          std::uint64_t pending) {
    // Reason and count are written as one pair, so status_json cannot combine the reason of one
    // report with the pending count of another.
    report_overlay_.write([&](auto& o) { o = {std::move(reason_code), pending}; });
}

// ---- live request book --------------------------------------------------------

std::optional<LiveRequest> DeziZidadoHandle::live_request(std::string_view key) const {
    // The request is copied while the read lock is held; the iterator must not outlive the lock,
    // since a writer could erase the entry.
    return live_->read([&](const LiveRequestBook& b) -> std::optional<LiveRequest> {
        auto it = b.requests.find(std::string(key));
        if (it == b.requests.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<std::string> DeziZidadoHandle::effective_fork_url(std::string_view key) const {
    return live_->read([&](const LiveRequestBook& b) { return b.effective_fork_url(key); });
}

std::int64_t DeziZidadoHandle::live_generation(std::string_view key) const {
    return live_->read([&](const LiveRequestBook& b) -> std::int64_t {
        auto it = b.generations.find(std::string(key));
        return it == b.generations.end() ? 0 : it->second;
    });
}

void DeziZidadoHandle::set_live_request(const std::string& key, LiveRequest request) {
    // `request` may be moved inside the callback because change_book runs the change exactly once.
    // The request is replaced even when its URL matches the old one; only the bump is then left
    // out.
    change_book(
        *live_, [&](const LiveRequestBook&) { return std::vector<std::string>{key}; },
        [&](LiveRequestBook& b) { b.requests.insert_or_assign(key, std::move(request)); });
}

// Arming an armed key or disarming one that is not armed leaves the set, and so the URL and the
// generation, as they were.
void DeziZidadoHandle::set_fork_armed(const std::string& key, bool armed) {
    change_book(
        *live_, [&](const LiveRequestBook&) { return std::vector<std::string>{key}; },
        [&](LiveRequestBook& b) {
            if (armed)
                b.armed.insert(key);
            else
                b.armed.erase(key);
        });
}

void DeziZidadoHandle::clear_live_request_by_session(std::string_view session_id) {
    live_->write([&](LiveRequestBook& b) {
        // The matching keys are collected first, because erasing from the map while looping over
        // it would invalidate the loop's iterator. One session may hold requests under several
        // keys, and all of them go within the same write lock.
        std::vector<std::string> keys;
        for (const auto& [key, req] : b.requests)
            if (req.session_id == session_id) keys.push_back(key);
        for (const auto& key : keys) {
            // The URL is compared around each single erase, so a key whose effective URL stays the
            // same without its request keeps its generation.
            auto before = b.effective_fork_url(key);
            b.requests.erase(key);
            if (b.effective_fork_url(key) != before) b.bump(key);
        }
    });
}

bool DeziZidadoHandle::clear_all_live_requests() {
    bool changed = false;
    change_book(*live_, requested_and_armed, [&](LiveRequestBook& b) {
        // This must be worked out before the two changes below, which destroy the evidence. With
        // no requests and `suppressed` unset the result is true; a second call right after returns
        // false. True does not imply that a key was bumped.
        changed = !b.requests.empty() || !b.suppressed;
        b.requests.clear();
        b.suppressed = true;
    });
    return changed;
}

void DeziZidadoHandle::clear_live_suppression() {
    // Requests are checked along with armed keys because set_live_request stores them even while
    // `suppressed` is set, so some may have arrived since clear_all_live_requests() emptied the
    // book.
    change_book(*live_, requested_and_armed, [](LiveRequestBook& b) { b.suppressed = false; });
}

bool DeziZidadoHandle::live_suppressed() const {
    return live_->read([](const LiveRequestBook& b) { return b.suppressed; });
}

// ---- local play ---------------------------------------------------------------

std::optional<ActivePlay> DeziZidadoHandle::active_play() const { return active_play_.get(); }
// Overwrites the slot without looking at it, so a play already recorded there is forgotten without
// its stop flag being raised. try_begin_play is the variant that refuses when the slot is taken.
void DeziZidadoHandle::set_active_play(std::optional<ActivePlay> play) {
    active_play_.set(std::move(play));
}

std::optional<std::string> DeziZidadoHandle::play_session() const {
    return active_play_.with([](const std::optional<ActivePlay>& p) -> std::optional<std::string> {
        if (!p) return std::nullopt;
        return p->session_id;
    });
}

bool DeziZidadoHandle::play_cancel_session(std::string_view session_id) {
    return active_play_.with([&](std::optional<ActivePlay>& p) {
        if (!p || p->session_id != session_id) return false;
        // A play recorded without a stop flag still counts as found and gives true. The slot stays
        // filled either way, so try_begin_play keeps refusing until clear_active_play or end_play
        // empties it.
        if (p->stop) p->stop->store(true);
        return true;
    });
}

// The id check protects a newer play: if the task of session s1 ends after s2 took the slot, the
// call returns false and s2 stays.
bool DeziZidadoHandle::clear_active_play(std::string_view session_id) {
    return active_play_.with([&](std::optional<ActivePlay>& p) {
        if (!p || p->session_id != session_id) return false;
        p.reset();
        return true;
    });
}

bool DeziZidadoHandle::try_begin_play(ActivePlay play) {
    return active_play_.with([&](std::optional<ActivePlay>& p) {
        if (p) return false;
        p = std::move(play);
        return true;
    });
}

// Matches on the stream id instead of the session id, so it can tell apart two plays that carry
// the same session id.
bool DeziZidadoHandle::end_play(std::string_view stream_id) {
    return active_play_.with([&](std::optional<ActivePlay>& p) {
        if (!p || p->stream_id != stream_id) return false;
        p.reset();
        return true;
    });
}

// ---- event keyframes ----------------------------------------------------------

std::optional<KfAttempt> DeziZidadoHandle::kf_attempt(std::string_view keyframe_id) const {
    return kf_attempts_.with([&](const auto& m) -> std::optional<KfAttempt> {
        auto it = m.find(keyframe_id);
        if (it == m.end()) return std::nullopt;
        return it->second;
    });
}
void DeziZidadoHandle::kf_attempt_set(const std::string& keyframe_id, KfAttempt attempt) {
    kf_attempts_.with([&](auto& m) { m.insert_or_assign(keyframe_id, attempt); });
}
void DeziZidadoHandle::kf_attempt_clear(std::string_view keyframe_id) {
    kf_attempts_.with([&](auto& m) {
        // Looks up first and erases by iterator: the map's std::less<> lets find take a
        // string_view directly, while erase by such a key came only with C++23. b3_unmark and
        // b3_queue_unmark do the same. An unknown id is ignored.
        if (auto it = m.find(keyframe_id); it != m.end()) m.erase(it);
    });
}

// ---- remote sessions and the download lane ------------------------------------

bool DeziZidadoHandle::b3_try_mark(const std::string& session_id) {
    // The insert is both the check and the mark, so when two threads try the same session at once
    // only one gets true. Whoever got true should call b3_unmark at the end, or the session stays
    // active and later attempts are refused.
    return b3_active_.with([&](auto& s) { return s.insert(session_id).second; });
}
void DeziZidadoHandle::b3_unmark(std::string_view session_id) {
    b3_active_.with([&](auto& s) {
        if (auto it = s.find(session_id); it != s.end()) s.erase(it);
    });
}
bool DeziZidadoHandle::b3_is_active(std::string_view session_id) const {
    if (b3_active_.with([&](const auto& s) { return s.contains(session_id); })) return true;
    return b3_queued_.with([&](const auto& s) { return s.contains(session_id); });
}
// Counts the active set alone; sessions marked only as queued, which b3_is_active also reports,
// are left out.
std::size_t DeziZidadoHandle::b3_active_count() const {
    return b3_active_.with([](const auto& s) { return s.size(); });
}
// Marks are not counted: marking a session twice has no further effect, and a single
// b3_queue_unmark removes it.
void DeziZidadoHandle::b3_queue_mark(const std::string& session_id) {
    b3_queued_.with([&](auto& s) { s.insert(session_id); });
}
void DeziZidadoHandle::b3_queue_unmark(std::string_view session_id) {
    b3_queued_.with([&](auto& s) {
        if (auto it = s.find(session_id); it != s.end()) s.erase(it);
    });
}

void DeziZidadoHandle::b3_push_stream(ClaimedSession session) {
    stream_queue_.with([&](auto& q) { q.push_back(std::move(session)); });
}
std::optional<ClaimedSession> DeziZidadoHandle::b3_pop_stream() {
    // The empty test and the removal share one lock hold, so no two callers get the same record
    // and front() is not called on an empty queue. Records leave in the order they were pushed.
    // The queued and active marks are separate sets that the caller has to update itself.
    return stream_queue_.with([](auto& q) -> std::optional<ClaimedSession> {
        if (q.empty()) return std::nullopt;
        ClaimedSession s = std::move(q.front());
        q.pop_front();
        return s;
    });
}
std::size_t DeziZidadoHandle::b3_stream_queue_len() const {
    return stream_queue_.with([](const auto& q) { return q.size(); });
}
void DeziZidadoHandle::b3_push_download(ClaimedSession session) {
    download_queue_.with([&](auto& q) { q.push_back(std::move(session)); });
}
std::optional<ClaimedSession> DeziZidadoHandle::b3_pop_download() {
    return download_queue_.with([](auto& q) -> std::optional<ClaimedSession> {
        if (q.empty()) return std::nullopt;
        ClaimedSession s = std::move(q.front());
        q.pop_front();
        return s;
    });
}
std::size_t DeziZidadoHandle::b3_download_queue_len() const {
    return download_queue_.with([](const auto& q) { return q.size(); });
}

// Only the latest stamp is kept. Being monotonic, it does not make the worker look stalled when
// the system clock is set.
void DeziZidadoHandle::b3_download_stamp() { download_stamp_.set(clock_->mono()); }
std::optional<MonoTime> DeziZidadoHandle::b3_download_stamped_at() const {
    return download_stamp_.get();
}
std::optional<std::string> DeziZidadoHandle::b3_download_current() const {
    return download_current_.get();
}
void DeziZidadoHandle::b3_download_set_current(std::string session_id) {
    download_current_.set(std::move(session_id));
}
void DeziZidadoHandle::b3_download_clear_current() { download_current_.set(std::nullopt); }

bool DeziZidadoHandle::b3_download_maybe_restart() {
    if (b3_download_queue_len() == 0) return false;
    // exchange returns the former value, so the caller that turned false into true gets true and a
    // racing one gets false; a separate load and store could let both start a worker. The queue is
    // checked beforehand so that an empty one leaves the flag alone.
    return !download_restart_.exchange(true, std::memory_order_seq_cst);
}
bool DeziZidadoHandle::b3_download_take_restart() {
    return download_restart_.exchange(false, std::memory_order_seq_cst);
}
bool DeziZidadoHandle::b3_download_raise_worker() {
    // The same swap without the look at the queue, for a caller that wants a worker whatever the
    // queue holds.
    return !download_restart_.exchange(true, std::memory_order_seq_cst);
}
bool DeziZidadoHandle::b3_download_worker_flag() const {
    return download_restart_.load(std::memory_order_seq_cst);
}
std::uint64_t DeziZidadoHandle::b3_lane_generation() const {
    return lane_generation_.load(std::memory_order_seq_cst);
}
std::uint64_t DeziZidadoHandle::b3_lane_bump_generation() {
    // fetch_add returns the value before the addition, hence the + 1: from generation 4 the
    // counter goes to 5 and 5 is returned. Callers that bump at the same time each get a different
    // number.
    return lane_generation_.fetch_add(1, std::memory_order_seq_cst) + 1;
}
DeziZidadoHandle::B3WatchSnapshot DeziZidadoHandle::b3_download_watch_snapshot() const {
    B3WatchSnapshot snap;
    snap.worker = b3_download_worker_flag();
    snap.queue_not_empty = b3_download_queue_len() > 0;
    // The stamp is copied once, so it cannot change between the test and the subtraction. It is
    // read before the clock, which keeps the age from coming out negative. An age of 61.9 s is
    // reported as 61.
    if (const auto stamp = b3_download_stamped_at())
        snap.stamp_age_secs =
            std::chrono::duration_cast<std::chrono::seconds>(clock_->mono() - *stamp).count();
    snap.current = b3_download_current();
    return snap;
}

}  // namespace plenwarth
