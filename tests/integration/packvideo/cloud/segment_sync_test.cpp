// The segment catalogue, retention and delete reconciliation of the cloud
// tick against the fake back end over HTTPS, on segment files written with
// set sizes and times (sparse files for the large ones), and beside a real
// capture writing 2-second segments.
#include "packvideo/cloud/segment_sync.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "cloud/pv_client.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_pack_video.hpp"
#include "packvideo/cloud/tick.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/child_stop.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/capture_children.hpp"
#include "support/video/pv_tick_fixture.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePvSegments;
using test::FakeResponse;
using test::write_segment;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;

class SegmentSync : public test::PvTickTest {
protected:
    SegmentSync() {
        std::filesystem::create_directories(root());
        std::filesystem::create_directories(config_dir());
        reset_downgrade_signature_for_testing();
    }

    UtcTime now() const { return clock_->now(); }
    // A closed segment started `age` ago, `bytes` long.
    fs::path closed(const fs::path& folder, std::chrono::seconds age, std::size_t bytes = 6000) {
        return write_segment(folder, now() - age, bytes, now() - age + 60s);
    }
    // The name of a file as the station keys it.
    std::string key(const fs::path& p) const {
        return p.parent_path() == root()
                   ? p.filename().string()
                   : p.parent_path().filename().string() + "/" + p.filename().string();
    }
    std::vector<std::string> post_modes() const {
        std::vector<std::string> out;
        for (const auto& b : pv_.segments.reconcile_posts())
            out.push_back(fmt::format("{} {}", b.value("mode", "?"), b["fileNames"].size()));
        return out;
    }
    ReconcileOutbox outbox() const { return load_reconcile_outbox(reconcile_outbox_path()); }
};

// ---------------------------------------------------------------------------
// Catalogue

TEST_F(SegmentSync, OneBatchPerCameraUnknownIdsDowngradedOnce) {
    section_.cameras = {LocalCameraEntry{.local_key = "a", .camera_id = std::string("A")},
                        LocalCameraEntry{.local_key = "b", .camera_id = std::string("B")}};
    const fs::path a = root() / segment_subdir(section_.cameras[0]);
    const fs::path b = root() / segment_subdir(section_.cameras[1]);
    closed(a, 300s);
    closed(a, 240s);
    const auto small = write_segment(a, now() - 20s, 100, now() - 1s);  // still written
    closed(b, 200s);
    handle_->set_cloud_rows({CloudCameraRow{.id = "A", .enabled = true}});

    tick();
    const auto upserts = pv_.segments.upserts();
    ASSERT_EQ(upserts.size(), 2u);
    for (const auto& u : upserts) {
        EXPECT_EQ(u.target, "/rest/v1/pack_video_segments?on_conflict=hub_id,file_name");
        EXPECT_EQ(u.header("prefer"), "resolution=merge-duplicates,return=representation");
    }
    EXPECT_EQ(upserts[0].json().size(), 2u);
    EXPECT_EQ(upserts[1].json().size(), 1u);
    EXPECT_TRUE(upserts[1].json()[0]["camera_id"].is_null());
    EXPECT_EQ(
        log_.count("warning dezizidado: 片段登记含已不在云端名册的 camera_id（已降级为空照常登记）"
                   "：B×1"),
        1u);
    // The small file has no row but is looked up.
    const auto reads = pv_.segments.reads();
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(FakePvSegments::lookup_names(reads[0]).size(), 4u);
    EXPECT_EQ(FakePvSegments::lookup_names(reads[0])[3], key(small));
    EXPECT_EQ(reads[0].query.at("select"), "file_name,protected");
    EXPECT_EQ(reads[0].query.at("hub_id"), "eq.hub-1");
    // Every batch accepted: the watermark moves, nothing is pending.
    EXPECT_EQ(handle_->sync_watermark(), now());
    EXPECT_EQ(log_.count("registered=3 pending=0 status_write=true"), 1u);

    clock_->advance(30s);
    tick();
    EXPECT_EQ(pv_.segments.rows().size(), 3u) << "the second tick updates the same rows";
    EXPECT_EQ(log_.count("降级为空"), 1u) << "the same list is not logged again";
}

// Two weeks of one-minute segments in one batch: the service echoes every
// row (megabytes), and the batch counts as accepted by its status.
//
// The station's 30 s request deadline is its own and stays: the station's
// part of the exchange (the rows' text sent, the echo read and dropped) is
// under a fifth of the CPU the exchange costs in this build. The rest goes in
// the fake service, in-process and sanitized, parsing, matching and echoing
// 20,000 rows; with a fifth of a core (two cores shared with busy loops and
// other tests) that alone passed 30 s. The batch gets the test's own limit.
TEST_F(SegmentSync, ABatchOfTwentyThousandRowsIsAccepted) {
    auto roomy = sync();
    roomy.client = cloud::PvClient::create(roomy.client.base_url(), roomy.client.anon_key(),
                                           roomy.client.org_id(), 240s);
    std::vector<SegmentFile> live;
    live.reserve(20'000);
    for (int i = 0; i < 20'000; ++i) {
        const UtcTime start = now() - std::chrono::seconds(60 * (20'000 - i));
        const std::string name = fmt::format("seg-{:05}.mp4", i);
        live.push_back({name, root() / name, 6000, start, start + 60s});
    }
    const auto out = sync_segment_catalogue(roomy, section_, *handle_, live);
    EXPECT_TRUE(out.all_accepted) << ::testing::PrintToString(log_.matching("片段清单同步失败"));
    EXPECT_EQ(out.registered, 20'000u);
    EXPECT_EQ(pv_.segments.rows().size(), 20'000u);
    EXPECT_EQ(log_.count("segment_batch_upsert_failed"), 0u);
    // A refusal still reads as one, its reply's excerpt included.
    pv_.segments.refuse_camera("A");
    section_.cameras = {LocalCameraEntry{.local_key = "a", .camera_id = std::string("A")}};
    for (auto& s : live) s.name = segment_subdir(section_.cameras[0]) + "/" + s.name;
    const auto refused = sync_segment_catalogue(roomy, section_, *handle_, live);
    EXPECT_FALSE(refused.all_accepted);
    EXPECT_EQ(log_.count("20000 行被拒，下轮重试）reason_code=segment_batch_upsert_failed："
                         "Supabase 409 Conflict: {\"code\":\"23503\""),
              1u);
}

TEST_F(SegmentSync, ARefusedBatchLeavesTheWatermark) {
    section_.cameras = {LocalCameraEntry{.local_key = "a", .camera_id = std::string("A")},
                        LocalCameraEntry{.local_key = "b", .camera_id = std::string("B")}};
    closed(root() / segment_subdir(section_.cameras[0]), 300s);
    closed(root() / segment_subdir(section_.cameras[0]), 240s);
    closed(root() / segment_subdir(section_.cameras[1]), 200s);
    pv_.segments.refuse_camera("B");
    tick();
    EXPECT_EQ(pv_.segments.rows().size(), 2u);
    EXPECT_EQ(
        log_.count("warning dezizidado: 片段清单同步失败（分组 camera_id=B，1 行被拒，下轮重试）"
                   "reason_code=segment_batch_upsert_failed：Supabase 409 Conflict:"),
        1u);
    EXPECT_EQ(handle_->sync_watermark(), std::nullopt);
    EXPECT_EQ(log_.count("registered=2 pending=3"), 1u);
}

// ---------------------------------------------------------------------------
// Protected lookup and retention

TEST_F(SegmentSync, AFailingLookupChunkRemovesNothing) {
    section_.ring_hours = 1;
    std::vector<fs::path> files;
    // Started 15030 s down to 90 s ago, a minute apart: 191 over the hour.
    for (int i = 0; i < 250; ++i)
        files.push_back(closed(root(), std::chrono::seconds(60 * (250 - i) + 30)));
    pv_.segments.script_reads(
        {std::nullopt, FakeResponse{.status = 500, .body = R"({"message":"lookup down"})"}});
    const auto status_before = handle_->status();

    tick();
    auto reads = pv_.segments.reads();
    ASSERT_EQ(reads.size(), 2u) << "the third chunk is not asked";
    EXPECT_EQ(FakePvSegments::lookup_names(reads[0]).size(), 100u);
    EXPECT_EQ(FakePvSegments::lookup_names(reads[1]).front(), key(files[100]));
    EXPECT_EQ(log_.count("warning dezizidado: 反查保护状态失败（本轮跳过清理）：Supabase 500"), 1u);
    for (const auto& f : files) ASSERT_TRUE(fs::exists(f));
    EXPECT_EQ(handle_->status().detail, status_before.detail);
    EXPECT_EQ(log_.count("本地清理删除"), 0u);

    // The next tick asks 100, 100 and 50 names and removes every expired
    // file but the protected one.
    pv_.segments.protect("hub-1", key(files[0]));
    fake_.clear_requests();
    clock_->advance(30s);
    tick();
    reads = pv_.segments.reads();
    ASSERT_EQ(reads.size(), 3u);
    EXPECT_EQ(FakePvSegments::lookup_names(reads[2]).size(), 50u);
    EXPECT_TRUE(fs::exists(files[0]));
    std::size_t left = 0;
    for (const auto& f : files) left += fs::exists(f);
    // The 59 within the hour and the protected one are left.
    EXPECT_EQ(left, 59u + 1u);
    EXPECT_EQ(log_.count("info dezizidado: 本地清理删除 190 个过期片段"), 1u);
}

// Retention killed at its first removal (a crash, a power cut): the next
// tick reports every file that went, none that is still there.
TEST_F(SegmentSync, ACrashDuringRetentionLosesNoDeletion) {
    section_.ring_hours = 1;
    std::set<std::string> expired;
    for (int i = 0; i < 1500; ++i)
        expired.insert(key(closed(root(), std::chrono::seconds(60 * (1500 - i) + 3630))));
    const auto kept = closed(root(), 60s);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, root().c_str(), IN_DELETE), 0);
    const auto scanned = scan_segments(root());
    const auto live = live_segments(scanned, now(), section_.segment_seconds);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReconcileOutbox box;
        (void)apply_retention(sync(), section_, *handle_, scanned, now(), live, box);
        ::_exit(0);
    }
    // Bounded: the child's own removals (or its end, or 60 s) wake this.
    pollfd pfd{watch, POLLIN, 0};
    const int woke = ::poll(&pfd, 1, 60'000);
    ::kill(child, SIGKILL);
    int wstatus = 0;
    ::waitpid(child, &wstatus, 0);
    ::close(watch);
    ASSERT_EQ(woke, 1) << "no removal within 60 s";

    std::set<std::string> gone;
    for (const auto& name : expired)
        if (!fs::exists(root() / name)) gone.insert(name);
    ASSERT_FALSE(gone.empty());
    clock_->advance(30s);
    tick();
    std::set<std::string> reported;
    for (const auto& post : pv_.segments.reconcile_posts())
        if (post["mode"] == "deleted")
            for (const auto& n : post["fileNames"]) reported.insert(n.get<std::string>());
    // What the killed pass removed and what this tick removed: every expired
    // file, and only those.
    EXPECT_EQ(reported, expired) << gone.size() << " removed before the kill";
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(outbox().deleted.empty());
}

TEST_F(SegmentSync, ProtectedOverTheCapKeepsThemAndSaysSo) {
    section_.disk_cap_gb = 100;
    const auto big = closed(root(), 7200s);
    fs::resize_file(big, 100 * GiB);  // sparse
    const auto mid = closed(root(), 3600s);
    fs::resize_file(mid, 50 * GiB);
    const auto plain1 = closed(root(), 600s);
    const auto plain2 = closed(root(), 300s);
    const auto open = write_segment(root(), now() - 30s, 8000, now() - 1s);
    pv_.segments.protect("hub-1", key(big));
    pv_.segments.protect("hub-1", key(mid));

    tick();
    EXPECT_TRUE(fs::exists(big));
    EXPECT_TRUE(fs::exists(mid));
    EXPECT_FALSE(fs::exists(plain1));
    EXPECT_FALSE(fs::exists(plain2));
    EXPECT_TRUE(fs::exists(open)) << "the segment being written is never picked";
    const auto status = handle_->status();
    EXPECT_TRUE(status.over_cap_protected);
    EXPECT_EQ(status.detail,
              "受保护录像已超过本地磁盘上限（153600 MB），请尽快调取到云端后处理，本机不会自动删除"
              "受保护录像");
    EXPECT_EQ(pv_.recorder_rows().at(0)["over_cap_protected"], true);
    // Noted, then acknowledged by the tick's flush.
    EXPECT_EQ(pv_.segments.reconcile_posts().at(0),
              reconcile_body({key(plain1), key(plain2)}, "deleted"));
    EXPECT_TRUE(outbox().deleted.empty());

    // In the Error state the flag is set and the detail stays.
    handle_->set_status(RecorderState::Error, "相机打不开");
    clock_->advance(30s);
    tick();
    EXPECT_TRUE(handle_->status().over_cap_protected);
    EXPECT_EQ(handle_->status().detail, "相机打不开");
}

TEST_F(SegmentSync, DeletionsRemoveTheScannedPath) {
    // A folder name that is no UTF-8: the segment's name says "\uFFFD".
    section_.ring_hours = 1;
    const fs::path odd = root() / "cam\xff";
    const auto file = closed(odd, 7200s);
    closed(odd, 60s);
    tick();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(log_.count("清理片段"), 0u);
    EXPECT_EQ(pv_.segments.reconcile_posts().at(0)["fileNames"],
              json::array({"cam\xef\xbf\xbd/" + file.filename().string()}));
}

TEST_F(SegmentSync, TheSweepRemovesStubsButNotTheOpenSegment) {
    const auto stub = write_segment(root(), now() - 600s, 4095, now() - 500s);
    const auto normal = write_segment(root(), now() - 300s, 4096, now() - 240s);
    // The newest file, small and quiet for 90 s (over one segment length,
    // under two): the tool may still write into it.
    const auto quiet = write_segment(root(), now() - 90s, 200, now() - 90s);
    tick();
    EXPECT_FALSE(fs::exists(stub));
    EXPECT_TRUE(fs::exists(normal));
    EXPECT_TRUE(fs::exists(quiet));
    EXPECT_EQ(log_.matching("清除残段文件"),
              std::vector<std::string>{"info dezizidado: 清除残段文件 " + key(stub)});
    // The stubs never reach the lookup.
    EXPECT_EQ(FakePvSegments::lookup_names(pv_.segments.reads().at(0)),
              std::vector<std::string>{key(normal)});
}

// ring_hours 0 and a cap of 0 beside a real capture: the settings count as
// one hour and 1 GiB, and the open segment survives even when protected
// files alone are over the cap (every other file is then picked).
TEST_F(SegmentSync, ACaptureKeepsItsOpenSegment) {
    auto handle = DeziZidadoHandle::create();
    handle->set_segments_dir(root());
    section_.segment_seconds = 2;
    section_.ring_hours = 0;
    section_.disk_cap_gb = 0;
    // An older protected file over the cap, named before the capture's.
    const auto real_now =
        std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
    const auto kept = write_segment(root(), real_now - 600s, 6000, real_now - 540s);
    fs::resize_file(kept, 2 * GiB);
    pv_.segments.protect("hub-1", key(kept));

    auto capture = test::spawn_lavfi_capture(root());
    // Bounded: two finished segments and a third begun.
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
        ready = scan_segments(root()).size() >= 4;
        if (!ready) std::this_thread::sleep_for(100ms);
    }
    plenwarth::tick(sync(), section_, handle, {});
    // No file the capture holds open was removed.
    std::vector<std::string> unlinked;
    const fs::path fds = fmt::format("/proc/{}/fd", capture.pid());
    for (const auto& fd : fs::directory_iterator(fds)) {
        std::error_code ec;
        const auto target = fs::read_symlink(fd.path(), ec).string();
        if (!ec && target.find("(deleted)") != std::string::npos) unlinked.push_back(target);
    }
    test::stop_child(capture, SIGINT, 10s);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(unlinked.empty()) << unlinked.front();
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(handle->status().over_cap_protected);
    ASSERT_FALSE(pv_.segments.reconcile_posts().empty());
    EXPECT_EQ(pv_.segments.reconcile_posts()[0]["mode"], "deleted");
    EXPECT_GE(pv_.segments.reconcile_posts()[0]["fileNames"].size(), 2u)
        << "the finished segments went";
    // What is left of the capture plays: its open segment was finished into
    // a real file.
    bool one_plays = false;
    for (const auto& s : scan_segments(root()))
        if (s.path != kept) one_plays = one_plays || test::segment_plays(s.path);
    EXPECT_TRUE(one_plays);
}

// ---------------------------------------------------------------------------
// Reconciliation

TEST_F(SegmentSync, DeletedNamesGoFiveHundredAtATime) {
    ReconcileOutbox box;
    for (int i = 0; i < 1200; ++i) box.deleted.push_back(fmt::format("c/seg-{:04}.mp4", i));
    box.last_full_at = now() - 60s;
    ASSERT_TRUE(save_reconcile_outbox(reconcile_outbox_path(), box));
    fake_.machine_api().script(FakePvSegments::kReconcilePath,
                               {test::FakeMachineApi::receipt(),
                                FakeResponse::json(500, {{"ok", false}, {"error", "busy"}})});
    tick();
    EXPECT_EQ(post_modes(), (std::vector<std::string>{"deleted 500", "deleted 500"}));
    const auto posts = pv_.segments.reconcile_posts();
    EXPECT_EQ(posts[1]["fileNames"][0], "c/seg-0500.mp4");
    EXPECT_EQ(log_.count("warning dezizidado: 删片对账上报失败（保留待办下轮重试）："), 1u);
    auto left = outbox();
    ASSERT_EQ(left.deleted.size(), 700u);
    EXPECT_EQ(left.deleted.front(), "c/seg-0500.mp4");
    EXPECT_EQ(left.last_full_at, box.last_full_at);

    clock_->advance(30s);
    tick();
    EXPECT_EQ(post_modes(), (std::vector<std::string>{"deleted 500", "deleted 500", "deleted 500",
                                                      "deleted 200"}));
    EXPECT_TRUE(outbox().deleted.empty());
}

TEST_F(SegmentSync, AnOutboxOfOnlyDeletedSendsTheFullList) {
    ASSERT_TRUE(write_file_atomic(reconcile_outbox_path(), R"({"deleted":["a"]})"));
    const auto one = closed(root(), 300s);
    const auto open = write_segment(root(), now() - 20s, 100, now() - 1s);
    tick();
    const auto posts = pv_.segments.reconcile_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0], json::parse(R"({"fileNames":["a"],"mode":"deleted"})"));
    EXPECT_EQ(posts[1]["mode"], "full");
    EXPECT_EQ(posts[1]["fileNames"], json({key(one), key(open)}));
    const auto requests = fake_.machine_api().requests(FakePvSegments::kReconcilePath);
    EXPECT_EQ(requests[1].header("x-hub-device-proof"), std::nullopt);
    EXPECT_EQ(*read_file(reconcile_outbox_path()),
              fmt::format(R"({{"deleted":[],"last_full_at":"{}"}})", format_rfc3339(now())));

    // Not due again for 7 days.
    clock_->advance(30s);
    tick();
    EXPECT_EQ(pv_.segments.reconcile_posts().size(), 2u);
    // 7 days on, the segment expired and went; both posts refused stay due.
    clock_->advance(std::chrono::seconds(kFullReconcileEverySecs));
    fake_.machine_api().script(
        FakePvSegments::kReconcilePath,
        {FakeResponse::json(503, {{"ok", false}}), FakeResponse::json(503, {{"ok", false}})});
    tick();
    EXPECT_FALSE(fs::exists(one));
    EXPECT_EQ(log_.count("warning dezizidado: 删片对账上报失败（保留待办下轮重试）："), 1u);
    EXPECT_EQ(log_.count("warning dezizidado: 全集对账上报失败（下轮重试）："), 1u);
    clock_->advance(30s);
    tick();
    EXPECT_EQ(post_modes(), (std::vector<std::string>{"deleted 1", "full 2", "deleted 1", "full 0",
                                                      "deleted 1", "full 0"}));
    EXPECT_EQ(outbox(), (ReconcileOutbox{{}, now()}));
}

}  // namespace
}  // namespace plenwarth
