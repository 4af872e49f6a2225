// The dual-camera flow end to end: the stand-in fuses two views written with
// a known alignment, the fake cloud takes the record; the step check, the
// retry pair and the degraded route.
#include "dimensioning/dual_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/measurement_record.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_dim.hpp"
#include "sidecar_fixture.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace sc = sidecar_standin;
using namespace std::chrono_literals;
using test::FakeCloud;
using test::FakeDim;

// Fixture for a two-camera station whose stored alignment is the very transform used to write
// camera b's view, so a correct fusion gives back the box's known size. Tests pass measure() cloud
// paths with capture times, then read the result JSON, the outcomes in counted_ and the record
// held by the fake cloud.
class DualFlow : public testing::SidecarFixture {
protected:
    DualFlow() {
        std::filesystem::create_directories(config_dir());
        auto& s = config_.dimensioning;
        // Replaces the whole section, so it must come before the fields set below or it would wipe
        // them.
        s = section_;
        s.camera_mode = "dual_diag";
        s.api_base = cloud_.base_url();
        s.device_token = "dim-token";
        s.device_id = "cam-a";
        s.device_id_b = "cam-b";
        // Dates are taken from the clock at each run, so the calibrations stay one day old and the
        // alignment one hour old, newer than both.
        const std::string day_ago =
            format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now() - 24h));
        const std::string hour_ago =
            format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now() - 1h));
        for (auto* cal : {&s.calibration, &s.calibration_b}) {
            cal->scale = 1;
            cal->calibrated_at = day_ago;
        }
        s.dual_alignment.aligned_at = hour_ago;
        s.dual_alignment.rotation_ba = r_ba_;
        s.dual_alignment.translation_ba = std::array<double, 3>{0, 0, 0};
        s.dual_alignment.rotation_station = sc::kIdentity;
        s.dual_alignment.translation_station = std::array<double, 3>{0, 0, 0};
        s.dual_alignment.residual_mm = 1.0;
        options_.hooks.count = [this](std::string_view o) { counted_.emplace_back(o); };
        // Stands in for the local outputs, so no test here writes to a file, a serial line or a
        // keyboard.
        options_.hooks.dispatch = [](const DimDispatchSection&, const nlohmann::ordered_json&,
                                     const std::filesystem::path&) {
            return nlohmann::json("none");
        };

        auto scene = sc::make_scene("pallet:200x200x100", 3);
        EXPECT_TRUE(scene);
        a_ = sidecar_.write_cloud("a.npy", "pallet:200x200x100", 3).string();
        sc::Cloud seen_by_b = *scene;
        // Moves the same points by the inverse of r_ba_; applying the configured rotation_ba lays
        // them back on camera a's view.
        sc::inverse_transform(seen_by_b, r_ba_, {0, 0, 0});
        b_ = (sidecar_.dir() / "b.npy").string();
        EXPECT_TRUE(sc::write_npy(b_, seen_by_b));
    }

    Result<nlohmann::ordered_json> measure(
        DualFrame a, DualFrame b, std::optional<std::pair<DualFrame, DualFrame>> retry = {}) {
        return testing::run(measure_dual_and_submit(std::move(retry), config_, std::move(a),
                                                    std::move(b), subject_, options_));
    }

    const sc::Mat3 r_ba_ = sc::rotation_z(20);
    // Members are built in this order: the CA variable is set before the cloud starts, and dim_
    // needs a cloud_ that already exists.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    FakeDim dim_{cloud_};
    HubConfig config_;
    SubjectMeta subject_{"item", "SKU-1", std::nullopt, std::nullopt};
    MeasureOptions options_;
    std::vector<std::string> counted_;
    std::string a_, b_;
};

TEST_F(DualFlow, FusedWithinThreeMillimetres) {
    const auto got = measure({a_, 1000}, {b_, 1200});  // 200 ms apart: in step
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["dual"], true);
    EXPECT_EQ((*got)["camera_mode"], "dual_diag");
    EXPECT_FALSE(got->contains("sync_retried"));
    const auto rec = dim_.stored((*got)["client_ref"])->record;
    EXPECT_EQ(rec["method"], "static_dual_diag");
    EXPECT_EQ(rec["device_id"], "cam-a");
    EXPECT_EQ(rec["calibration_state"], "valid");
    EXPECT_FALSE(rec.contains("evidence_upload_kinds"));
    // Shows that the alignment was applied: left turned by 20 degrees, b's 200 mm square would
    // span about 200 x (cos 20 + sin 20) = 256 mm along a's axes.
    EXPECT_NEAR(rec["length_mm"].get<double>(), 200, 3);
    EXPECT_NEAR(rec["width_mm"].get<double>(), 200, 3);
    EXPECT_NEAR(rec["height_mm"].get<double>(), 100, 3);
}

TEST_F(DualFlow, StepCheckAndRetryPair) {
    const auto calls = sidecar_.calls().size();
    // 201 ms apart, one more than the gap accepted in the test above.
    const auto late = measure({a_, 1000}, {b_, 1201});
    ASSERT_TRUE(late);
    // Comparing dumps pins the exact key set and its order: nlohmann::json sorts its keys, so the
    // result must list camera_mode, measured, reject_message, reject_reason.
    EXPECT_EQ(late->dump(), nlohmann::ordered_json(
                                nlohmann::json{{"measured", false},
                                               {"camera_mode", "dual_diag"},
                                               {"reject_reason", "sync_failed"},
                                               {"reject_message", reject_message("sync_failed")}})
                                .dump());
    // A frame with a cloud but no capture time cannot be shown to be in step, so it is rejected
    // like a late one.
    EXPECT_EQ(measure({a_, std::nullopt}, {b_, 1000})->at("reject_reason"), "sync_failed");
    EXPECT_EQ(counted_, (std::vector<std::string>{"rejected", "rejected"}));
    // Both rejections came before any sidecar run.
    EXPECT_EQ(sidecar_.calls().size(), calls);

    // The first pair is 500 ms apart and fails; the retry pair is 160 - 10 = 150 ms apart and is
    // measured instead.
    const auto retried =
        measure({a_, 0}, {b_, 500}, std::pair{DualFrame{a_, 10}, DualFrame{b_, 160}});
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ((*retried)["sync_retried"], true);
    EXPECT_EQ((*retried)["uploaded"], true);

    // Here the retry pair is in step but lacks b's cloud: the call ends in an error, neither a
    // rejection nor the degraded route.
    EXPECT_EQ(
        measure({a_, 0}, {b_, 500}, std::pair{DualFrame{a_, 10}, DualFrame{std::nullopt, 160}})
            .error(),
        "双机融合路点云缺失，请重试");
}

TEST_F(DualFlow, MissingViewDegradesAndBlockedRoutes) {
    // With neither cloud nor time for b, the flow measures from a alone rather than reporting
    // sync_failed.
    const auto got = measure({a_, 1000}, {std::nullopt, std::nullopt});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["dual_degraded"], true);
    EXPECT_EQ((*got)["degraded_camera"], "a");
    EXPECT_EQ((*got)["degraded_reason"], "peer_camera_missing");
    const auto rec = dim_.stored((*got)["client_ref"])->record;
    EXPECT_EQ(rec["method"], "static_top");
    EXPECT_EQ(rec["flags"].back(), "dual_degraded");

    config_.dimensioning.calibration.calibrated_at.reset();
    config_.dimensioning.calibration_b.calibrated_at.reset();
    // Both clouds are present and the times are equal, so the missing calibration dates are what
    // blocks this call.
    const auto blocked = measure({a_, 0}, {b_, 0});
    ASSERT_TRUE(blocked);
    EXPECT_EQ((*blocked)["reject_reason"], "calibration_not_valid");
    EXPECT_EQ((*blocked)["calibration_state"], "invalid");
    EXPECT_EQ((*blocked)["calibration_state_b"], "invalid");
    EXPECT_TRUE(blocked->contains("dual_alignment_state"));

    config_.dimensioning.camera_mode = "single";
    // The calibration dates are still unset, yet the mode error comes back, so the mode is checked
    // first.
    EXPECT_TRUE(measure({a_, 0}, {b_, 0}).error().starts_with("量方工位不是双机模式"));
}

}  // namespace
}  // namespace plenwarth::dimensioning
