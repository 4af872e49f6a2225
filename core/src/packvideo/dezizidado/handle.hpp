#pragma once
// DeziZidadoHandle: the one place where the packing-video tasks meet (the
// supervisor and its recorders, the cloud tick, the remote sessions, both live
// modes, the local API and the desktop commands).
//
// HubState builds one handle at start-up (`create`) and shares it for the life
// of the process. The supervisor gives every further camera a `child_handle`:
// a fresh handle that shares only the live request book, so a live request
// reaches every recorder while each camera keeps its own status, preview,
// flags and caches.
//
// Thread safety: every member function may be called from any thread. Each
// field has its own lock (std::mutex, or std::shared_mutex where many read),
// taken for one copy or one change and released before the function returns;
// no function takes two field locks at once, so there is no lock order, and no
// lock is held while the video tool runs or a file is read. Values leave the
// handle as copies. The live request book is the one place where several
// values change together: under one write lock of the shared book.
//
// Time: status stamps and the release debt read the handle's clock's UTC time;
// the listing caches and the download stamp its monotonic time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/notify.hpp"
#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "cloud/cloud_camera_row.hpp"
#include "logging/last_logged.hpp"
#include "packvideo/dezizidado/records.hpp"

namespace plenwarth {

struct CameraIdentityEntry;

// How long a device listing and a device's capture modes stay fresh: a cached
// value at most this many whole seconds old is returned without listing.
inline constexpr std::int64_t kDiscoveredFreshSecs = 29;   // 30 s cache
inline constexpr std::int64_t kVideoModesFreshSecs = 299;  // 300 s cache

// The camera listing behind the two caches. An empty function means the real
// one (discover_video_devices(), list_video_modes()); tests count calls with
// their own. Both are blocking and are never called under a lock.
struct CameraListing {
    std::function<std::vector<DiscoveredDevice>()> devices;
    std::function<std::vector<VideoMode>(std::string_view device)> modes;
};

// The live request book behind its read-write lock, shared by reference.
using SharedLiveBook = std::shared_ptr<Locked<LiveRequestBook>>;

class DeziZidadoHandle {
    struct Private {};

public:
    // ---- construction --------------------------------------------------------

    // A handle with a fresh live request book (empty, not suppressed). Every
    // field starts at its initial value: status Stopped with the idle detail
    // stamped with clock->now(), segments_dir the default section's folder
    // (config_dir()/"dezizidado"), everything else empty, absent, false or None.
    static std::shared_ptr<DeziZidadoHandle> create(std::shared_ptr<Clock> clock = system_clock(),
                                                    CameraListing listing = {});
    // The same around a given book (shared, not copied).
    static std::shared_ptr<DeziZidadoHandle> with_live_book(
        SharedLiveBook book, std::shared_ptr<Clock> clock = system_clock(),
        CameraListing listing = {});
    // A fresh handle sharing only this handle's live request book (and its
    // clock and listing).
    std::shared_ptr<DeziZidadoHandle> child_handle() const;

    DeziZidadoHandle(Private, SharedLiveBook book, std::shared_ptr<Clock> clock,
                     CameraListing listing);
    DeziZidadoHandle(const DeziZidadoHandle&) = delete;
    DeziZidadoHandle& operator=(const DeziZidadoHandle&) = delete;

    const std::shared_ptr<Clock>& clock() const { return clock_; }
    // The shared book itself (the relay-mode loop and tests).
    const SharedLiveBook& live_book() const { return live_; }

    // ---- recorder status -----------------------------------------------------

    RecorderStatus status() const;
    // Replaces state and detail and stamps updated_at with now; the disk
    // figures, last_segment_at and over_cap_protected are kept.
    void set_status(RecorderState state, std::string detail);
    // Changes the status in place under its write lock (the disk refresh and
    // the supervisor write the disk figures and newest-segment time this way).
    // `change` must be quick: no waits, no I/O.
    void update_status(const std::function<void(RecorderStatus&)>& change);

    HonestyVerdict honesty() const;
    void set_honesty(HonestyVerdict verdict);

    // The local API's recorder status object ("dezizidado.status"), every key
    // present: "state", "recording", "enabled", "reasonCode" (the report
    // overlay's, replaced by the honesty verdict's code), "cameraAccess",
    // "pendingSegments", "detail", "last_segment_at", "disk_used_bytes",
    // "disk_cap_bytes", "over_cap_protected", "updated_at" (times RFC 3339
    // with "+00:00"), "discovered_devices" (the cached listing as it is, local
    // keys resolved with `identity`; empty when nothing is cached), "cameras",
    // "rtsp_secret_set", "inference" {"endpoint_configured", "mode"}. The
    // other values are the caller's: `inference_mode` already normalised.
    // Reads copies only; lists nothing.
    nlohmann::json status_json(bool enabled, bool rtsp_secret_set, bool endpoint_configured,
                               std::string_view inference_mode,
                               const std::vector<CameraIdentityEntry>& identity) const;

    // Absent until the first store.
    std::optional<CameraAccess> camera_access() const;
    void set_camera_access(std::optional<CameraAccess> access);

    bool is_stalled() const;
    void set_stalled(bool stalled);
    // Recording blocked by a cloud or fuse latch.
    bool blocked_flag() const;
    void set_blocked_flag(bool blocked);

    // The recorder block latch: a recorder fingerprint latched by a recorder
    // that gave up. recorder_blocked is true when one is latched and equals
    // `fingerprint` exactly.
    void block_recorder(std::string fingerprint);
    bool recorder_blocked(std::string_view fingerprint) const;
    void clear_recorder_block();
    std::optional<std::string> recorder_block() const;

    std::optional<std::uint32_t> capture_pid() const;
    void set_capture_pid(std::optional<std::uint32_t> pid);

    // The outstanding release debt, absent when none.
    std::optional<ReleaseDebt> release_debt() const;
    // No debt: records {reason, pid, now, 1}. A debt: attempts + 1, and its pid
    // taken from `pid` only when it had none; reason and since stay.
    void note_release_debt(std::optional<std::uint32_t> pid, std::string reason);
    void clear_release_debt();

    // ---- segments, baseline and preview --------------------------------------

    std::filesystem::path segments_dir() const;
    void set_segments_dir(std::filesystem::path dir);
    // The whole segments root that retention and the cap cover (every
    // camera's folder under it); none until the supervisor sets it, and then
    // the disk figures cover the handle's own folder.
    std::optional<std::filesystem::path> segments_root() const;
    void set_segments_root(std::optional<std::filesystem::path> root);
    // The live segments' total of the whole root as its last scan found it
    // and when (the handle's clock): the supervisor's round or the cloud tick
    // stores it (see store_root_usage), so the recorder's watch reads the
    // figure instead of scanning every camera's folder itself.
    struct RootUsage {
        std::uint64_t bytes = 0;
        MonoTime at{};
    };
    std::optional<RootUsage> root_usage() const;
    void set_root_usage(std::uint64_t bytes);

    // Stores `t` when no baseline is stored or `t` is strictly later; true when
    // it stored (an equal time returns false).
    bool advance_segment_baseline(UtcTime t);
    std::optional<UtcTime> segment_baseline() const;

    // The preview: "snapshot.jpg" of the segments folder (read with no lock
    // held; unreadable or empty: no candidate; its time the file's
    // modification time, now when that cannot be read) against the in-memory
    // preview, the fresher by pick_fresher_snapshot (the file wins a tie). The
    // choice is stored as the in-memory preview. Blocking (reads a file).
    std::optional<SnapshotPicture> snapshot();
    // The in-memory preview as it is, and its replacement (the disk refresh).
    std::optional<SnapshotPicture> snapshot_cache() const;
    void set_snapshot_cache(std::optional<SnapshotPicture> picture);

    PreviewState preview() const;
    // Stores `t` as last_ok when none is stored or `t` is later; clears
    // last_error in every case.
    void note_snapshot_ok(UtcTime t);
    // Replaces last_error (the recorder's last snapshot degradation).
    void set_preview_error(std::optional<std::string> error);

    // ---- local cameras and modes ---------------------------------------------

    // The device listing, cached 30 s. A stale or missing cache lists with no
    // lock held; a non-empty result replaces the cache; an empty result keeps
    // (and restamps) a cached list and returns it; with nothing cached it is
    // stored and returned. Blocking (may run the video tool).
    std::vector<DiscoveredDevice> discovered_devices();
    // Empties the listing cache.
    void invalidate_discovered_cache();
    // The capture modes of `device`, cached 300 s per device (empty results
    // too; entries are never evicted). Blocking.
    std::vector<VideoMode> cached_video_modes(const std::string& device);
    // The cached modes of `device` whatever their age; nothing when never listed.
    std::optional<std::vector<VideoMode>> peek_video_modes(const std::string& device) const;

    // ---- cloud side ------------------------------------------------------------

    // The (camera id, station id) binding the check plans cached.
    std::optional<std::pair<std::string, std::string>> station_binding() const;
    void set_station_binding(std::optional<std::pair<std::string, std::string>> binding);

    std::optional<CloudCameraHint> cloud_camera_hint() const;
    void set_cloud_camera_hint(std::optional<CloudCameraHint> hint);

    // Whether the cloud wants this station to record; absent until it answered.
    std::optional<bool> cloud_desired() const;
    void set_cloud_desired(std::optional<bool> desired);

    // The cloud's camera rows of this station; empty until the roster loaded.
    std::vector<CloudCameraRow> cloud_rows() const;
    void set_cloud_rows(std::vector<CloudCameraRow> rows);

    // The (organization id, hub row id) pair, replaced as a whole; nothing
    // clears it.
    void set_cloud_identity(std::optional<std::pair<std::string, std::string>> identity);
    std::optional<std::string> cloud_org_id() const;
    std::optional<std::string> cloud_hub_row_id() const;

    std::vector<CameraRuntimeStatus> camera_statuses() const;
    void set_camera_statuses(std::vector<CameraRuntimeStatus> statuses);

    // The cloud's live-viewing switch as the relay loop last saw it.
    std::optional<bool> live_cloud_enabled() const;
    void set_live_cloud_enabled(std::optional<bool> enabled);

    // Start of the newest segment the cloud catalogue accepted whole.
    std::optional<UtcTime> sync_watermark() const;
    void set_sync_watermark(std::optional<UtcTime> t);

    // (reason code last reported, local segments not yet catalogued); (absent,
    // 0) until the first recorder status write. Stored as one pair.
    std::pair<std::optional<std::string>, std::uint64_t> report_overlay() const;
    void set_report_overlay(std::optional<std::string> reason_code, std::uint64_t pending);

    // ---- live request book ---------------------------------------------------
    // Every change below compares each affected key's effective fork URL
    // before and after, under one write lock of the book, and bumps the keys
    // whose URL changed (absent <-> present, or another text).

    std::optional<LiveRequest> live_request(std::string_view key) const;
    // The key's effective fork URL (LiveRequestBook::effective_fork_url).
    std::optional<std::string> effective_fork_url(std::string_view key) const;
    // The key's counter, 0 when never bumped.
    std::int64_t live_generation(std::string_view key) const;
    // Sets or replaces the key's request.
    void set_live_request(const std::string& key, LiveRequest request);
    // Arms (inserts into `armed`) or disarms the key's local fork.
    void set_fork_armed(const std::string& key, bool armed);
    // Removes every request whose session id equals `session_id`, each key
    // compared on its own. No such request: nothing changes.
    void clear_live_request_by_session(std::string_view session_id);
    // Empties the requests and sets `suppressed` (armed keys stay); every key
    // that had an effective URL is bumped. True when the book changed (a
    // request dropped or the mark newly set).
    bool clear_all_live_requests();
    // Clears `suppressed` (the relay loop found the media server alive again);
    // the keys of the requests and of `armed` that gain a URL are bumped.
    void clear_live_suppression();
    bool live_suppressed() const;

    // ---- local play ----------------------------------------------------------

    std::optional<ActivePlay> active_play() const;
    void set_active_play(std::optional<ActivePlay> play);
    // The session id of the play in progress.
    std::optional<std::string> play_session() const;
    // When the play in progress has exactly this session id: raises its stop
    // flag and returns true (the play stays recorded; its task ends when it
    // sees the flag). Otherwise false and nothing changes.
    bool play_cancel_session(std::string_view session_id);
    // Empties the slot when it still holds this session (a play task ending);
    // true when it did.
    bool clear_active_play(std::string_view session_id);
    // Stores `play` when no play is in progress, in one hold of the slot's
    // lock (of two racing starts exactly one gets true); false, nothing
    // changed, when one is.
    bool try_begin_play(ActivePlay play);
    // Empties the slot when it still holds the play of this stream id; true
    // when it did.
    bool end_play(std::string_view stream_id);

    // ---- event keyframes -----------------------------------------------------

    std::optional<KfAttempt> kf_attempt(std::string_view keyframe_id) const;
    void kf_attempt_set(const std::string& keyframe_id, KfAttempt attempt);
    void kf_attempt_clear(std::string_view keyframe_id);

    // ---- remote sessions and the download lane -------------------------------

    // Adds to the active set; false when it was already there.
    bool b3_try_mark(const std::string& session_id);
    void b3_unmark(std::string_view session_id);
    // In the active set, else in the queued set (each checked under its own lock).
    bool b3_is_active(std::string_view session_id) const;
    std::size_t b3_active_count() const;
    void b3_queue_mark(const std::string& session_id);
    void b3_queue_unmark(std::string_view session_id);

    void b3_push_stream(ClaimedSession session);
    std::optional<ClaimedSession> b3_pop_stream();
    std::size_t b3_stream_queue_len() const;
    void b3_push_download(ClaimedSession session);
    std::optional<ClaimedSession> b3_pop_download();
    std::size_t b3_download_queue_len() const;

    // Progress mark of the download worker (monotonic now) and its reader.
    void b3_download_stamp();
    std::optional<MonoTime> b3_download_stamped_at() const;
    std::optional<std::string> b3_download_current() const;
    void b3_download_set_current(std::string session_id);
    void b3_download_clear_current();
    // The download lane's worker flag: raised while a worker runs or is
    // being started, changed only by sequentially consistent swaps.
    // With a non-empty download queue: raises the flag and returns true when
    // it was clear (exactly one of racing callers gets true). With an empty
    // queue: false, the flag untouched.
    bool b3_download_maybe_restart();
    // Raises the flag; true when it was clear (the caller starts the worker).
    bool b3_download_raise_worker();
    // Lowers the flag; true when it was raised.
    bool b3_download_take_restart();
    bool b3_download_worker_flag() const;
    // The lane's generation: the stall watchdog moves it when it replaces a
    // worker, and a worker whose generation moved leaves without touching
    // the flag or the queue.
    std::uint64_t b3_lane_generation() const;
    // Adds 1; the new generation.
    std::uint64_t b3_lane_bump_generation();

    // What the lane's stall watchdog looks at, read one item after the other
    // (no common lock): the worker flag, whether the download queue holds a
    // record, the progress stamp's age in whole seconds (truncated; none
    // without a stamp) and the current download.
    struct B3WatchSnapshot {
        bool worker = false;
        bool queue_not_empty = false;
        std::optional<std::int64_t> stamp_age_secs;
        std::optional<std::string> current;
        bool operator==(const B3WatchSnapshot&) const = default;
    };
    B3WatchSnapshot b3_download_watch_snapshot() const;

    // ---- wake-ups --------------------------------------------------------------

    // Runs the packing-camera discovery at once.
    void request_discovery_refresh() { discovery_refresh.notify(); }
    // Makes the direct-mode live manager claim pending live requests at once.
    void request_live_claim() { live_claim.notify(); }

    // A wake-up given while nobody waits is kept for the next wait.
    Notify discovery_refresh;
    Notify live_claim;

    // ---- repeated log lines ----------------------------------------------------

    // A missing machine channel, told by the session claim round and by the
    // keyframe step when it starts and when it ends (read with the handle's
    // clock), not every round in between.
    RepeatedFailure claim_no_channel;
    RepeatedFailure keyframes_no_channel;
    // A session claim of one mode that fails round after round (a machine
    // API that cannot be reached): told when it starts, changes and ends.
    RepeatedFailure stream_claim_failing;
    RepeatedFailure download_claim_failing;

private:
    const std::shared_ptr<Clock> clock_;
    const CameraListing listing_;

    Locked<RecorderStatus> status_;
    Guarded<std::optional<SnapshotPicture>> snapshot_cache_;
    Locked<PreviewState> preview_;
    Locked<std::filesystem::path> segments_dir_;
    Guarded<std::optional<std::filesystem::path>> segments_root_;
    Guarded<std::optional<RootUsage>> root_usage_;
    Guarded<std::optional<std::pair<std::vector<DiscoveredDevice>, MonoTime>>> discovered_;
    Guarded<std::map<std::string, std::pair<std::vector<VideoMode>, MonoTime>, std::less<>>>
        video_modes_;
    Guarded<std::optional<std::pair<std::string, std::string>>> station_binding_;
    Locked<std::optional<CloudCameraHint>> cloud_camera_hint_{std::nullopt};
    Locked<std::optional<bool>> cloud_desired_{std::nullopt};
    Locked<std::vector<CloudCameraRow>> cloud_rows_{{}};
    Locked<std::optional<std::pair<std::string, std::string>>> cloud_identity_{std::nullopt};
    Locked<std::vector<CameraRuntimeStatus>> camera_statuses_{{}};
    Locked<std::optional<bool>> live_cloud_enabled_{std::nullopt};
    const SharedLiveBook live_;
    Guarded<std::optional<std::string>> recorder_block_;
    Guarded<std::optional<UtcTime>> sync_watermark_;
    Locked<std::pair<std::optional<std::string>, std::uint64_t>> report_overlay_{{std::nullopt, 0}};
    Guarded<bool> stalled_{false};
    Guarded<bool> blocked_{false};
    Guarded<HonestyVerdict> honesty_{HonestyVerdict::None};
    Guarded<std::optional<CameraAccess>> camera_access_;
    Guarded<std::optional<UtcTime>> segment_baseline_;
    Guarded<std::optional<ActivePlay>> active_play_;
    Guarded<std::map<std::string, KfAttempt, std::less<>>> kf_attempts_;
    Guarded<std::set<std::string, std::less<>>> b3_active_;
    Guarded<std::set<std::string, std::less<>>> b3_queued_;
    Guarded<std::deque<ClaimedSession>> stream_queue_;
    Guarded<std::deque<ClaimedSession>> download_queue_;
    Guarded<std::optional<MonoTime>> download_stamp_;
    Guarded<std::optional<std::string>> download_current_;
    Guarded<std::optional<std::uint32_t>> capture_pid_;
    Guarded<std::optional<ReleaseDebt>> release_debt_;
    std::atomic<bool> download_restart_{false};
    std::atomic<std::uint64_t> lane_generation_{0};
};

}  // namespace plenwarth
