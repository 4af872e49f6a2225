/*
 * Checks how recorder and camera facts become the rows sent to the cloud. Small builders give
 * inputs in which nothing is wrong, and each case then spoils one or two fields. The first test
 * follows recorder_row_report, which picks state, reason code and detail. The second hands
 * finished reports to recorder_status_rows and looks at its full and reduced rows. The last covers
 * camera_status_rows, which builds one JSON row per camera and sets aside ids that the roster does
 * not list. Times are fixed, so formatted timestamps can be compared as plain text.
 */
#include "packvideo/cloud/status_rows.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plenwarth {

// Declared in the type's own namespace, outside the unnamed one, because GoogleTest finds PrintTo
// by argument-dependent lookup when it prints a failed comparison.
void PrintTo(const ModuleReport& r, std::ostream* os);

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Compared as a whole string, so a change to the wording shown for a disabled gate has to be made
// here as well.
constexpr const char* kCloudDisabled =
    "打包录像未开启（在云端为这台摄像头打开 Enabled 后自动开始）";

// The reason and snapshot fields keep their defaults; the last test relies on this when it expects
// null for fields that were not set.
CameraRuntimeStatus cam(std::string key, std::optional<std::string> id, std::string state,
                        std::optional<std::string> detail = std::nullopt) {
    CameraRuntimeStatus s;
    s.local_key = std::move(key);
    s.camera_id = std::move(id);
    s.state = std::move(state);
    s.detail = std::move(detail);
    return s;
}

// Binding and machine channel start out ready, so a case that changes neither depends on gate,
// state and detail alone.
RecorderReportFacts facts(CloudGate gate, RecorderState state, std::string detail = "") {
    RecorderReportFacts f;
    f.gate = gate;
    f.status.state = state;
    f.status.detail = std::move(detail);
    f.binding_ready = true;
    f.has_machine_api = true;
    return f;
}

TEST(RecorderRowReport, FollowsTheModuleReportWithItsOverrides) {
    const ReleaseDebt debt{"kill_unconfirmed", 4242, UtcTime{std::chrono::seconds{1'700'000'000}},
                           1};
    struct Case {
        const char* why;
        RecorderReportFacts facts;
        const char* state;
        const char* reason;
        std::optional<std::string> detail;  // checked when given
    };
    std::vector<Case> cases;
    cases.push_back({"stopped, gate CloudOff", facts(CloudGate::CloudOff, RecorderState::Stopped),
                     "stopped", "cloud_disabled", kCloudDisabled});
    {
        auto f = facts(CloudGate::Open, RecorderState::Stopped);
        f.debt = debt;
        cases.push_back({"stopped with a release debt", f, "error", "camera_release_failed", {}});
        // push_back copied f, so the case above keeps its open gate. Without a debt, CloudOff
        // gives "stopped" with "cloud_disabled", as in the first case; with one, the row stays
        // "error".
        f.gate = CloudGate::CloudOff;
        cases.push_back({"the debt outranks any gate", f, "error", "camera_release_failed", {}});
    }
    {
        // The caller reads no debt while recording; one given is still ignored.
        auto f = facts(CloudGate::Open, RecorderState::Recording, "正在录像");
        f.debt = debt;
        cases.push_back({"recording with a debt recorded", f, "recording", "ok", "正在录像"});
    }
    {
        auto f = facts(CloudGate::Open, RecorderState::Stopped);
        // The station itself is stopped. Camera b lifts the row to "recording" and supplies its
        // detail, although the stopped camera a comes first in the list.
        f.cameras = {cam("a", "c1", "stopped"), cam("b", "c2", "recording", "第二台在录")};
        cases.push_back(
            {"a recording camera lifts the station", f, "recording", "ok", "第二台在录"});
    }
    {
        auto f = facts(CloudGate::Open, RecorderState::Recording, "正在录像");
        f.has_machine_api = false;
        // The note is joined straight onto the detail, so any separator has to be part of the note
        // itself.
        cases.push_back({"no machine channel, binding ready: the note", f, "recording", "ok",
                         std::string("正在录像") + std::string(kRemoteViewUnavailableNote)});
        f.status.detail = "远程查看暂不可用（另有原因）";
        cases.push_back({"a detail that has the note's words keeps its own", f, "recording", "ok",
                         "远程查看暂不可用（另有原因）"});
        f.status.detail = "正在录像";
        // has_machine_api is still false here, so the note would be due. The binding that is not
        // ready keeps it away and changes the reason, while the state stays "recording".
        f.binding_ready = false;
        cases.push_back(
            {"binding not ready: no note", f, "recording", "binding_not_ready", "正在录像"});
    }
    {
        auto f = facts(CloudGate::Open, RecorderState::Stopped);
        f.has_machine_api = false;
        f.debt = debt;
        const auto report = recorder_row_report(f);
        // Kept out of the table, which compares whole details: here only the ending matters, not
        // the text the debt puts before it. It shows that the note is not tied to recording.
        EXPECT_TRUE(report.detail.ends_with(kRemoteViewUnavailableNote)) << report.detail;
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto r = recorder_row_report(c.facts);
        EXPECT_EQ(r.state, c.state);
        EXPECT_EQ(r.reason_code, c.reason);
        if (c.detail) {
            EXPECT_EQ(r.detail, *c.detail);
        }
    }
}

// A set makes the comparison independent of key order, while a missing or an additional key still
// fails it.
std::set<std::string> keys_of(const json& row) {
    std::set<std::string> keys;
    for (const auto& [k, v] : row.items()) keys.insert(k);
    return keys;
}

TEST(RecorderStatusRows, TheTwoFieldSets) {
    RecorderStatus status;
    status.disk_used_bytes = 5u << 20;
    // The ull suffix is needed: 10 << 30 is 10,737,418,240, which does not fit in 32 bits.
    status.disk_cap_bytes = 10ull << 30;
    // 1,800,000,000 seconds after the epoch is 2027-01-15 08:00:00 UTC. The extra 250 ms show that
    // a fraction is written as ".250"; whole seconds further down print without one.
    const UtcTime now{std::chrono::seconds{1'800'000'000} + 250ms};
    const ModuleReport report{"recording", "ok", "正在录像"};

    const auto rows = recorder_status_rows("hub-1", "org-1", report, status, 7, std::nullopt, now);
    const std::set<std::string> reduced{"hub_id",         "organization_id",    "state",
                                        "recording",      "last_segment_at",    "disk_used_bytes",
                                        "disk_cap_bytes", "over_cap_protected", "detail",
                                        "updated_at"};
    EXPECT_EQ(keys_of(rows.reduced), reduced);
    EXPECT_EQ(rows.full.size(), 12u);  // no permission probed yet
    EXPECT_EQ(rows.full["reason_code"], "ok");
    EXPECT_EQ(rows.full["pending_segments"], 7);
    EXPECT_EQ(rows.reduced["recording"], true);
    EXPECT_TRUE(rows.reduced["last_segment_at"].is_null());
    EXPECT_EQ(rows.reduced["updated_at"], "2027-01-15T08:00:00.250+00:00");

    status.last_segment_at = UtcTime{std::chrono::seconds{1'800'000'000}};
    const struct {
        CameraAccess access;
        const char* word;
    } words[] = {{CameraAccess::Granted, "authorized"},
                 {CameraAccess::Denied, "denied"},
                 {CameraAccess::NotDetermined, "not_determined"},
                 {CameraAccess::Unknown, "unknown"}};
    // Each probed permission adds camera_permission to the full row, which grows from 12 to 13
    // keys. Unknown is a probed answer too and gets its word, unlike nullopt, which leaves the key
    // out.
    for (const auto& w : words) {
        const auto r = recorder_status_rows("hub-1", "org-1", {"error", "no_frames", "x"}, status,
                                            0, w.access, now);
        EXPECT_EQ(r.full.size(), 13u);
        EXPECT_EQ(r.full["camera_permission"], w.word);
        // The same status gave true above with a "recording" report, so this flag follows the
        // state of the report, not that of the status.
        EXPECT_EQ(r.full["recording"], false);
        EXPECT_EQ(r.full["last_segment_at"], "2027-01-15T08:00:00+00:00");
    }
}

TEST(CameraStatusRows, RowsOnlyForCamerasTheRosterKnows) {
    const UtcTime now{std::chrono::seconds{1'800'000'000}};
    struct Case {
        const char* why;
        std::vector<CameraRuntimeStatus> statuses;
        std::set<std::string, std::less<>> known;
        std::vector<std::string> sent;  // camera ids of the rows
        std::vector<std::string> dropped;
    };
    const Case cases[] = {
        {"no camera id, or an empty one: no row, not dropped",
         {cam("a", std::nullopt, "stopped"), cam("b", "", "stopped")},
         {"c1"},
         {},
         {}},
        {"the roster lists only A",
         {cam("a", "A", "recording"), cam("b", "B", "stopped")},
         {"A"},
         {"A"},
         {"B"}},
        {"an empty roster filters nothing",
         {cam("a", "A", "recording"), cam("b", "B", "stopped")},
         {},
         {"A", "B"},
         {}},
        {"ids compare exactly", {cam("a", " A", "stopped")}, {"A"}, {}, {" A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // A camera without an id lands in neither list. One with an id the roster lacks lands in
        // dropped, unless the roster is empty: then A and B both get rows.
        const auto out = camera_status_rows(c.statuses, "org-1", "hub-1", c.known, now);
        std::vector<std::string> sent;
        for (const auto& r : out.rows) sent.push_back(r["camera_id"]);
        EXPECT_EQ(sent, c.sent);
        EXPECT_EQ(out.dropped, c.dropped);
    }

    auto full = cam("a", "A", "recording", "正在录像");
    full.reason = "ok";
    full.last_snapshot_at = "2027-01-15T08:00:00+00:00";
    const auto out =
        camera_status_rows({full, cam("b", "B", "stopped")}, "org-1", "hub-1", {}, now);
    // Stops the test here if a row is missing, because the checks below index both rows.
    ASSERT_EQ(out.rows.size(), 2u);
    // Comparing the whole object also pins the key set: unset optional fields must appear as
    // explicit nulls instead of being left out.
    EXPECT_EQ(out.rows[0], (json{{"organization_id", "org-1"},
                                 {"hub_id", "hub-1"},
                                 {"camera_id", "A"},
                                 {"local_key", "a"},
                                 {"state", "recording"},
                                 {"reason", "ok"},
                                 {"detail", "正在录像"},
                                 {"station_id", nullptr},
                                 {"last_snapshot_at", "2027-01-15T08:00:00+00:00"},
                                 {"snapshot_degraded_reason", nullptr},
                                 {"snapshot_reason", nullptr},
                                 {"updated_at", "2027-01-15T08:00:00+00:00"}}));
    EXPECT_TRUE(out.rows[1]["reason"].is_null());
    EXPECT_TRUE(out.rows[1]["detail"].is_null());
}

}  // namespace
}  // namespace plenwarth
