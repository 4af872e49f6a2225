// Measure and measure-now end to end: the sidecar stand-in measures a
// synthetic box, the strict fake cloud takes the record and its pictures,
// and the local outputs (the CSV file, a serial line through a socat pty
// pair, the keyboard wedge through a stand-in xdotool) get the same numbers.
#include "dimensioning/measure_flow.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/jpeg.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "config/paths.hpp"
#include "dimensioning/config_warning.hpp"
#include "dimensioning/dim_dispatch.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/measurement_record.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_dim.hpp"
#include "sidecar_fixture.hpp"
#include "support/core/fake_tool.hpp"
#include "support/devices/socat_pty.hpp"

namespace plenwarth::dimensioning {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::FakeDim;

// Fixture for a calibrated single-station setup with the CSV output switched on. Only the count
// hook is replaced, so dispatch runs for real and tests can compare what the local outputs
// received with the record stored in the fake cloud.
class MeasureFlow : public testing::SidecarFixture {
protected:
    MeasureFlow() {
        std::filesystem::create_directories(config_dir());
        // Copies the whole section first; the assignments below then override single fields of it.
        config_.dimensioning = section_;
        config_.dimensioning.api_base = cloud_.base_url();
        config_.dimensioning.device_token = "dim-token";
        config_.dimensioning.calibration.scale = 1.0;
        config_.dimensioning.calibration.calibrated_at =
            format_rfc3339(std::chrono::time_point_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now() - 24h));
        config_.dimensioning.dispatch.csv_enabled = true;
        // The column order fixes the row text that MeasureNowReachesCloudAndCsv looks for.
        config_.dimensioning.dispatch.csv_columns = {"client_ref", "length_mm", "width_mm",
                                                     "height_mm", "weight_g"};
        options_.hooks.count = [this](std::string_view o) { counted_.emplace_back(o); };
    }

    // Joins every file in the CSV directory, so tests need not know the file's name. Files come in
    // no set order and a missing directory gives an empty string, so callers search the text
    // rather than compare it whole.
    std::string csv_text() const {
        std::string rows;
        const auto dir = config_dir() / "morvanta-csv";
        if (!std::filesystem::is_directory(dir)) return rows;
        for (const auto& f : std::filesystem::directory_iterator(dir))
            rows += read_file(f.path()).value_or("");
        return rows;
    }

    // Declared before cloud_ so that the CA variable is set before the fake cloud starts and
    // outlives it.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeCloud cloud_;
    FakeDim dim_{cloud_};
    HubConfig config_;
    SubjectMeta box_{"carton", "PO-9", std::nullopt, 1250};
    MeasureOptions options_;
    std::vector<std::string> counted_;
};

TEST_F(MeasureFlow, MeasureNowReachesCloudAndCsv) {
    const auto got = testing::run(
        measure_live_and_submit(config_, box_, SimulatedScene{"box:400x300x200", 7}, options_));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["measured"], true);
    EXPECT_EQ((*got)["uploaded"], true);
    EXPECT_EQ((*got)["simulated"], true);
    // Compares the dumped text, so the order of the keys and of the two kinds counts too.
    EXPECT_EQ((*got)["evidence"].dump(),
              R"({"delivered":true,"kinds":["rgb","depth"],"pending":false})");
    const std::string ref = (*got)["client_ref"];
    // 36 characters is the length of a UUID in text form: 32 hex digits and four hyphens.
    EXPECT_EQ(ref.size(), 36u);

    const auto stored = dim_.stored(ref);
    ASSERT_TRUE(stored);
    const auto& rec = stored->record;
    EXPECT_NEAR(rec["length_mm"].get<double>(), 400, 2);
    EXPECT_NEAR(rec["width_mm"].get<double>(), 300, 2);
    EXPECT_NEAR(rec["height_mm"].get<double>(), 200, 2);
    EXPECT_EQ(rec["weight_g"], 1250);
    EXPECT_EQ(rec["calibration_state"], "valid");
    EXPECT_NE(std::find(rec["flags"].begin(), rec["flags"].end(), "simulated"), rec["flags"].end());
    EXPECT_EQ(stored->confirmations, 1);
    ASSERT_EQ(stored->images.size(), 2u);
    // Both pictures, depth as well as rgb, must parse as JPEG and have the same size.
    for (const auto& [kind, bytes] : stored->images)
        EXPECT_EQ(read_jpeg_size(bytes), (JpegSize{160, 120})) << kind;

    // Built from the record's own JSON numbers, so the CSV must print each size with the same
    // digits as the upload, not merely a close value. The weight closes the row as 1250 grams.
    const std::string row = ref + "," + rec["length_mm"].dump() + "," + rec["width_mm"].dump() +
                            "," + rec["height_mm"].dump() + ",1250";
    EXPECT_NE(csv_text().find(row), std::string::npos) << csv_text();
    EXPECT_EQ(counted_, (std::vector<std::string>{"measured"}));
}

TEST_F(MeasureFlow, MeasureNowAlsoReachesTheSerialLineAndTheTypedText) {
    // Declared first, so the directory outlives the PATH entry and the pty pair that use it.
    test::TempDir tools;
    const std::string runs = (tools.path() / "runs").string();
    test::make_fake_tool(tools.path(), "xdotool", "printf '%s\\n' \"$*\" >> '" + runs + "'");
    test::ScopedEnv path("PATH", tools.path().string() + ":" + std::string(std::getenv("PATH")));
    test::SocatPty pty(tools.path());
    ASSERT_TRUE(pty.ready()) << "socat did not start";
    // The reading end is opened before the measurement, so it is there when the station writes its
    // line.
    test::FarEnd far(pty.scale_path());
    ASSERT_TRUE(far.ok());
    // A reference into config_, so the switches set here reach the measurement below.
    auto& dispatch = config_.dimensioning.dispatch;
    dispatch.serial_enabled = true;
    dispatch.serial_path = pty.station_path();
    dispatch.wedge_enabled = true;

    const auto got = testing::run(
        measure_live_and_submit(config_, box_, SimulatedScene{"box:400x300x200", 7}, options_));
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["dispatch"].dump(), R"({"csv":"ok","serial":"ok","wedge":"ok"})");
    const auto stored = dim_.stored((*got)["client_ref"].get<std::string>());
    ASSERT_TRUE(stored);
    const auto& rec = stored->record;
    EXPECT_NEAR(rec["length_mm"].get<double>(), 400, 2);

    const auto line = far.read_until('\n', 10s);
    ASSERT_TRUE(line);
    // The expected text is rendered from the stored record, so the serial line must carry the
    // uploaded numbers, closed by CR LF.
    EXPECT_EQ(*line, dim_dispatch::render_template(dispatch.serial_template, rec) + "\r\n");
    // Checks the unit change against a fixed text, independent of the renderer: 1250 g shows as
    // 1.25kg.
    EXPECT_NE(line->find("1.25kg"), std::string::npos) << *line;
    const std::string typed =
        "type -- " + dim_dispatch::render_template(dispatch.wedge_template, rec) + "\n";
    // Equality over the whole file allows one typing run, followed by a Return key run if
    // wedge_enter is set, and nothing else.
    EXPECT_EQ(read_file(runs).value_or(""), typed + (dispatch.wedge_enter ? "key Return\n" : ""));
    EXPECT_NE(csv_text().find(rec["length_mm"].dump()), std::string::npos) << csv_text();
}

TEST_F(MeasureFlow, RejectionsAndRefusals) {
    // A sidecar rejection: counted, nothing uploaded.
    const auto empty = testing::run(
        measure_and_submit(config_, box_, std::nullopt, SimulatedScene{"empty", 1}, options_));
    // A rejection is a successful result with measured set to false; the refusals further down
    // come back as errors instead.
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)["measured"], false);
    EXPECT_EQ((*empty)["reject_reason"], "no_object_above_plane");
    EXPECT_EQ((*empty)["reject_message"], reject_message("no_object_above_plane"));
    EXPECT_EQ((*empty)["simulated"], true);
    EXPECT_EQ(counted_, (std::vector<std::string>{"rejected"}));
    EXPECT_TRUE(dim_.refs().empty());

    // Refusals before the sidecar runs.
    const auto calls = sidecar_.calls().size();
    // Each refusal edits its own copy, so config_ stays valid for the last call of this test.
    auto off = config_;
    off.dimensioning.enabled = false;
    EXPECT_EQ(testing::run(measure_and_submit(off, box_, "c.npy", std::nullopt, options_)).error(),
              kStationDisabled);
    auto hiprec = config_;
    hiprec.dimensioning.camera_mode = "hiprec";
    hiprec.dimensioning.hiprec.adapter = "zivid";
    // The expected message comes from the gate itself; the test pins that the live route returns
    // it unchanged.
    const auto gate = hiprec_measure_gate(hiprec.dimensioning);
    ASSERT_TRUE(gate);
    EXPECT_EQ(testing::run(
                  measure_live_and_submit(hiprec, box_, SimulatedScene{"box:1x1x1", 1}, options_))
                  .error(),
              *gate);
    // Neither the disabled station nor the gated adapter led to a sidecar run.
    EXPECT_EQ(sidecar_.calls().size(), calls);
    // Naming both a cloud file and a scene is refused, even on a station that is otherwise ready
    // to measure.
    EXPECT_EQ(
        testing::run(measure_and_submit(config_, box_, "c.npy", SimulatedScene{"box", 1}, options_))
            .error(),
        "测量来源须二选一：cloud_path（点云文件）或 simulate（模拟场景）");
    // The one entry left is the "rejected" from the empty scene at the start.
    EXPECT_EQ(counted_.size(), 1u) << "refusals are not counted";
}

TEST_F(MeasureFlow, DueCalibrationIsCappedAndStale) {
    // Without a calibration date the measurement still goes through and is uploaded; the record is
    // marked stale instead of being blocked as on the dual route.
    config_.dimensioning.calibration.calibrated_at.reset();
    config_.dimensioning.confidence_threshold = 0.3;
    const auto got = testing::run(measure_and_submit(
        config_, box_, std::nullopt, SimulatedScene{"box:400x300x200", 3}, options_));
    ASSERT_TRUE(got) << got.error();
    const auto rec = dim_.stored((*got)["client_ref"])->record;
    EXPECT_EQ(rec["calibration_state"], "stale");
    // An exact match, not a near one: the stored confidence is the configured threshold itself.
    EXPECT_EQ(rec["confidence"], 0.3);
    // The caller's result may word the state differently from the record, so this asks just that
    // it is not valid.
    EXPECT_NE((*got)["calibration_state"], "valid");
}

}  // namespace
}  // namespace plenwarth::dimensioning
