// Installing detection contexts: which workers start, stay and stop, what
// happens to the pause keys, and the recorder group sizes.
#include <gtest/gtest.h>

#include "base/stoppable_task.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {
namespace {

using Keys = std::vector<std::string>;

// A camera with every detector switched off: its worker ends at once with a
// debug line, which counts its starts.
DetectCameraInput camera(std::string id, std::string fingerprint,
                         std::optional<std::string> nvr = std::nullopt, std::string org = "org1") {
    DetectCameraInput in;
    in.camera_id = std::move(id);
    in.organization_id = std::move(org);
    in.fingerprint = std::move(fingerprint);
    in.nvr_group = std::move(nvr);
    in.detect_config = {
        {"detectors",
         {{"camera_offline", {{"enabled", false}}}, {"camera_occlusion", {{"enabled", false}}}}}};
    return in;
}

class DetectContext : public ::testing::Test {
protected:
    std::size_t starts(std::string_view id) {
        return log_.count(fmt::format("相机 {} 无启用检测器，worker 不启动", id));
    }
    bool all_ended() {
        return test::eventually([&] {
            for (const auto& [id, ended] : rt_->worker_states())
                if (!ended) return false;
            return true;
        });
    }
    // Stopped workers are let go; none may still run when the program ends.
    void TearDown() override {
        rt_->set_context({});
        EXPECT_TRUE(join_released_tasks(std::chrono::seconds{20}));
    }

    test::LogCapture log_;
    test::TempDir dir_;
    std::shared_ptr<DetectRuntime> rt_ =
        DetectRuntime::create(dir_.path() / "vision-detect",
                              VisionRuntime::create({dir_.path() / "ring", 600, 2}, false, false));
};

TEST_F(DetectContext, WorkersAndPauseKeysFollowTheFingerprints) {
    for (const char* k : {"cam1|intrusion", "cam10|intrusion", "cam2|dock_door_open"})
        rt_->record_pause(k);
    rt_->set_context({camera("cam1", "a"), camera("cam10", "a"), camera("cam2", "a")});
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(starts("cam1"), 1u);
    // The first context keeps every stored key.
    EXPECT_EQ(rt_->load_paused().size(), 3u);

    // The same context starts and stops nothing.
    rt_->set_context({camera("cam1", "a"), camera("cam10", "a"), camera("cam2", "a")});
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(starts("cam1") + starts("cam10") + starts("cam2"), 3u);

    // cam1 changes: restarted, its keys go, cam10's stay. cam2 leaves: its keys stay.
    rt_->set_context({camera("cam1", "b"), camera("cam10", "a")});
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(starts("cam1"), 2u);
    EXPECT_EQ(starts("cam10"), 1u);
    EXPECT_EQ(rt_->load_paused(), (Keys{"cam10|intrusion", "cam2|dock_door_open"}));
    EXPECT_EQ(rt_->worker_states().size(), 2u);

    // cam2 comes back with a new worker; two inputs of one camera: the later decides.
    rt_->set_context({camera("cam1", "b"), camera("cam1", "c"), camera("cam2", "a")});
    ASSERT_TRUE(all_ended());
    EXPECT_EQ(starts("cam2"), 2u);
    EXPECT_EQ(starts("cam1"), 3u);
    EXPECT_EQ(rt_->paused_for("cam2"), Keys{"cam2|dock_door_open"});

    rt_->set_context({});
    EXPECT_TRUE(rt_->worker_states().empty());
}

TEST_F(DetectContext, RecorderGroupsAreCountedPerOrganisation) {
    rt_->set_context({camera("c1", "a", "nvr:H"), camera("c2", "a", "nvr:H"),
                      camera("c3", "a", "nvr:H", "org2"), camera("c4", "a")});
    const auto now = system_clock()->now();
    rt_->nvr().with([&](NvrAggregator& a) {
        // Half of a group of two is an outage; one of a group of one is not.
        EXPECT_TRUE(a.set_member_offline("org1|nvr:H", "c1", true, now));
        EXPECT_FALSE(a.set_member_offline("org2|nvr:H", "c3", true, now));
    });
    // A camera that leaves the context, or moves to another recorder, is no
    // longer one of its old group's offline members.
    rt_->nvr().with([&](NvrAggregator& a) { a.set_member_offline("org1|nvr:H", "c2", true, now); });
    rt_->set_context({camera("c2", "b", "nvr:K"), camera("c3", "a", "nvr:H", "org2")});
    rt_->nvr().with([&](NvrAggregator& a) {
        EXPECT_TRUE(a.offline_members("org1|nvr:H").empty());
        EXPECT_FALSE(a.aggregated("org1|nvr:H"));
        EXPECT_EQ(a.offline_members("org2|nvr:H"), std::vector<std::string>{"c3"});
    });
}

}  // namespace
}  // namespace plenwarth
