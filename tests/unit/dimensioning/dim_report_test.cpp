// The dimensioning segment of the hub row: the report over planted files,
// its fingerprint, and when the same report is offered again.
#include "dimensioning/dim_report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/time.hpp"
#include "config/config.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::dim_report {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Checks how the hub's dimensioning status report is built from a config, a point in time and
// files on disk, and when it is due again. Tests plant queue and state files below the sandbox
// home, call collect with this fixed time and compare the JSON or its fingerprint. The offer test
// runs the cycle a caller goes through: dim_segment_for hands out a segment, and mark_dim_reported
// then records its fingerprint for one row. The merge test needs neither files nor a clock, as it
// only combines JSON values.
const UtcTime kNow = *parse_rfc3339("2025-06-01T12:00:00.25Z");

class DimReportTest : public test::SandboxTest {
protected:
    // The collector is given no path, so files planted here are found only because this folder
    // below home() is the one it reads.
    fs::path data() const { return home() / "Library/Application Support/TrevolanHub"; }
    // Binary mode keeps the line ends exactly as the test spells them. An existing file of that
    // name is replaced.
    void put(const std::string& name, const std::string& text) {
        fs::create_directories(data());
        std::ofstream(data() / name, std::ios::binary) << text;
    }
    // Appends, so each call adds one entry to what is queued. The folder has to exist already: the
    // stream would fail to open without an error and the count would stay as it was.
    void queue_one_more() {
        std::ofstream(data() / "dimensioning-queue.jsonl", std::ios::app)
            << R"({"client_ref":"c9","payload":{},"queued_at":"t"})"
            << "\n";
    }
};

TEST_F(DimReportTest, NothingOnDiskAndNeverCalibrated) {
    // A default config and an empty home still give every key, with null or zero where nothing is
    // known. The quarter second in kNow comes out as .250, and Z as +00:00.
    const DimReport r = DimReport::collect(HubConfig{}, kNow);
    EXPECT_EQ(r.report, json::parse(R"({
        "v": 1, "sent_at": "2025-06-01T12:00:00.250+00:00",
        "camera_mode": "single", "scene_type": null,
        "calibration_state": "invalid", "calibration_state_b": "invalid",
        "calibrated_at": null, "calibrated_at_b": null,
        "valid_days": 90, "due_warn_days": 7, "calibration_due_warn": false,
        "queued_uploads": 0, "evidence_pending_uploads": 0, "dead_letter_uploads": 0,
        "last_upload_success_at": null,
        "station_code": null, "device_id": null, "device_id_b": null})"));
    // The extra parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(r.segment(), (json{{"dim_status_report", r.report}}));
}

TEST_F(DimReportTest, PlantedFilesAndSection) {
    // Two entries count here: the line that is not JSON and the empty line are skipped without
    // spoiling the rest.
    put("dimensioning-queue.jsonl",
        "{\"client_ref\":\"a\",\"payload\":{},\"queued_at\":\"t\"}\n"
        "not json\n"
        "\n"
        "{\"client_ref\":\"b\",\"payload\":{\"x\":1},\"queued_at\":\"t\",\"attempts\":2}\n");
    put("dimensioning-evidence-queue.jsonl",
        "{\"client_ref\":\"a\",\"queued_at\":\"t\",\"items\":[]}\n");
    // Three dead letters: an empty object counts as an entry, a line of blanks does not.
    put("dimensioning-deadletter.jsonl", "{\"reason\":\"x\"}\n{}\n  \n{\"reason\":\"y\"}\n");
    put("dimensioning-sync-state.json",
        R"({"last_upload_success_at":"2025-06-01T11:00:00+08:00","last_flush_at":null})");
    HubConfig c;
    auto& d = c.dimensioning;
    d.camera_mode = "dual_diag";
    d.scene_type = "dock";
    // With 30 valid days, a calibration 25 days old has 5 left, which is inside the 7 day warning
    // span, so the warning is set while the state is still valid. The second one is past 30 days
    // and so is due.
    d.valid_days = 30;
    d.calibration.scale = 1.0;
    d.calibration.calibrated_at = "2025-05-07T12:00:00Z";  // 25 days: valid, due soon
    d.calibration_b.scale = 1.0;
    d.calibration_b.calibrated_at = "2025-04-01T12:00:00+02:00";  // 61 days: due
    d.station_code = "ST-1";
    d.device_id = "cam-a";
    d.device_id_b = "cam-b";
    const DimReport r = DimReport::collect(c, kNow);
    // Dates taken from the config and the sync state keep their own spelling and offset; only
    // sent_at is formatted from the clock.
    EXPECT_EQ(r.report, json::parse(R"({
        "v": 1, "sent_at": "2025-06-01T12:00:00.250+00:00",
        "camera_mode": "dual_diag", "scene_type": "dock",
        "calibration_state": "valid", "calibration_state_b": "due",
        "calibrated_at": "2025-05-07T12:00:00Z", "calibrated_at_b": "2025-04-01T12:00:00+02:00",
        "valid_days": 30, "due_warn_days": 7, "calibration_due_warn": true,
        "queued_uploads": 2, "evidence_pending_uploads": 1, "dead_letter_uploads": 3,
        "last_upload_success_at": "2025-06-01T11:00:00+08:00",
        "station_code": "ST-1", "device_id": "cam-a", "device_id_b": "cam-b"})"));
}

TEST_F(DimReportTest, OnlyTheListedModesAndScenes) {
    // The match is exact and case-sensitive: "Single" is reported as null, as is the unlisted
    // "dual", and neither falls back to a default.
    const std::pair<const char*, bool> modes[] = {{"single", true},    {"hiprec", true},
                                                  {"dual_diag", true}, {"dual", false},
                                                  {"Single", false},   {"", false}};
    for (const auto& [mode, kept] : modes) {
        HubConfig c;
        c.dimensioning.camera_mode = mode;
        // The element belongs to a temporary report, so it has to be copied; a reference would
        // dangle after this statement.
        const auto got = DimReport::collect(c, kNow).report["camera_mode"];
        EXPECT_EQ(got, kept ? json(mode) : json(nullptr)) << mode;
    }
    const std::pair<const char*, bool> scenes[] = {{"dock", true},
                                                   {"wrapping", true},
                                                   {"packing_station", true},
                                                   {"pallet", false},
                                                   {"Dock", false}};
    for (const auto& [scene, kept] : scenes) {
        HubConfig c;
        c.dimensioning.scene_type = scene;
        const auto got = DimReport::collect(c, kNow).report["scene_type"];
        EXPECT_EQ(got, kept ? json(scene) : json(nullptr)) << scene;
    }
}

TEST_F(DimReportTest, FingerprintFollowsTheContentNotTheTime) {
    HubConfig c;
    const auto first = DimReport::collect(c, kNow);
    // Moves the time by 1.234567 s, enough to change sent_at while the calibration states stay the
    // same.
    const auto later = DimReport::collect(c, kNow + 1234567us);
    EXPECT_NE(first.report["sent_at"], later.report["sent_at"]);
    EXPECT_EQ(first.fingerprint, later.fingerprint);

    fs::create_directories(data());
    queue_one_more();
    EXPECT_NE(DimReport::collect(c, kNow).fingerprint, first.fingerprint) << "one more queued";
    HubConfig dated = c;
    dated.dimensioning.calibration.calibrated_at = "2025-05-30T00:00:00Z";
    // Both reports see the same queued entry by now, so the calibration date alone makes the
    // fingerprints differ.
    EXPECT_NE(DimReport::collect(dated, kNow).fingerprint, DimReport::collect(c, kNow).fingerprint)
        << "a new calibration date";
}

TEST_F(DimReportTest, OfferedAgainOnChangeOrAfterTenMinutes) {
    ManualClock clock(kNow);
    HubConfig c;
    const std::string row = "row-offer";
    auto first = dim_segment_for(c, row, clock);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->segment.contains("dim_status_report"));
    EXPECT_TRUE(dim_segment_for(c, row, clock)) << "not marked: a failed write offers it again";
    // Only this call starts the ten minutes for the row. It takes the fingerprint that was handed
    // out, so a later report can be compared with what was really sent.
    mark_dim_reported(row, first->fingerprint, clock);

    // The clock now stands 1 ms short of 600 s after the mark, so rounding up would offer the
    // report too early.
    clock.advance(599s + 999ms);
    EXPECT_FALSE(dim_segment_for(c, row, clock)) << "599 whole seconds";
    EXPECT_TRUE(dim_segment_for(c, "row-other", clock)) << "another row is tracked apart";
    clock.advance(1ms);
    auto again = dim_segment_for(c, row, clock);
    ASSERT_TRUE(again) << "600 seconds";
    EXPECT_EQ(again->fingerprint, first->fingerprint);
    // Marking again restarts the wait at 600 s, which is why the unchanged report is held back on
    // the next call.
    mark_dim_reported(row, again->fingerprint, clock);

    EXPECT_FALSE(dim_segment_for(c, row, clock));
    fs::create_directories(data());
    queue_one_more();
    // No time has passed since the second mark, so the new queue entry alone brings the offer.
    auto changed = dim_segment_for(c, row, clock);
    ASSERT_TRUE(changed) << "a change is offered at once";
    EXPECT_EQ(changed->segment["dim_status_report"]["queued_uploads"], 1);
    EXPECT_TRUE(dim_segment_fresh(c, clock)) << "fresh never checks the book";
}

// The segment's key replaces one of the same name and the row's other keys stay. With no segment,
// an empty one, or a row that is not an object, the row comes back unchanged.
TEST(MergeDimSegment, Cases) {
    const json seg = {{"dim_status_report", {{"v", 1}}}};
    EXPECT_EQ(merge_dim_segment(json{{"a", 1}, {"dim_status_report", "old"}}, seg),
              (json{{"a", 1}, {"dim_status_report", {{"v", 1}}}}));
    EXPECT_EQ(merge_dim_segment(json{{"a", 1}}, std::nullopt), (json{{"a", 1}}));
    EXPECT_EQ(merge_dim_segment(json::array({1}), seg), json::array({1}));
    EXPECT_EQ(merge_dim_segment(json{{"a", 1}}, json::object()), (json{{"a", 1}}));
}

}  // namespace
}  // namespace plenwarth::dim_report
