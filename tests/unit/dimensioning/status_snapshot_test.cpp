// The dimensioning status snapshot over real files in a temporary folder.
#include "dimensioning/status_snapshot.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Ages and the month are computed from this fixed instant, so the results do not change with the
// day the tests run.
const UtcTime kNow = *parse_rfc3339("2025-06-01T12:00:00.25Z");

// Gives each test its own temporary folder and takes snapshots over the files in it. Files that a
// test does not put there are missing, and the snapshot must cope with that.
class StatusSnapshot : public ::testing::Test {
protected:
    SnapshotFiles files() const {
        return {dir() / "dimensioning-queue.jsonl", dir() / "dimensioning-evidence-queue.jsonl",
                dir() / "dimensioning-stats.json", sidecar_};
    }
    fs::path dir() const { return tmp_.path(); }
    // The stream creates no folders and its failure goes unnoticed here, so subfolders must be
    // made first.
    void put(const std::string& name, const std::string& text) {
        std::ofstream(dir() / name, std::ios::binary) << text;
    }
    // Maps every path to its bytes, and folders to a marker. Comparing two maps shows added,
    // removed and changed files, but not a rewrite with equal bytes.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(dir()))
            out[e.path().string()] = e.is_regular_file() ? read_file(e.path()).value() : "<dir>";
        return out;
    }
    json snap(const HubConfig& c) const { return status_snapshot_at(c, kNow, files()); }

    test::TempDir tmp_;
    std::optional<fs::path> sidecar_;
};

TEST_F(StatusSnapshot, NeverCalibratedStation) {
    HubConfig c;
    const json s = snap(c);
    // The whole object is compared, so a key added to or dropped from the snapshot fails here
    // until this text is updated.
    EXPECT_EQ(s, json::parse(R"({
        "api_base_set": false,
        "calibrated_at": null,
        "calibration_due_warn": false,
        "calibration_snapshot": "stale",
        "calibration_state": "invalid",
        "calibration_state_b": "invalid",
        "camera_mode": "single",
        "capture": {"live_supported": true, "serial_set": false},
        "config_warning": null,
        "dead_letter_first_reason": null,
        "dead_letter_uploads": 0,
        "device_id": null,
        "device_id_b": null,
        "device_token_set": false,
        "dispatch_enabled": {"csv": false, "serial": false, "wedge": false},
        "dual_alignment_residual_mm": null,
        "dual_alignment_state": "invalid",
        "dual_ready": false,
        "enabled": false,
        "evidence_pending_uploads": 0,
        "hiprec": {"acceptance_checked_at": null, "acceptance_status": "pending", "adapter": "",
                   "measure_gate_blocked": false, "verified_on_device": false},
        "last_check_err_mm": null,
        "method": "static_top",
        "monthly_counts": {"measured": 0, "month": "2025-06", "rejected": 0},
        "queue_counting": false,
        "queued_bad_lines": 0,
        "queued_uploads": 0,
        "scale": 0.0,
        "sidecar_found": false,
        "station_code": null
    })"));
    const std::string text = s.dump();
    // Object comparison does not show the order of the printed keys, so the text is checked as
    // well: sorted keys put api_base_set first and station_code last.
    EXPECT_TRUE(text.starts_with("{\"api_base_set\":")) << text;
    EXPECT_TRUE(text.ends_with("\"station_code\":null}")) << text;
    EXPECT_TRUE(contents().empty()) << "no file created";
}

TEST_F(StatusSnapshot, ConfiguredStationAndItsFiles) {
    HubConfig c;
    auto& d = c.dimensioning;
    d.enabled = true;
    d.station_code = "ST-1";
    d.device_id = "cam-a";
    d.device_id_b = "cam-b";
    d.method = "whatever";
    d.camera_mode = "dual_diag";
    d.device_token = "secret-token-value";
    d.api_base = "https://dim.example";
    d.capture_serial = " SN ";
    d.calibration.scale = 0.98;
    d.calibration.calibrated_at = "2025-05-01T08:00:00+08:00";
    // JSON has no NaN or infinity; this value and the infinite residual must arrive as null below.
    d.calibration.last_check_err_mm = std::numeric_limits<double>::quiet_NaN();
    d.calibration_b.scale = 1.0;
    // An age of 100 days is beyond the 35 valid days, so this camera ends as due.
    d.calibration_b.calibrated_at = format_rfc3339_offset(kNow - 24h * 100);
    d.dual_alignment.residual_mm = std::numeric_limits<double>::infinity();
    d.hiprec.adapter = "zivid";
    d.hiprec.acceptance.checked_at = "2025-05-02";
    d.dispatch.serial_enabled = true;
    d.valid_days = 35;
    // An invalid setting must show up as a warning and must not stop the rest of the snapshot.
    d.primary_camera = "c";

    // One readable line and one broken line here, with the two lines of the next file, give 1
    // queued and 3 bad.
    put("dimensioning-queue.jsonl",
        "{\"client_ref\":\"a\",\"payload\":{},\"queued_at\":\"t\"}\nbroken\n");
    put("dimensioning-queue.bad.jsonl", "x\ny\n");
    put("dimensioning-deadletter.jsonl", "{\"reason\":\"rejected for good\"}\n{}\n");
    put("dimensioning-evidence-queue.jsonl",
        "{\"client_ref\":\"a\",\"queued_at\":\"t\",\"items\":[]}\n");
    put("dimensioning-stats.json",
        "{\n  \"months\": {\n    \"2025-06\": {\n      \"measured\": 5,\n      \"rejected\": 1\n"
        "    }\n  }\n}");
    fs::create_directories(dir() / "sidecar");
    put("sidecar/sidecar_main.py", "");
    sidecar_ = dir() / "sidecar";
    // Taken after the last write, so a difference at the end comes from the snapshot itself.
    const auto before = contents();

    const json s = snap(c);
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["station_code"], "ST-1");
    EXPECT_EQ(s["method"], "whatever");
    EXPECT_EQ(s["calibration_state"], "valid");
    EXPECT_EQ(s["calibration_snapshot"], "valid");
    // The stored time is midnight UTC on 1 May, 31 whole days back. That leaves 4 of 35 days,
    // inside the 7-day warning.
    EXPECT_EQ(s["calibration_due_warn"], true) << "31 days old with 35 valid and 7 warning";
    EXPECT_EQ(s["calibration_state_b"], "due");
    EXPECT_EQ(s["calibrated_at"], "2025-05-01T08:00:00+08:00") << "as stored";
    EXPECT_EQ(s["scale"], 0.98);
    // The library prints a NaN number as null, so comparing the value, not the text, shows that it
    // was turned into null before printing.
    EXPECT_EQ(s["last_check_err_mm"], nullptr);
    EXPECT_EQ(s["dual_alignment_residual_mm"], nullptr);
    EXPECT_EQ(s["dual_alignment_state"], "invalid");
    EXPECT_EQ(s["dual_ready"], false);
    EXPECT_EQ(s["device_token_set"], true);
    EXPECT_EQ(s["api_base_set"], true);
    EXPECT_EQ(s["queued_uploads"], 1);
    EXPECT_EQ(s["queued_bad_lines"], 3);
    // The empty object counts as a dead letter too.
    EXPECT_EQ(s["dead_letter_uploads"], 2);
    EXPECT_EQ(s["dead_letter_first_reason"], "rejected for good");
    EXPECT_EQ(s["evidence_pending_uploads"], 1);
    EXPECT_EQ(s["sidecar_found"], true);
    EXPECT_EQ(s["config_warning"],
              "量方配置有误：primary_camera 须为 a 或 b，请检查 [dimensioning] 配置");
    EXPECT_EQ(s["capture"], (json{{"live_supported", true}, {"serial_set", true}}));
    EXPECT_EQ(s["hiprec"], json::parse(R"({"acceptance_checked_at":"2025-05-02",
        "acceptance_status":"pending","adapter":"zivid","measure_gate_blocked":false,
        "verified_on_device":false})"));
    EXPECT_EQ(s["monthly_counts"], json::parse(R"({"measured":5,"month":"2025-06","rejected":1})"));
    EXPECT_EQ(s["dispatch_enabled"], (json{{"csv", false}, {"serial", true}, {"wedge", false}}));
    // The snapshot may say that a token is set but must not carry it.
    EXPECT_EQ(s.dump().find("secret-token-value"), std::string::npos);
    EXPECT_EQ(contents(), before) << "files byte-identical afterwards";

    // The token made of blanks is not set; the high-precision gate shows.
    d.device_token = "   ";
    d.camera_mode = "hiprec";
    const json t = snap(c);
    EXPECT_EQ(t["device_token_set"], false);
    // Acceptance was pending in the first snapshot too, but the gate was open there; the hiprec
    // camera mode makes it block.
    EXPECT_EQ(t["hiprec"]["measure_gate_blocked"], true);
    EXPECT_EQ(t.dump().find("   \""), std::string::npos);
}

TEST_F(StatusSnapshot, DualReadinessAndAges) {
    HubConfig c;
    auto& d = c.dimensioning;
    d.camera_mode = "dual_diag";
    for (auto* cal : {&d.calibration, &d.calibration_b}) {
        cal->scale = 1.0;
        cal->calibrated_at = format_rfc3339_offset(kNow - 24h * 3);
    }
    EXPECT_EQ(snap(c)["dual_ready"], false) << "both cameras valid, no alignment";
    EXPECT_EQ(snap(c)["dual_alignment_state"], "invalid");
    auto& a = d.dual_alignment;
    // Identity rotations and zero shifts count as a valid alignment once the residual and a recent
    // date are set.
    a.rotation_ba = a.rotation_station = std::array<double, 9>{1, 0, 0, 0, 1, 0, 0, 0, 1};
    a.translation_ba = a.translation_station = std::array<double, 3>{};
    a.residual_mm = 0.4;
    a.aligned_at = format_rfc3339_offset(kNow - 24h * 2);
    EXPECT_EQ(snap(c)["dual_ready"], true);
    EXPECT_EQ(snap(c)["dual_alignment_state"], "valid");
    EXPECT_EQ(snap(c)["dual_alignment_residual_mm"], 0.4);

    // Camera A calibrated 100 days ago with 90 valid days.
    d.calibration.calibrated_at = format_rfc3339_offset(kNow - 24h * 100);
    // Ten days past the limit, camera A is due. The early warning is off because the time has
    // already run out, and the pair is no longer ready although camera B and the alignment are
    // unchanged.
    const json s = snap(c);
    EXPECT_EQ(s["calibration_state"], "due");
    // A due calibration appears as stale here, just as the invalid one does in the first test.
    EXPECT_EQ(s["calibration_snapshot"], "stale");
    EXPECT_EQ(s["calibration_due_warn"], false);
    EXPECT_EQ(s["dual_ready"], false);
}

TEST_F(StatusSnapshot, SidecarFoundNeedsARegularFile) {
    EXPECT_FALSE(sidecar_found(std::nullopt));
    EXPECT_FALSE(sidecar_found(dir() / "nowhere"));
    // This makes a folder named like the script, so a mere existence check would not be enough.
    fs::create_directories(dir() / "s" / "sidecar_main.py");
    EXPECT_FALSE(sidecar_found(dir() / "s")) << "a folder of that name";
    fs::create_directories(dir() / "t");
    put("real.py", "");
    // The check follows links: what counts is the file they lead to.
    fs::create_symlink(dir() / "real.py", dir() / "t" / "sidecar_main.py");
    EXPECT_TRUE(sidecar_found(dir() / "t")) << "a link to a regular file";
}

}  // namespace
}  // namespace plenwarth::dimensioning
