// Camera workers on a manual clock without a video tool: frameless ticks
// make the offline detector report each camera, and three cameras of one
// recorder make one recorder outage through the shared engine.
#include <gtest/gtest.h>

#include <set>

#include "base/stoppable_task.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

TEST(DetectWorker, ThreeCamerasOfOneRecorderMakeOneOutage) {
    test::TempDir dir;
    auto clock = std::make_shared<ManualClock>();
    IngestHooks hooks;
    hooks.resolve_tool = []() -> std::optional<std::filesystem::path> { return std::nullopt; };
    auto vision =
        VisionRuntime::create({dir.path() / "ring", 600, 2}, false, false, clock, nullptr, hooks);
    std::vector<VisionCameraRow> rows;
    std::vector<DetectCameraInput> inputs;
    for (const char* id : {"c1", "c2", "c3"}) {
        VisionCameraRow row;
        row.id = id;
        row.adapter_code = "generic_rtsp";
        row.source_ref = "127.0.0.1:8554/ch2";
        rows.push_back(row);
        DetectCameraInput in;
        in.camera_id = id;
        in.organization_id = "org1";
        in.fingerprint = "f";
        in.nvr_group = "nvr:H";
        in.detect_config = {{"detectors",
                             {{"camera_occlusion", {{"enabled", false}}},
                              {"camera_offline", {{"threshold_s", 30}}}}}};
        inputs.push_back(in);
    }
    vision->set_rows(rows);
    auto rt = DetectRuntime::create(dir.path() / "vision-detect", vision);
    rt->set_context(inputs);

    // Each camera: its tick (1 s) and its pump's wait for a tool (30 s).
    auto offline_rows = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& e : rt->outbox()->pending()) out.push_back(e.payload);
        return out;
    };
    for (int s = 0; s < 45; ++s) {
        ASSERT_TRUE(test::eventually([&] { return clock->pending_waits() == 6; })) << s;
        clock->advance(1s);
    }
    ASSERT_TRUE(test::eventually([&] { return clock->pending_waits() == 6; }));
    rt->set_context({});
    EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));

    std::set<std::string> cameras;
    std::set<std::string> outages;
    for (const auto& row : offline_rows()) {
        if (row["event_type"] == "camera_offline") {
            cameras.insert(row["camera_id"].get<std::string>());
        } else if (row["event_type"] == "nvr_offline") {
            outages.insert(row["event_id"].get<std::string>());
            EXPECT_TRUE(row["camera_id"].is_null());
            EXPECT_GE(row["detail"]["members_offline"].size(), 2u);
        }
    }
    EXPECT_EQ(cameras, (std::set<std::string>{"c1", "c2", "c3"}));
    // One event (a later row of it updates the member list).
    EXPECT_EQ(outages.size(), 1u);
}

}  // namespace
}  // namespace plenwarth
