// Camera workers on real frames: "file_replay" cameras read by the video
// tool from MP4s made here, observed by the health detectors on the real
// clock. The tests wait for the outbox rows the worker writes.
//
// Also the worker that ends on a fault: a scripted host factory throws once,
// and the next set_context with the same fingerprint starts the worker again.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>

#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "base/stoppable_task.hpp"
#include "detect/vision_detectors_health.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/proc_list.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/detect/hosts.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;

// Makes an 8 fps 320x240 MP4 at `file` from the lavfi graph `graph`.
void make_mp4(const fs::path& file, const std::string& graph) {
    auto run =
        run_process({.argv = {"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",
                              "-f", "lavfi", "-i", graph, "-c:v", "libx264", "-preset", "ultrafast",
                              "-pix_fmt", "yuv420p", "-y", file.string()},
                     .timeout = 60s});
    ASSERT_TRUE(run && run->success()) << graph;
}

// The pids of this process's children whose command line names `needle`.
std::vector<pid_t> children_naming(const std::string& needle) {
    std::vector<pid_t> out;
    for (const auto& p : test::list_processes())
        if (p.ppid == ::getpid() && p.raw_cmdline.find(needle) != std::string::npos)
            out.push_back(p.pid);
    return out;
}

// Forwards to `inner` and counts the ticks that brought a frame.
class Watched final : public vision::Detector {
public:
    Watched(std::unique_ptr<vision::Detector> inner, std::shared_ptr<std::atomic<int>> frames)
        : inner_(std::move(inner)), frames_(std::move(frames)) {}
    const vision::DetectorRegistration& registration() const override {
        return inner_->registration();
    }
    void configure(const nlohmann::json& params) override { inner_->configure(params); }
    std::vector<vision::Observation> observe(const vision::FrameImage* frame,
                                             vision::UtcTime now) override {
        if (frame) ++*frames_;
        return inner_->observe(frame, now);
    }

private:
    std::unique_ptr<vision::Detector> inner_;
    std::shared_ptr<std::atomic<int>> frames_;
};

class WorkerFrames : public ::testing::Test {
protected:
    // A runtime with one "file_replay" camera "cam1" reading `video` (ingest
    // off: only the worker's pump runs the tool) and its detection runtime.
    void start(const fs::path& video) {
        video_ = video;
        vision_ = VisionRuntime::create({dir_.path() / "ring", 600, 2}, false, true, system_clock(),
                                        nullptr, {});
        VisionCameraRow row;
        row.id = "cam1";
        row.adapter_code = "file_replay";
        row.source_ref = video.string();
        vision_->set_rows({row});
        rt_ = DetectRuntime::create(dir_.path() / "vision-detect", vision_);
    }
    void run_with(nlohmann::json detectors) {
        DetectCameraInput in;
        in.camera_id = "cam1";
        in.organization_id = "org1";
        in.fingerprint = "f";
        in.detect_config = {{"detectors", std::move(detectors)}};
        rt_->set_context({in});
    }
    // The first outbox entry of `type` in `lifecycle`, waiting for it.
    std::optional<OutboxEntry> wait_row(std::string_view type, std::string_view lifecycle,
                                        std::chrono::seconds limit) {
        std::optional<OutboxEntry> found;
        eventually(
            [&] {
                for (auto& e : rt_->outbox()->pending())
                    if (e.payload["event_type"] == type && e.payload["lifecycle"] == lifecycle) {
                        found = std::move(e);
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    // The picture of a stored key frame.
    std::optional<vision::FrameImage> frame_file(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), {});
        auto img = vision::decode_jpeg(bytes, {});
        if (!img) return std::nullopt;
        return *img;
    }
    void TearDown() override {
        if (rt_) rt_->set_context({});
        EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));
        for (pid_t pid : children_naming(video_.string())) ::kill(pid, SIGCONT);
        if (vision_) vision_->shutdown_for_tests();
    }

    test::TempDir dir_;
    fs::path video_;
    std::shared_ptr<VisionRuntime> vision_;
    std::shared_ptr<DetectRuntime> rt_;
};

// A stream that stops (the tool halted) or shows one still picture goes
// offline after the threshold with the last frame; a halted stream that
// moves again recovers on its next new frame. A halted stream counts as a
// freeze: its last frame stays fresh for 3 s and is seen again unchanged
// before the ticks turn frameless.
TEST_F(WorkerFrames, OfflineWithLastFrameThenRecovered) {
    struct Case {
        const char* name;
        const char* graph;
        bool halt;  // stop the tool once frames flow, resume after the outage
        const char* reason;
    };
    const Case cases[] = {
        {"halted stream", "testsrc2=size=320x240:rate=8:duration=20", true, "freeze"},
        {"static black", "color=c=black:size=320x240:rate=8:duration=20", false, "freeze"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        rt_.reset();
        const auto video = dir_.path() / fmt::format("{}.mp4", c.halt ? "moving" : "black");
        make_mp4(video, c.graph);
        start(video);
        // The offline detector, watched: the halt waits for frames to flow.
        auto frames = std::make_shared<std::atomic<int>>(0);
        rt_->set_host_factory([frames](const DetectCameraInput&) {
            std::vector<DetectorHost> hosts;
            hosts.emplace_back(vision::OfflineDetector::registration_ref(),
                               std::make_unique<Watched>(vision::OfflineDetector::build(), frames),
                               nlohmann::json{{"threshold_s", 30}, {"recovery_hold_s", 0}}, false);
            return hosts;
        });
        run_with(nlohmann::json::object());
        ASSERT_TRUE(eventually([&] { return *frames >= 3; }, 60s));
        std::vector<pid_t> tool;
        if (c.halt) {
            tool = children_naming(video.string());
            ASSERT_FALSE(tool.empty());
            for (pid_t pid : tool) ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        }
        const auto started = wait_row("camera_offline", "triggered", 90s);
        ASSERT_TRUE(started);
        EXPECT_EQ(started->payload["detail"]["reason"], std::string(c.reason));
        EXPECT_GE(started->payload["detail"]["outage_s"].get<std::int64_t>(), 30);
        // The last frame seen goes with the event: a 320x240 picture.
        const auto kf = rt_->outbox()->keyframe_path(*started);
        ASSERT_TRUE(kf);
        const auto pic = frame_file(*kf);
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->width, 320u);
        EXPECT_EQ(pic->height, 240u);
        if (!c.halt) continue;
        for (pid_t pid : tool) ASSERT_EQ(::kill(pid, SIGCONT), 0);
        const auto recovered = wait_row("camera_offline", "recovered", 90s);
        ASSERT_TRUE(recovered);
        EXPECT_EQ(recovered->payload["event_id"], started->payload["event_id"]);
        EXPECT_FALSE(recovered->payload["recovered_at"].is_null());
    }
}

// A picture that turns flat (grey, changing every frame so it is not a
// still; the brightness steps by 13 a frame modulo 224, so ticks 7 to 9
// frames apart see values at least 16 apart) after a textured start opens an occlusion with the
// last clear picture ("before") and the flat one ("onset").
TEST_F(WorkerFrames, FlatPictureGivesOcclusionWithBeforeAndOnset) {
    const auto video = dir_.path() / "turns-flat.mp4";
    make_mp4(video,
             "testsrc2=size=320x240:rate=8:duration=6[a];"
             "color=c=gray:size=320x240:rate=8:duration=40,format=yuv420p,"
             "geq=lum='16+mod(13*N\\,224)':cb=128:cr=128[b];[a][b]concat=n=2:v=1");
    start(video);
    run_with(
        {{"camera_offline", {{"enabled", false}}}, {"camera_occlusion", {{"duration_s", 10}}}});
    const auto started = wait_row("camera_occlusion", "triggered", 90s);
    ASSERT_TRUE(started);
    std::map<std::string, fs::path> roles;
    for (const auto& [role, path] : rt_->outbox()->extra_keyframe_paths(*started))
        roles[role] = path;
    ASSERT_TRUE(roles.contains("before"));
    ASSERT_TRUE(roles.contains("onset"));
    const auto before = frame_file(roles["before"]);
    const auto onset = frame_file(roles["onset"]);
    ASSERT_TRUE(before && onset);
    // Clear by the detector's default threshold (0.7), flat after.
    EXPECT_LT(vision::frame_stats(*before).flat_ratio, 0.7);
    EXPECT_GT(vision::frame_stats(*onset).flat_ratio, 0.9);
}

// A worker whose start throws has ended on a fault: the next set_context,
// even with the same fingerprint, starts it again, while a worker that runs
// with an unchanged fingerprint is kept.
TEST(DetectWorkerFault, FaultedWorkerRestartsAtNextContext) {
    test::TempDir dir;
    auto rt = DetectRuntime::create(dir.path() / "vision-detect", nullptr);
    std::atomic<int> starts{0};
    rt->set_host_factory([&starts](const DetectCameraInput&) {
        if (starts.fetch_add(1) == 0) throw std::runtime_error("scripted fault");
        std::vector<DetectorHost> hosts;
        hosts.emplace_back(vision::OcclusionDetector::registration_ref(),
                           vision::OcclusionDetector::build(), nlohmann::json::object(), false);
        return hosts;
    });
    DetectCameraInput in;
    in.camera_id = "cam1";
    in.organization_id = "org1";
    in.fingerprint = "f";

    rt->set_context({in});
    ASSERT_TRUE(eventually([&] { return rt->worker_states()["cam1"]; }, 20s));
    EXPECT_EQ(starts.load(), 1);

    rt->set_context({in});
    ASSERT_TRUE(eventually([&] { return starts.load() == 2; }, 20s));
    EXPECT_EQ(rt->worker_states(), (std::map<std::string, bool>{{"cam1", false}}));

    // Running, same fingerprint: kept, not started again.
    rt->set_context({in});
    EXPECT_EQ(rt->worker_states(), (std::map<std::string, bool>{{"cam1", false}}));
    EXPECT_EQ(starts.load(), 2);
    rt->set_context({});
    EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));

    // A worker restarted after a fault keeps its camera's pauses; a new
    // configuration clears them.
    starts = 0;
    rt->record_pause("cam1|camera_occlusion");
    rt->set_context({in});
    ASSERT_TRUE(eventually([&] { return rt->worker_states()["cam1"]; }, 20s));
    rt->set_context({in});
    ASSERT_TRUE(eventually([&] { return starts.load() == 2; }, 20s));
    EXPECT_EQ(rt->paused_for("cam1"), std::vector<std::string>{"cam1|camera_occlusion"});
    in.fingerprint = "g";
    rt->set_context({in});
    ASSERT_TRUE(eventually([&] { return starts.load() == 3; }, 20s));
    EXPECT_TRUE(rt->paused_for("cam1").empty());
    rt->set_context({});
    EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));
}

// Says its event type is active on every tick.
class AlwaysActive final : public vision::Detector {
public:
    const vision::DetectorRegistration& registration() const override {
        return vision::OfflineDetector::registration_ref();
    }
    void configure(const nlohmann::json&) override {}
    std::vector<vision::Observation> observe(const vision::FrameImage*, vision::UtcTime) override {
        vision::Observation o;
        o.event_type = "camera_offline";
        o.active = true;
        return {o};
    }
};

// The station clock, but its next reading of the time throws once armed: a
// fault in the middle of a worker's tick.
class FaultingClock final : public Clock {
public:
    UtcTime now() const override {
        if (armed.exchange(false)) throw std::runtime_error("scripted clock fault");
        return system_clock()->now();
    }
    MonoTime mono() const override { return system_clock()->mono(); }
    mutable std::atomic<bool> armed{false};
};

// A worker replaced for a new configuration, or one whose run ended on a
// fault and that the next context starts again, ends the events it opened
// with a final recovered row; the new worker opens its own.
TEST(DetectWorkerReplaced, ItsOpenEventsGetAFinalRecoveredRow) {
    struct Case {
        const char* why;
        bool fault;  // else a new fingerprint
    };
    for (const Case c : {Case{"a new configuration", false}, Case{"a fault in a tick", true}}) {
        SCOPED_TRACE(c.why);
        test::TempDir dir;
        auto clock = std::make_shared<FaultingClock>();
        // No camera rows: the pump only waits.
        auto vision =
            VisionRuntime::create({dir.path() / "ring", 600, 2}, false, false, clock, nullptr, {});
        auto rt = DetectRuntime::create(dir.path() / "vision-detect", vision);
        rt->set_host_factory([](const DetectCameraInput&) {
            std::vector<DetectorHost> hosts;
            hosts.emplace_back(vision::OfflineDetector::registration_ref(),
                               std::make_unique<AlwaysActive>(), nlohmann::json::object(), false);
            return hosts;
        });
        DetectCameraInput in;
        in.camera_id = "cam1";
        in.organization_id = "org1";
        in.fingerprint = "f";
        auto rows = [&](std::string_view lifecycle) {
            std::vector<std::string> ids;
            for (const auto& e : rt->outbox()->pending())
                if (e.payload.value("lifecycle", "") == lifecycle)
                    ids.push_back(e.payload.value("event_id", ""));
            return ids;
        };
        rt->set_context({in});
        ASSERT_TRUE(eventually([&] { return rows("triggered").size() == 1; }, 30s));
        const std::string first = rows("triggered")[0];
        EXPECT_TRUE(rows("recovered").empty());

        if (c.fault) {
            clock->armed = true;
            ASSERT_TRUE(eventually([&] { return rt->worker_states()["cam1"]; }, 30s));
        } else {
            in.fingerprint = "g";
        }
        rt->set_context({in});
        ASSERT_TRUE(eventually([&] { return rows("recovered").size() == 1; }, 30s));
        EXPECT_EQ(rows("recovered")[0], first);
        ASSERT_TRUE(eventually([&] { return rows("triggered").size() == 2; }, 30s));
        rt->set_context({});
        EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));
        EXPECT_EQ(rows("recovered").size(), 1u) << "a plain stop closes nothing";
        vision->shutdown_for_tests();
    }
}

}  // namespace
}  // namespace plenwarth
