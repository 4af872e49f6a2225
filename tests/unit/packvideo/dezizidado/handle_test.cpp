#include "packvideo/dezizidado/handle.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "logging/logging.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

using test::at;

DiscoveredDevice cam(const char* id) { return discovered(id, std::string("Cam ") + id); }

// A listing that counts its runs and answers what the test put in `next`.
struct CountingListing {
    std::shared_ptr<int> device_runs = std::make_shared<int>(0);
    std::shared_ptr<int> mode_runs = std::make_shared<int>(0);
    std::shared_ptr<std::vector<DiscoveredDevice>> next =
        std::make_shared<std::vector<DiscoveredDevice>>();
    std::shared_ptr<std::vector<VideoMode>> next_modes = std::make_shared<std::vector<VideoMode>>();

    CameraListing listing() const {
        return {[r = device_runs, n = next] {
                    ++*r;
                    return *n;
                },
                [r = mode_runs, n = next_modes](std::string_view) {
                    ++*r;
                    return *n;
                }};
    }
};

class Handle : public test::SandboxTest {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(at("2026-12-17T02:00:00Z"));
    CountingListing fake;
    std::shared_ptr<DeziZidadoHandle> h = DeziZidadoHandle::create(clock, fake.listing());
};

TEST_F(Handle, FreshHandleStartsStoppedAndEmpty) {
    const RecorderStatus s = h->status();
    EXPECT_EQ(s.state, RecorderState::Stopped);
    EXPECT_EQ(s.detail, "打包录像未开启（在云端启用）");
    EXPECT_EQ(s.updated_at, clock->now());
    EXPECT_EQ(s.last_segment_at, std::nullopt);
    EXPECT_EQ(s.disk_used_bytes, 0u);
    EXPECT_EQ(s.disk_cap_bytes, 0u);
    EXPECT_FALSE(s.over_cap_protected);

    EXPECT_TRUE(h->camera_statuses().empty());
    EXPECT_EQ(h->cloud_org_id(), std::nullopt);
    EXPECT_EQ(h->cloud_hub_row_id(), std::nullopt);
    EXPECT_EQ(h->cloud_desired(), std::nullopt);
    EXPECT_TRUE(h->cloud_rows().empty());
    EXPECT_EQ(h->cloud_camera_hint(), std::nullopt);
    EXPECT_EQ(h->live_cloud_enabled(), std::nullopt);
    EXPECT_EQ(h->station_binding(), std::nullopt);
    EXPECT_EQ(h->b3_active_count(), 0u);
    EXPECT_EQ(h->b3_stream_queue_len(), 0u);
    EXPECT_EQ(h->b3_download_queue_len(), 0u);
    EXPECT_EQ(h->b3_pop_stream(), std::nullopt);
    EXPECT_EQ(h->b3_download_current(), std::nullopt);
    EXPECT_EQ(h->b3_download_stamped_at(), std::nullopt);
    EXPECT_FALSE(h->b3_download_take_restart());
    EXPECT_EQ(h->honesty(), HonestyVerdict::None);
    EXPECT_EQ(h->camera_access(), std::nullopt);
    EXPECT_FALSE(h->is_stalled());
    EXPECT_FALSE(h->blocked_flag());
    EXPECT_EQ(h->recorder_block(), std::nullopt);
    EXPECT_EQ(h->capture_pid(), std::nullopt);
    EXPECT_EQ(h->release_debt(), std::nullopt);
    EXPECT_EQ(h->segment_baseline(), std::nullopt);
    EXPECT_EQ(h->sync_watermark(), std::nullopt);
    EXPECT_EQ(h->report_overlay(), (std::pair<std::optional<std::string>, std::uint64_t>{}));
    EXPECT_EQ(h->preview(), PreviewState{});
    EXPECT_EQ(h->snapshot_cache(), std::nullopt);
    EXPECT_EQ(h->play_session(), std::nullopt);
    EXPECT_EQ(h->segments_dir(), config_dir() / "dezizidado");
    EXPECT_EQ(h->live_book()->snapshot(), LiveRequestBook{});
    EXPECT_FALSE(h->live_suppressed());
    EXPECT_FALSE(h->discovery_refresh.try_take());
    EXPECT_FALSE(h->live_claim.try_take());
}

TEST_F(Handle, SetStatusKeepsTheDiskFiguresAndStampsTheTime) {
    h->update_status([](RecorderStatus& s) {
        s.disk_used_bytes = 123;
        s.disk_cap_bytes = 456;
        s.last_segment_at = at("2026-12-17T01:59:00Z");
        s.over_cap_protected = true;
    });
    clock->advance(seconds{7});
    h->set_status(RecorderState::Recording, "ok");
    const RecorderStatus s = h->status();
    EXPECT_EQ(s.state, RecorderState::Recording);
    EXPECT_EQ(s.detail, "ok");
    EXPECT_EQ(s.updated_at, at("2026-12-17T02:00:07Z"));
    EXPECT_EQ(s.disk_used_bytes, 123u);
    EXPECT_EQ(s.disk_cap_bytes, 456u);
    EXPECT_EQ(s.last_segment_at, at("2026-12-17T01:59:00Z"));
    EXPECT_TRUE(s.over_cap_protected);
}

// ---- listing caches -----------------------------------------------------------

struct ListStep {
    int advance_s;                          // clock moves this much first
    std::vector<DiscoveredDevice> listing;  // what the tool would list now
    bool invalidate = false;                // empty the cache first
    std::vector<DiscoveredDevice> want;     // what the call returns
    int want_runs;                          // tool runs so far
};

TEST_F(Handle, DeviceListingCache) {
    const std::vector<DiscoveredDevice> two{cam("0"), cam("1")};
    const std::vector<DiscoveredDevice> one{cam("2")};
    struct Case {
        const char* why;
        std::vector<ListStep> steps;
    };
    const std::vector<Case> cases{
        {"10 s apart the tool runs once, 31 s after the first it runs again",
         {{0, two, false, two, 1}, {10, one, false, two, 1}, {21, one, false, one, 2}}},
        {"29 whole seconds old is still fresh, 30 is not",
         {{0, two, false, two, 1}, {29, one, false, two, 1}, {1, one, false, one, 2}}},
        {"an empty listing keeps and restamps the known cameras",
         {{0, two, false, two, 1},
          {31, {}, false, two, 2},
          {29, one, false, two, 2},
          {1, one, false, one, 3}}},
        {"the first listing finds nothing: stored, and no tool for 30 s",
         {{0, {}, false, {}, 1}, {20, two, false, {}, 1}, {10, two, false, two, 2}}},
        {"invalidating lists again at once", {{0, two, false, two, 1}, {1, one, true, one, 2}}},
        {"invalidating then finding nothing stores nothing known",
         {{0, two, false, two, 1}, {1, {}, true, {}, 2}}},
    };
    for (const Case& c : cases) {
        CountingListing f;
        auto handle = DeziZidadoHandle::create(clock, f.listing());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const ListStep& s = c.steps[i];
            clock->advance(seconds{s.advance_s});
            *f.next = s.listing;
            if (s.invalidate) handle->invalidate_discovered_cache();
            EXPECT_EQ(handle->discovered_devices(), s.want) << c.why << ", step " << i;
            EXPECT_EQ(*f.device_runs, s.want_runs) << c.why << ", step " << i;
        }
    }
}

TEST_F(Handle, VideoModeCachePerDevice) {
    const std::vector<VideoMode> hd{{1280, 720, 30, "yuyv422"}};
    EXPECT_EQ(h->peek_video_modes("0"), std::nullopt);

    // Empty results are cached like any other.
    EXPECT_TRUE(h->cached_video_modes("0").empty());
    EXPECT_EQ(*fake.mode_runs, 1);
    *fake.next_modes = hd;
    clock->advance(seconds{299});
    EXPECT_TRUE(h->cached_video_modes("0").empty());
    EXPECT_EQ(*fake.mode_runs, 1);
    EXPECT_EQ(h->peek_video_modes("0"), std::vector<VideoMode>{});

    // Another device has its own entry.
    EXPECT_EQ(h->cached_video_modes("1"), hd);
    EXPECT_EQ(*fake.mode_runs, 2);

    // 300 s after the first listing, device 0 lists again; peek ignores age.
    clock->advance(seconds{1});
    EXPECT_EQ(h->peek_video_modes("0"), std::vector<VideoMode>{});
    EXPECT_EQ(h->cached_video_modes("0"), hd);
    EXPECT_EQ(*fake.mode_runs, 3);
    EXPECT_EQ(h->peek_video_modes("0"), hd);
}

// ---- preview ------------------------------------------------------------------

void write_snapshot(const fs::path& dir, const std::string& bytes, UtcTime mtime) {
    fs::create_directories(dir);
    const fs::path file = dir / "snapshot.jpg";
    std::ofstream(file, std::ios::binary) << bytes;
    const auto since_epoch = mtime.time_since_epoch();
    const auto secs = std::chrono::duration_cast<seconds>(since_epoch);
    timespec ts[2];
    for (auto& t : ts) {
        t.tv_sec = secs.count();
        t.tv_nsec = (since_epoch - secs).count();
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
}

TEST_F(Handle, SnapshotTakesTheFresherPicture) {
    const UtcTime t0 = at("2026-12-17T01:00:00Z");
    const UtcTime t1 = at("2026-12-17T01:00:00.5Z");
    struct Case {
        const char* why;
        std::optional<std::pair<std::string, UtcTime>> file;
        std::optional<SnapshotPicture> memory;
        std::optional<SnapshotPicture> want;
    };
    const std::vector<Case> cases{
        {"neither", std::nullopt, std::nullopt, std::nullopt},
        {"file only", std::pair{std::string("F"), t0}, std::nullopt, SnapshotPicture{"F", t0}},
        {"memory only", std::nullopt, SnapshotPicture{"M", t0}, SnapshotPicture{"M", t0}},
        {"equal times: the file", std::pair{std::string("F"), t0}, SnapshotPicture{"M", t0},
         SnapshotPicture{"F", t0}},
        {"newer file", std::pair{std::string("F"), t1}, SnapshotPicture{"M", t0},
         SnapshotPicture{"F", t1}},
        {"newer memory", std::pair{std::string("F"), t0}, SnapshotPicture{"M", t1},
         SnapshotPicture{"M", t1}},
        {"empty file: the memory", std::pair{std::string(), t1}, SnapshotPicture{"M", t0},
         SnapshotPicture{"M", t0}},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        auto handle = DeziZidadoHandle::create(clock, fake.listing());
        handle->set_segments_dir(dir.path() / "cam1");
        if (c.file) write_snapshot(dir.path() / "cam1", c.file->first, c.file->second);
        handle->set_snapshot_cache(c.memory);
        EXPECT_EQ(handle->snapshot(), c.want) << c.why;
        // The choice becomes the in-memory picture.
        EXPECT_EQ(handle->snapshot_cache(), c.want) << c.why;
    }
}

TEST_F(Handle, NoteSnapshotOkKeepsTheLatestAndAlwaysClearsTheError) {
    struct Case {
        const char* why;
        std::optional<UtcTime> stored;
        UtcTime noted;
        UtcTime want;
    };
    const UtcTime t = at("2026-12-17T01:00:00Z");
    for (const Case& c :
         {Case{"first", std::nullopt, t, t},
          Case{"later", t, t + milliseconds{1}, t + milliseconds{1}},
          Case{"earlier keeps", t, t - seconds{5}, t}, Case{"equal keeps", t, t, t}}) {
        auto handle = DeziZidadoHandle::create(clock, fake.listing());
        if (c.stored) handle->note_snapshot_ok(*c.stored);
        handle->set_preview_error("[SNAP_SPAWN_FAILED] x");
        handle->note_snapshot_ok(c.noted);
        EXPECT_EQ(handle->preview(), (PreviewState{std::nullopt, c.want})) << c.why;
    }
}

// ---- baseline, debt, latches ----------------------------------------------------

TEST_F(Handle, SegmentBaselineOnlyMovesForward) {
    const UtcTime t = at("2026-12-17T01:00:00Z");
    struct Step {
        UtcTime offered;
        bool stored;
        UtcTime baseline;
    };
    const std::vector<Step> steps{
        {t, true, t},
        {t, false, t},                                                             // equal: no
        {t - seconds{1}, false, t},                                                // earlier: no
        {t + std::chrono::nanoseconds{1}, true, t + std::chrono::nanoseconds{1}},  // sub-second
    };
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(h->advance_segment_baseline(steps[i].offered), steps[i].stored) << i;
        EXPECT_EQ(h->segment_baseline(), steps[i].baseline) << i;
    }
}

TEST_F(Handle, ReleaseDebtKeepsTheFirstReasonTimeAndPid) {
    struct Case {
        const char* why;
        std::vector<std::optional<std::uint32_t>> pids;
        std::optional<std::uint32_t> want_pid;
    };
    const std::vector<Case> cases{
        {"no pid then 42 then 43: 42", {std::nullopt, 42u, 43u}, 42u},
        {"42 first is never replaced", {42u, 43u, std::nullopt}, 42u},
        {"never a pid", {std::nullopt, std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto handle = DeziZidadoHandle::create(clock, fake.listing());
        const UtcTime first = clock->now();
        const char* reasons[] = {"kill_unconfirmed", "task_stop_timeout", "other"};
        for (std::size_t i = 0; i < c.pids.size(); ++i) {
            handle->note_release_debt(c.pids[i], reasons[i]);
            clock->advance(seconds{5});
        }
        EXPECT_EQ(handle->release_debt(), (ReleaseDebt{"kill_unconfirmed", c.want_pid, first, 3}))
            << c.why;
        handle->clear_release_debt();
        EXPECT_EQ(handle->release_debt(), std::nullopt) << c.why;
        // After clearing, the next note starts a new debt.
        handle->note_release_debt(7, "task_stop_timeout");
        EXPECT_EQ(handle->release_debt(), (ReleaseDebt{"task_stop_timeout", 7u, clock->now(), 1}))
            << c.why;
    }
}

TEST_F(Handle, RecorderBlockMatchesTheLatchedFingerprintExactly) {
    EXPECT_FALSE(h->recorder_blocked(""));
    h->block_recorder("uvc|0|/pv|1280x720@30");
    EXPECT_TRUE(h->recorder_blocked("uvc|0|/pv|1280x720@30"));
    EXPECT_FALSE(h->recorder_blocked("uvc|0|/pv|1280x720@25"));
    EXPECT_FALSE(h->recorder_blocked("uvc|0|/pv|1280x720@30 "));
    h->block_recorder("other");
    EXPECT_FALSE(h->recorder_blocked("uvc|0|/pv|1280x720@30"));
    h->clear_recorder_block();
    EXPECT_FALSE(h->recorder_blocked("other"));
}

// ---- remote sessions ------------------------------------------------------------

TEST_F(Handle, RemoteSessionMarks) {
    EXPECT_TRUE(h->b3_try_mark("s1"));
    EXPECT_FALSE(h->b3_try_mark("s1"));
    EXPECT_EQ(h->b3_active_count(), 1u);
    h->b3_unmark("s1");
    h->b3_unmark("never");  // absent: nothing
    EXPECT_EQ(h->b3_active_count(), 0u);
    EXPECT_TRUE(h->b3_try_mark("s1"));

    // Queued only: active for the verdict, not counted.
    h->b3_queue_mark("q1");
    EXPECT_TRUE(h->b3_is_active("q1"));
    EXPECT_TRUE(h->b3_is_active("s1"));
    EXPECT_FALSE(h->b3_is_active("s2"));
    EXPECT_EQ(h->b3_active_count(), 1u);
    h->b3_queue_unmark("q1");
    EXPECT_FALSE(h->b3_is_active("q1"));
}

TEST_F(Handle, SessionQueuesAreFirstInFirstOut) {
    ClaimedSession a{.session_id = "a", .window_id = "w", .expires_at = "x"};
    ClaimedSession b = a;
    b.session_id = "b";
    h->b3_push_stream(a);
    h->b3_push_stream(b);
    h->b3_push_download(b);
    EXPECT_EQ(h->b3_stream_queue_len(), 2u);
    EXPECT_EQ(h->b3_pop_stream(), a);
    EXPECT_EQ(h->b3_pop_stream(), b);
    EXPECT_EQ(h->b3_pop_stream(), std::nullopt);
    EXPECT_EQ(h->b3_pop_download(), b);
    EXPECT_EQ(h->b3_pop_download(), std::nullopt);
}

TEST_F(Handle, DownloadLaneRestartIsRaisedOnce) {
    // Empty queue: false, the flag stays clear.
    EXPECT_FALSE(h->b3_download_maybe_restart());
    EXPECT_FALSE(h->b3_download_take_restart());

    h->b3_push_download(ClaimedSession{.session_id = "d1"});
    EXPECT_TRUE(h->b3_download_maybe_restart());
    EXPECT_FALSE(h->b3_download_maybe_restart());  // already raised
    EXPECT_TRUE(h->b3_download_take_restart());
    EXPECT_FALSE(h->b3_download_take_restart());
    EXPECT_TRUE(h->b3_download_maybe_restart());  // lowered: may be raised again

    // Of many racing callers, exactly one sees it newly raised.
    EXPECT_TRUE(h->b3_download_take_restart());
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            if (h->b3_download_maybe_restart()) ++winners;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(winners.load(), 1);
}

TEST_F(Handle, DownloadStampAndCurrent) {
    h->b3_download_stamp();
    EXPECT_EQ(h->b3_download_stamped_at(), clock->mono());
    clock->advance(seconds{3});
    h->b3_download_stamp();
    EXPECT_EQ(h->b3_download_stamped_at(), clock->mono());
    h->b3_download_set_current("d1");
    EXPECT_EQ(h->b3_download_current(), "d1");
    h->b3_download_clear_current();
    EXPECT_EQ(h->b3_download_current(), std::nullopt);
}

TEST_F(Handle, KeyframeAttempts) {
    const KfAttempt a{at("2026-12-17T01:00:00.25Z"), at("2026-12-17T01:05:00Z"), 2};
    EXPECT_EQ(h->kf_attempt("k1"), std::nullopt);
    h->kf_attempt_set("k1", a);
    EXPECT_EQ(h->kf_attempt("k1"), a);
    h->kf_attempt_clear("k2");  // none: nothing
    EXPECT_EQ(h->kf_attempt("k1"), a);
    h->kf_attempt_clear("k1");
    EXPECT_EQ(h->kf_attempt("k1"), std::nullopt);
}

// ---- local play -----------------------------------------------------------------

TEST_F(Handle, PlayCancelRaisesTheFlagOfThatSessionOnly) {
    ActivePlay play{"stream-1", "sess-1"};
    auto flag = play.stop;
    h->set_active_play(play);

    EXPECT_FALSE(h->play_cancel_session("sess-2"));
    EXPECT_FALSE(flag->load());
    EXPECT_FALSE(h->play_cancel_session("sess-"));  // exact match only
    EXPECT_FALSE(flag->load());

    EXPECT_TRUE(h->play_cancel_session("sess-1"));
    EXPECT_TRUE(flag->load());
    EXPECT_EQ(h->play_session(), "sess-1");  // stays recorded until its task ends

    EXPECT_FALSE(h->clear_active_play("sess-2"));
    EXPECT_TRUE(h->clear_active_play("sess-1"));
    EXPECT_EQ(h->play_session(), std::nullopt);
    EXPECT_FALSE(h->play_cancel_session("sess-1"));
}

// ---- live request book ------------------------------------------------------------

TEST(LiveRequestBook, BumpOfAnUnknownKeyLeavesOne) {
    LiveRequestBook b;
    b.bump("k");
    EXPECT_EQ(b.generations.at("k"), 1);
    b.bump("k");
    EXPECT_EQ(b.generations.at("k"), 2);
}

TEST(LiveRequestBook, EffectiveForkUrl) {
    LiveRequestBook b;
    EXPECT_EQ(b.effective_fork_url("A"), std::nullopt);
    b.armed.insert("A b/c");  // inserted as it is, no escaping
    EXPECT_EQ(b.effective_fork_url("A b/c"), "rtsp://127.0.0.1:8554/cam/A b/c");
    b.requests["A b/c"] = {"s1", "rtsp://127.0.0.1:8554/live/s1"};
    EXPECT_EQ(b.effective_fork_url("A b/c"), "rtsp://127.0.0.1:8554/live/s1");
    b.suppressed = true;
    EXPECT_EQ(b.effective_fork_url("A b/c"), std::nullopt);
}

using Op = std::function<void(DeziZidadoHandle&)>;
struct BookCase {
    const char* why;
    std::vector<Op> setup;  // counters are taken after these
    Op op;
    std::map<std::string, std::int64_t> bumped;              // keys bumped by `op`, and how often
    std::map<std::string, std::optional<std::string>> urls;  // effective URLs afterwards
    std::optional<bool> suppressed = std::nullopt;           // checked when given
};

const std::string kArmedA = "rtsp://127.0.0.1:8554/cam/A";
const std::string kArmedB = "rtsp://127.0.0.1:8554/cam/B";
Op request(std::string key, std::string session, std::string url) {
    return [=](DeziZidadoHandle& h) { h.set_live_request(key, LiveRequest{session, url}); };
}
Op arm(std::string key, bool on = true) {
    return [=](DeziZidadoHandle& h) { h.set_fork_armed(key, on); };
}
Op clear_session(std::string session) {
    return [=](DeziZidadoHandle& h) { h.clear_live_request_by_session(session); };
}
Op clear_all() {
    return [](DeziZidadoHandle& h) { h.clear_all_live_requests(); };
}
Op unsuppress() {
    return [](DeziZidadoHandle& h) { h.clear_live_suppression(); };
}

TEST(LiveBookChanges, BumpExactlyTheKeysWhoseUrlChanged) {
    const std::vector<BookCase> cases{
        {"arming a key gives the loopback fork and bumps it",
         {},
         arm("A"),
         {{"A", 1}},
         {{"A", kArmedA}}},
        {"arming an armed key bumps nothing", {arm("A")}, arm("A"), {}, {{"A", kArmedA}}},
        {"disarming an unarmed key bumps nothing", {}, arm("A", false), {}, {{"A", std::nullopt}}},
        {"disarming drops the fork",
         {arm("A")},
         arm("A", false),
         {{"A", 1}},
         {{"A", std::nullopt}}},
        {"a request over an armed key wins and bumps once",
         {arm("A")},
         request("A", "s1", "rtsp://x/s1"),
         {{"A", 1}},
         {{"A", "rtsp://x/s1"}}},
        {"a new session with the same URL bumps nothing",
         {request("A", "s1", "rtsp://x/s")},
         request("A", "s2", "rtsp://x/s"),
         {},
         {{"A", "rtsp://x/s"}}},
        {"a request equal to the armed URL bumps nothing",
         {arm("A")},
         request("A", "s1", kArmedA),
         {},
         {{"A", kArmedA}}},
        {"clearing a session with no request changes nothing",
         {request("A", "s1", "rtsp://x/s1"), arm("B")},
         clear_session("s9"),
         {},
         {{"A", "rtsp://x/s1"}, {"B", kArmedB}}},
        {"clearing a session removes only its keys",
         {request("A", "s1", "rtsp://x/1"), request("B", "s2", "rtsp://x/2"),
          request("C", "s1", "rtsp://x/1")},
         clear_session("s1"),
         {{"A", 1}, {"C", 1}},
         {{"A", std::nullopt}, {"B", "rtsp://x/2"}, {"C", std::nullopt}}},
        {"an armed key falls back to its own fork and is bumped",
         {arm("A"), request("A", "s1", "rtsp://x/1")},
         clear_session("s1"),
         {{"A", 1}},
         {{"A", kArmedA}}},
        {"an armed key whose request was its own fork is not bumped",
         {arm("A"), request("A", "s1", kArmedA)},
         clear_session("s1"),
         {},
         {{"A", kArmedA}}},
        {"clearing all bumps the requested and the armed keys",
         {request("A", "s1", "rtsp://x/1"), arm("B")},
         clear_all(),
         {{"A", 1}, {"B", 1}},
         {{"A", std::nullopt}, {"B", std::nullopt}},
         true},
        {"clearing all with nothing there bumps nothing but suppresses",
         {},
         clear_all(),
         {},
         {},
         true},
        {"while suppressed a request bumps nothing",
         {clear_all()},
         request("A", "s1", "rtsp://x/1"),
         {},
         {{"A", std::nullopt}},
         true},
        {"while suppressed arming bumps nothing",
         {clear_all()},
         arm("A"),
         {},
         {{"A", std::nullopt}},
         true},
        {"lifting suppression bumps the keys that fork again",
         {arm("B"), request("C", "s3", "rtsp://x/3"), clear_all(),
          request("A", "s1", "rtsp://x/1")},
         unsuppress(),
         {{"A", 1}, {"B", 1}},
         {{"A", "rtsp://x/1"}, {"B", kArmedB}, {"C", std::nullopt}},
         false},
        {"lifting suppression when not suppressed bumps nothing",
         {arm("A")},
         unsuppress(),
         {},
         {{"A", kArmedA}},
         false},
    };
    for (const BookCase& c : cases) {
        auto h = DeziZidadoHandle::create(std::make_shared<ManualClock>());
        for (const Op& s : c.setup) s(*h);
        const LiveRequestBook before = h->live_book()->snapshot();
        c.op(*h);
        const LiveRequestBook after = h->live_book()->snapshot();
        std::set<std::string> keys;
        for (const auto& [k, v] : before.generations) keys.insert(k);
        for (const auto& [k, v] : after.generations) keys.insert(k);
        for (const auto& k : keys) {
            auto gen = [&](const LiveRequestBook& b) {
                auto it = b.generations.find(k);
                return it == b.generations.end() ? 0 : it->second;
            };
            auto want = c.bumped.contains(k) ? c.bumped.at(k) : 0;
            EXPECT_EQ(gen(after) - gen(before), want) << c.why << ": key " << k;
            EXPECT_EQ(h->live_generation(k), gen(after)) << c.why;
        }
        for (const auto& [k, n] : c.bumped) {
            EXPECT_TRUE(keys.contains(k)) << c.why << ": " << k;
        }
        for (const auto& [k, url] : c.urls) {
            EXPECT_EQ(h->effective_fork_url(k), url) << c.why;
        }
        if (c.suppressed) {
            EXPECT_EQ(h->live_suppressed(), *c.suppressed) << c.why;
        }
    }
}

TEST(LiveBookChanges, NoOpsLeaveTheBookAsItWas) {
    auto h = DeziZidadoHandle::create(std::make_shared<ManualClock>());
    h->set_live_request("A", {"s1", "rtsp://x/1"});
    h->set_fork_armed("B", true);
    const LiveRequestBook before = h->live_book()->snapshot();
    h->clear_live_request_by_session("s9");
    h->set_fork_armed("B", true);
    h->set_fork_armed("C", false);
    h->clear_live_suppression();
    EXPECT_EQ(h->live_book()->snapshot(), before);
}

TEST(LiveBookChanges, ClearAllEmptiesTheRequestsAndKeepsTheArmedKeys) {
    auto h = DeziZidadoHandle::create(std::make_shared<ManualClock>());
    h->set_live_request("A", {"s1", "rtsp://x/1"});
    h->set_fork_armed("B", true);
    EXPECT_TRUE(h->clear_all_live_requests());
    const LiveRequestBook b = h->live_book()->snapshot();
    EXPECT_TRUE(b.requests.empty());
    EXPECT_EQ(b.armed, (std::set<std::string>{"B"}));
    EXPECT_TRUE(b.suppressed);
    EXPECT_EQ(h->live_request("A"), std::nullopt);
    // Again with nothing left to drop: the caller's warning is not repeated.
    EXPECT_FALSE(h->clear_all_live_requests());
    EXPECT_EQ(h->live_book()->snapshot(), b);
    h->clear_live_suppression();
    EXPECT_TRUE(h->clear_all_live_requests()) << "the mark is set anew";
}

TEST(LiveBookChanges, LiveGenerationOfANeverBumpedKeyIsZero) {
    auto h = DeziZidadoHandle::create(std::make_shared<ManualClock>());
    EXPECT_EQ(h->live_generation("nobody"), 0);
    EXPECT_EQ(h->live_request("nobody"), std::nullopt);
}

TEST_F(Handle, ChildSharesTheBookOnly) {
    h->set_status(RecorderState::Recording, "parent");
    h->set_stalled(true);
    h->set_segments_dir("/pv/root");
    auto child = h->child_handle();

    // A fresh handle of its own.
    EXPECT_EQ(child->status().state, RecorderState::Stopped);
    EXPECT_FALSE(child->is_stalled());
    EXPECT_EQ(child->segments_dir(), config_dir() / "dezizidado");

    // Status and flags set on the child stay there.
    child->set_status(RecorderState::Error, "child");
    child->set_blocked_flag(true);
    EXPECT_EQ(h->status().detail, "parent");
    EXPECT_FALSE(h->blocked_flag());

    // The book is one: requests and bumps either way.
    h->set_live_request("cam2", {"s1", "rtsp://x/1"});
    EXPECT_EQ(child->live_request("cam2"), (LiveRequest{"s1", "rtsp://x/1"}));
    EXPECT_EQ(child->live_generation("cam2"), 1);
    child->clear_live_request_by_session("s1");
    EXPECT_EQ(h->live_generation("cam2"), 2);
    EXPECT_EQ(h->live_book(), child->live_book());

    // The book outlives the parent.
    auto book = h->live_book();
    h.reset();
    child->set_fork_armed("cam3", true);
    EXPECT_EQ(book->snapshot().generations.at("cam3"), 1);
}

TEST_F(Handle, WakeUpsAreKeptForTheNextWaiter) {
    h->request_discovery_refresh();
    h->request_discovery_refresh();
    EXPECT_TRUE(h->discovery_refresh.try_take());
    EXPECT_FALSE(h->discovery_refresh.try_take());
    EXPECT_FALSE(h->live_claim.try_take());
    h->request_live_claim();
    EXPECT_TRUE(h->live_claim.try_take());
}

TEST_F(Handle, CloudIdentityAndOverlayAreStoredAsPairs) {
    h->set_cloud_identity(std::pair{"org-1", "hub-1"});
    h->set_cloud_identity(std::pair{"org-2", "hub-2"});
    EXPECT_EQ(h->cloud_org_id(), "org-2");
    EXPECT_EQ(h->cloud_hub_row_id(), "hub-2");
    // A legacy round clears it: both halves go together.
    h->set_cloud_identity(std::nullopt);
    EXPECT_EQ(h->cloud_org_id(), std::nullopt);
    EXPECT_EQ(h->cloud_hub_row_id(), std::nullopt);
    h->set_report_overlay("cloud_disabled", 12);
    EXPECT_EQ(h->report_overlay(),
              (std::pair<std::optional<std::string>, std::uint64_t>{"cloud_disabled", 12}));
}

// ---- status helpers -----------------------------------------------------------------

TEST(PreviewStale, AfterSegmentLengthPlusTwentyWholeSeconds) {
    const UtcTime ok = at("2026-12-17T01:00:00Z");
    struct Case {
        const char* why;
        std::optional<UtcTime> last_ok;
        std::chrono::nanoseconds age;
        std::uint32_t segment_seconds;
        bool stale;
    };
    const std::vector<Case> cases{
        {"never succeeded", std::nullopt, seconds{100000}, 60, false},
        {"80 s", ok, seconds{80}, 60, false},
        {"80.9 s counts as 80", ok, milliseconds{80900}, 60, false},
        {"81 s", ok, seconds{81}, 60, true},
        {"in the future", ok, -seconds{500}, 60, false},
        {"zero-length segments: 21 s", ok, seconds{21}, 0, true},
        {"largest segment length does not wrap", ok, seconds{100}, UINT32_MAX, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(preview_stale(c.last_ok, ok + c.age, c.segment_seconds), c.stale) << c.why;
}

TEST(ReleaseFailedReport, TripleWithPidOrUnknown) {
    const std::string sentence =
        "云端已关闭这台摄像头，但 Hub 上的采集程序还没确认完全退出（摄像头指示灯可能仍亮）；"
        "Hub 会持续重试释放，若长时间不恢复请重启 Hub 或发送诊断报告";
    struct Case {
        ReleaseDebt debt;
        std::string detail;
    };
    const std::vector<Case> cases{
        {{"kill_unconfirmed", 4242u, at("2026-12-17T01:02:03Z"), 3},
         sentence + "（子因：kill_unconfirmed，采集进程 pid 4242 自 2026-12-17T01:02:03+00:00 "
                    "起未确认退出）"},
        {{"task_stop_timeout", std::nullopt, at("2026-12-17T01:02:03.5Z"), 1},
         sentence + "（子因：task_stop_timeout，采集进程 pid 未知 自 2026-12-17T01:02:03.500+00:00 "
                    "起未确认退出）"},
    };
    for (const Case& c : cases) {
        const ModuleReport r = release_failed_report(c.debt);
        EXPECT_EQ(r.state, "error");
        EXPECT_EQ(r.reason_code, "camera_release_failed");
        EXPECT_EQ(r.detail, c.detail);
    }
}

TEST(RecorderChainCtx, OrganisationAndHubWhenNotEmpty) {
    struct Case {
        const char* why;
        std::string org;
        std::optional<std::string> hub;
        std::optional<std::string> want_org;
        std::optional<std::string> want_hub;
    };
    const std::vector<Case> cases{
        {"both", "org-1", "hub-1", "org-1", "hub-1"},
        {"empty organisation", "", "hub-1", std::nullopt, "hub-1"},
        {"no hub row", "org-1", std::nullopt, "org-1", std::nullopt},
        {"empty hub row", "org-1", "", "org-1", std::nullopt},
    };
    const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (const Case& c : cases) {
        HubConfig cfg;
        cfg.cloud.organization_id = c.org;
        cfg.cloud.hub_row_id = c.hub;
        const ChainCtx a = recorder_chain_ctx(cfg);
        EXPECT_EQ(a.org, c.want_org) << c.why;
        EXPECT_EQ(a.hub, c.want_hub) << c.why;
        EXPECT_EQ(a.dev, std::nullopt) << c.why;
        EXPECT_TRUE(std::regex_match(a.trace, uuid4)) << a.trace;
        EXPECT_NE(recorder_chain_ctx(cfg).trace, a.trace) << c.why;
    }
}

TEST(CameraRuntimeStatusJson, KeysInOrderAbsentOnesLeftOut) {
    const std::vector<CameraRuntimeStatus> list{
        {.local_key = "cam1", .state = "recording"},
        {"cam2", "c-2", "error", "camera_release_failed", "d", "st-1", "2026-12-17T01:00:00+00:00",
         "[SNAP_NO_CLOSED_SEGMENT] x", "r"},
    };
    EXPECT_EQ(to_json(list).dump(),
              R"([{"local_key":"cam1","state":"recording"},)"
              R"({"local_key":"cam2","camera_id":"c-2","state":"error",)"
              R"("reason":"camera_release_failed","detail":"d","station_id":"st-1",)"
              R"("last_snapshot_at":"2026-12-17T01:00:00+00:00",)"
              R"("snapshot_degraded_reason":"[SNAP_NO_CLOSED_SEGMENT] x","snapshot_reason":"r"}])");
}

}  // namespace
}  // namespace plenwarth
