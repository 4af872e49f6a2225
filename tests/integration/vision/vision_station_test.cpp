// The vision round of a station end to end, against the fake back end over
// HTTPS: "file_replay" cameras whose rows come from the cloud, read by the
// video tool from MP4s made here. The ingest records them and each gets a
// detection worker with its frame pump; what a worker raises reaches the
// cloud in a later round, and a changed camera setting restarts that
// camera's worker alone.
//
// The detection runtime follows a manual clock: each second of it is one
// tick of a worker, while the video tools deliver frames in real time.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "base/stoppable_task.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/vision_sync_task.hpp"
#include "config/config.hpp"
#include "detect/vision_detect.hpp"
#include "detect/vision_detectors_health.hpp"
#include "fakecloud/fake_vision_sync.hpp"
#include "state/hub_state.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::FakeVisionSync;

constexpr const char* kKey = "anon-key-vision-secret";
constexpr const char* kOrg = "org-1";
constexpr const char* kHub = "hub-1";

// Makes an 8 fps MP4 at `file` from the lavfi graph `graph`.
void make_mp4(const fs::path& file, const std::string& graph) {
    auto run =
        run_process({.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                              "-f", "lavfi", "-i", graph, "-c:v", "libx264", "-preset", "ultrafast",
                              "-pix_fmt", "yuv420p", "-y", file.string()},
                     .timeout = 60s});
    ASSERT_TRUE(run && run->success()) << graph;
}

// The pids of this process's live video tools reading `file`: the frame
// pumps of the detection workers (their output is "image2pipe") when `pump`,
// else the ingest's recorders.
std::set<pid_t> tools_on(const fs::path& file, bool pump) {
    std::set<pid_t> out;
    for (const auto& p : test::list_processes()) {
        if (p.ppid != ::getpid() || p.state == 'Z') continue;
        if (std::ranges::find(p.argv, file.string()) == p.argv.end()) continue;
        if ((std::ranges::find(p.argv, "image2pipe") != p.argv.end()) != pump) continue;
        out.insert(p.pid);
    }
    return out;
}

class VisionStation : public test::SandboxTest {
protected:
    VisionStation() {
        fake_.set_credentials({.key = kKey});
        HubConfig cfg;
        cfg.hub.hub_id = "11111111-2222-4333-8444-555555555555";
        cfg.cloud = fake_.section(
            {.key = kKey, .organization_id = kOrg, .hub_row_id = kHub, .enabled = true});
        cfg.vision.enabled = true;
        cfg.vision.dev_sources_enabled = true;
        const fs::path data = home() / "data";
        auto vision = VisionRuntime::create(
            {data / "vision-ring", cfg.vision.ring_seconds, cfg.vision.segment_seconds}, true, true,
            clock_);
        state_ = std::make_shared<HubState>(std::move(cfg), data, clock_, std::move(vision));
    }
    void TearDown() override {
        state_->vision_runtime->set_rows({});
        state_->detect_runtime->set_context({});
        EXPECT_TRUE(join_released_tasks(20s));
        state_->vision_runtime->shutdown_for_tests();
        EXPECT_TRUE(state_->tasks.wait_idle(20s));
    }
    void round() {
        CloudCfg c;
        c.supabase_url = fake_.base_url();
        c.anon_key = kKey;
        c.organization_id = kOrg;
        c.hub_row_id = kHub;
        sync_vision_cameras(state_, c, clients_);
    }
    // A registry row replaying `file`, with `extra` merged over it.
    static json replay(std::string id, const fs::path& file, json extra = json::object()) {
        json row{{"adapter_code", "file_replay"}, {"source_ref", file.string()}};
        row.update(extra);
        return FakeVisionSync::camera_row(std::move(id), kHub, kOrg, "2026-01-01T00:00:00Z",
                                          std::move(row));
    }
    std::optional<OutboxEntry> pending(std::string_view type, std::string_view lifecycle) const {
        for (auto& e : state_->detect_runtime->outbox()->pending())
            if (e.payload["event_type"] == type && e.payload["lifecycle"] == lifecycle) return e;
        return std::nullopt;
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::ScopedEnv packs_{"VISION_PACK_DIR", (home() / "packs").string()};
    test::FakeCloud fake_;
    FakeVisionSync vs_{fake_};
    SbClientCache clients_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
};

// A camera that shows one still picture goes offline ("freeze") after the
// threshold; the event with its key frame reaches the cloud in the next round
// and leaves the outbox.
TEST_F(VisionStation, StillPictureReachesTheCloudAsAnOfflineEvent) {
    const fs::path video = home() / "black.mp4";
    make_mp4(video, "color=c=black:size=320x240:rate=8:duration=4");
    // Only the offline detector, at its shortest threshold: a black picture
    // would open an occlusion as well.
    const json config{
        {"detectors",
         {{"camera_offline", {{"threshold_s", 30}}}, {"camera_occlusion", {{"enabled", false}}}}}};
    vs_.put_cameras(json::array({replay("cam-black", video, {{"detect_config", config}})}));
    round();
    EXPECT_EQ(state_->detect_runtime->worker_states(),
              (std::map<std::string, bool>{{"cam-black", false}}));
    EXPECT_TRUE(vs_.events().empty());

    // The clock starts once the worker's video tool runs: its frames come
    // from the start, so the outage is a still picture, not a silent stream.
    ASSERT_TRUE(eventually([&] { return tools_on(video, true).size() == 1; }, 30s));
    ASSERT_TRUE(test::advance_until(
        *clock_, 1s, [&] { return pending("camera_offline", "triggered").has_value(); }, 120,
        200ms));
    const auto entry = pending("camera_offline", "triggered");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->payload["detail"]["reason"], "freeze");
    EXPECT_GE(entry->payload["detail"]["outage_s"].get<std::int64_t>(), 30);
    const auto kept = state_->detect_runtime->outbox()->keyframe_path(*entry);
    ASSERT_TRUE(kept);
    const std::string event_id = entry->payload["event_id"];

    // The next round delivers the row and its key frame. A tick owed to the
    // clock's last step may still run on a loaded machine: it updates the
    // open event ("ongoing", a longer outage) under the same id, and a
    // further round delivers that update over the cloud's row.
    round();
    EXPECT_FALSE(fs::exists(*kept)) << "the key frame left with its entry";
    for (int i = 0; i < 3 && state_->detect_runtime->outbox()->pending_count() > 0; ++i) {
        for (const auto& e : state_->detect_runtime->outbox()->pending()) {
            EXPECT_EQ(e.payload["event_id"], event_id) << e.payload.dump();
            EXPECT_EQ(e.payload["lifecycle"], "ongoing") << e.payload.dump();
        }
        round();
    }
    EXPECT_EQ(state_->detect_runtime->outbox()->pending_count(), 0u);
    EXPECT_EQ(state_->detect_runtime->status_snapshot()["outbox_pending"], 0);
    std::optional<json> row;
    for (const auto& e : vs_.events())
        if (e["event_id"] == event_id) row = e;
    ASSERT_TRUE(row) << vs_.events().dump();
    EXPECT_EQ((*row)["event_type"], "camera_offline");
    EXPECT_TRUE((*row)["lifecycle"] == "triggered" || (*row)["lifecycle"] == "ongoing")
        << row->dump();
    EXPECT_EQ((*row)["camera_id"], "cam-black");
    EXPECT_EQ((*row)["organization_id"], kOrg);
    EXPECT_EQ((*row)["detail"]["reason"], "freeze");
    const std::string key = fmt::format("vision/{}/{}/keyframe.jpg", kOrg, event_id);
    EXPECT_EQ((*row)["keyframe_ref"], key);
    const std::string object = std::string(FakeVisionSync::kBucket) + "/" + key;
    EXPECT_EQ(fake_.storage_content_type(object), "image/jpeg");
    const auto bytes = fake_.storage_object(object);
    ASSERT_TRUE(bytes);
    // The stored picture is the camera's: 320x240 and black.
    const auto picture = vision::decode_jpeg(*bytes, {});
    ASSERT_TRUE(picture) << picture.error();
    EXPECT_EQ(picture->width, 320u);
    EXPECT_EQ(picture->height, 240u);
    EXPECT_LT(vision::frame_stats(*picture).mean_luma, 24.0);
}

// With two cameras running, a change of one camera's settings as the cloud
// delivers it restarts that camera's worker (a new frame pump) and leaves
// the other worker and both recorders running. The tasks a round lets go are
// joined before the tools are compared, so a restarted worker's tool is gone
// by then.
TEST_F(VisionStation, ASettingsChangeRestartsOnlyThatCamerasWorker) {
    const fs::path video_a = home() / "a.mp4";
    const fs::path video_b = home() / "b.mp4";
    make_mp4(video_a, "testsrc2=size=160x120:rate=8:duration=4");
    fs::copy_file(video_a, video_b);
    auto settings = [](std::string warehouse, json extra = json::object()) {
        json row{{"organization_id", kOrg},     {"warehouse_id", std::move(warehouse)},
                 {"timezone", "UTC"},           {"closed_windows", json::array()},
                 {"exemptions", json::array()}, {"updated_at", "2026-01-01T00:00:00Z"}};
        row.update(extra);
        return row;
    };
    json cam_a = replay("cam-a", video_a, {{"warehouse_id", "w-a"}, {"station_id", "desk-1"}});
    const json cam_b =
        replay("cam-b", video_b, {{"warehouse_id", "w-b"}, {"station_id", "desk-2"}});
    json settings_a = settings("w-a");
    const json settings_b = settings("w-b");
    vs_.put_cameras(json::array({cam_a, cam_b}));
    vs_.put_settings(json::array({settings_a, settings_b}));
    round();
    const auto running = [](const fs::path& video) {
        return tools_on(video, true).size() == 1 && tools_on(video, false).size() == 1;
    };

    struct Case {
        const char* why;
        std::function<void()> change;
        bool restarts_a;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false},
        {"the camera's detector settings",
         [&] {
             cam_a["detect_config"] = {{"detectors", {{"camera_offline", {{"threshold_s", 90}}}}}};
         },
         true},
        {"its warehouse's closed hours",
         [&] {
             settings_a["closed_windows"] =
                 json::array({{{"days", {1, 2, 3}}, {"start", "22:00"}, {"end", "06:00"}}});
             settings_a["updated_at"] = "2026-01-02T00:00:00Z";
         },
         true},
        {"its warehouse's time zone", [&] { settings_a["timezone"] = "Asia/Shanghai"; }, true},
        {"its coverage binding",
         [&] {
             vs_.put_coverage(json::array({{{"organization_id", kOrg},
                                            {"camera_id", "cam-a"},
                                            {"target_kind", "zone"},
                                            {"target_ref", "dock-3"},
                                            {"role", "primary"}}}));
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each camera has its pump and its recorder before the round.
        ASSERT_TRUE(eventually([&] { return running(video_a) && running(video_b); }, 30s));
        const auto pump_a = tools_on(video_a, true);
        const auto pump_b = tools_on(video_b, true);
        const auto recorder_a = tools_on(video_a, false);
        const auto recorder_b = tools_on(video_b, false);
        c.change();
        vs_.put_cameras(json::array({cam_a, cam_b}));
        vs_.put_settings(json::array({settings_a, settings_b}));
        round();
        ASSERT_TRUE(join_released_tasks(20s));
        EXPECT_EQ(tools_on(video_b, true), pump_b) << "the other worker runs on";
        EXPECT_EQ(tools_on(video_a, false), recorder_a) << "the recordings run on";
        EXPECT_EQ(tools_on(video_b, false), recorder_b);
        if (c.restarts_a) {
            EXPECT_TRUE(eventually(
                [&] {
                    const auto now = tools_on(video_a, true);
                    return now.size() == 1 && now != pump_a;
                },
                30s))
                << "a new worker reads the camera";
        } else {
            EXPECT_EQ(tools_on(video_a, true), pump_a);
        }
        EXPECT_EQ(state_->detect_runtime->worker_states(),
                  (std::map<std::string, bool>{{"cam-a", false}, {"cam-b", false}}));
    }
}

}  // namespace
}  // namespace plenwarth::cloud
