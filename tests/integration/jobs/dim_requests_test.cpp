// Measurement requests against the fake request tables over HTTPS: one tick
// claims, measures (a scripted flow, the weight from a scale behind a socat
// pseudo-terminal) and writes back; abandoned claims are closed; an end that
// could not be written is sent again first and never closed as abandoned.
#include "jobs/dim_requests.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/clock.hpp"
#include "base/time.hpp"
#include "cloud/cloud_timing.hpp"
#include "cloud/sb_client.hpp"
#include "config/paths.hpp"
#include "devices/scale_engine.hpp"
#include "fakecloud/fake_dim.hpp"
#include "fakecloud/fake_dim_requests.hpp"
#include "jobs/dim_run.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/devices/measure_sidecar.hpp"
#include "support/devices/socat_pty.hpp"

namespace plenwarth::dimjobs::test {
namespace {

using namespace std::chrono;
using nlohmann::json;
using plenwarth::test::FakeDimRequests;
using Req = dimensioning::DimMeasureRequest;

// The fixture holds what has to last across the ticks of one test: the clock, the kept write-backs
// and the recorded runs. Members are built in order, so the CA variable is set before a client is
// made and fake_ can take the already built cloud_. A test changes config_ or the fake tables,
// calls tick() and then reads the stored rows.
class DimRequestsTest : public plenwarth::test::SandboxTest {
protected:
    DimRequestsTest() {
        cloud_.set_credentials({.key = "anon-key"});
        // dim_table_warned() hands out a flag shared by the whole process. Without the reset, a
        // list failure in an earlier test would use up the one warning that
        // AFailedListReadWarnsOncePerProcess counts. The destructor lowers it again for the tests
        // that follow.
        dim_table_warned() = false;
        // One known device, on the hub that the ticks run as. A request for a device missing here,
        // such as dim-9, is claimed and then ended with kNotThisHub.
        fake_.put_devices(
            json::array({{{"id", "dim-1"}, {"organization_id", "org-1"}, {"hub_id", "hub-1"}}}));
        // No accessories at the start means no designated scale or evidence camera; tests that
        // need one put their own rows in before the tick.
        fake_.put_accessories(json::array());
        config_.dimensioning.capture_cloud_path = "/clouds/parcel.npy";
    }
    ~DimRequestsTest() override { dim_table_warned() = false; }

    cloud::SbClient client() const {
        return cloud::SbClient::make(cloud_.base_url(), "anon-key", "org-1").value();
    }
    // A flow that answers a measured record and notes what it was given.
    MeasureFlow measured_flow() {
        // The lambda keeps `this`, so a flow must not outlive its fixture. The run is noted before
        // the answer is built, which makes the ids count from one: the first run answers "cr-1"
        // and "m-1", the second "cr-2" and "m-2".
        return [this](const HubConfig&, const dimensioning::SubjectMeta& s, const std::string& path,
                      std::optional<std::string> frame) -> Result<json> {
            runs_.push_back({s.subject_type, s.weight_g, path, frame.has_value()});
            // The hook runs when the row is already claimed and its end is not yet written. A
            // fault armed here therefore meets the write of the end and leaves the claim alone.
            if (on_measure_) on_measure_();
            return json{{"measured", true},
                        {"client_ref", "cr-" + std::to_string(runs_.size())},
                        {"record", {{"id", "m-" + std::to_string(runs_.size())}}},
                        {"dispatch", nullptr},
                        {"evidence", nullptr}};
        };
    }
    // One full pass for hub-1, run on the calling thread. pending_ belongs to the fixture, so an
    // end that one tick could not write is found by the next. An empty flow is passed on as it is
    // and leaves the measuring to the station's own flow.
    void tick(const MeasureFlow& flow) {
        const auto c = client();
        dim_tick(c, "hub-1", clock_, pending_, [&](const Req& req) {
            DimRunInput in{config_, *scales_, c, "hub-1", flow};
            return dim_run_measurement(in, req);
        });
    }
    // Claims and ends are both PATCHes and are returned in the order in which the fake lists them.
    // The status filter in the target tells them apart: eq.pending for a claim, eq.claimed for an
    // end.
    std::vector<plenwarth::test::FakeRequest> writes() const {
        std::vector<plenwarth::test::FakeRequest> out;
        for (auto& r : cloud_.requests())
            if (r.method == "PATCH") out.push_back(r);
        return out;
    }
    // Counts back from the fixture's clock, not from real time: with the clock at 08:00:00,
    // at(61s) is 07:58:59 and at(0s) is the present moment.
    std::string at(seconds before) const {
        return cloud::now_iso(ManualClock(clock_.now() - before));
    }

    struct Run {
        std::string subject_type;
        std::optional<std::int64_t> weight_g;
        std::string path;
        bool frame;
    };
    plenwarth::test::FakeCloud cloud_;
    FakeDimRequests fake_{cloud_};
    plenwarth::test::ScopedEnv ca_{"SSL_CERT_FILE", plenwarth::test::FakeCloud::ca_file().string()};
    ManualClock clock_{UtcTime{sys_days{2026y / March / 1} + 8h}};
    HubConfig config_;
    std::shared_ptr<ScaleEngine> scales_ = ScaleEngine::create();
    // Shared by all ticks of a test; a new one per tick would forget the ends still to be sent.
    PendingWritebacks pending_;
    std::vector<Run> runs_;
    std::function<void()> on_measure_;
};

// The rows are listed out of order on purpose, so the order of the writes has to come from
// created_at: r-old (07:00), r-foreign-device (07:30), then r-new (07:59). Several rows sit
// exactly on a limit to pin down which side of it they fall.
TEST_F(DimRequestsTest, OneTickClosesAbandonedClaimsThenClaimsAndEndsPendingRowsOldestFirst) {
    const auto R = [](const std::string& id, const std::string& hub, const std::string& device,
                      const std::string& created, json extra = json::object()) {
        return FakeDimRequests::request(id, hub, device, created, std::move(extra));
    };
    // The edges: expires_at equal to now counts as expired, and the row is left pending. A claim
    // 61 s old is closed while one of exactly 60 s is still left to its owner. A claim without a
    // time cannot be aged and is closed at once.
    fake_.put_requests(json::array({
        R("r-new", "hub-1", "dim-1", "2026-03-01T07:59:00Z", {{"subject_type", "carton"}}),
        R("r-old", "hub-1", "dim-1", "2026-03-01T07:00:00Z", {{"scale_hint", "none"}}),
        R("r-foreign-device", "hub-1", "dim-9", "2026-03-01T07:30:00Z"),
        R("r-other-hub", "hub-2", "dim-1", "2026-03-01T07:01:00Z"),
        R("r-expired", "hub-1", "dim-1", "2026-03-01T07:02:00Z", {{"expires_at", at(0s)}}),
        R("r-stale", "hub-1", "dim-1", "2026-03-01T07:03:00Z",
          {{"status", "claimed"}, {"claimed_at", at(61s)}}),
        R("r-no-claim-time", "hub-1", "dim-1", "2026-03-01T07:04:00Z", {{"status", "claimed"}}),
        R("r-busy", "hub-1", "dim-1", "2026-03-01T07:05:00Z",
          {{"status", "claimed"}, {"claimed_at", at(60s)}}),
        // Bad rows: skipped without a word.
        R("", "hub-1", "dim-1", "2026-03-01T06:00:00Z"),
        R("r-blank-status", "hub-1", "dim-1", "2026-03-01T06:01:00Z", {{"status", "  "}}),
        R("r-null-device", "hub-1", "dim-1", "2026-03-01T06:02:00Z", {{"iot_device_id", nullptr}}),
    }));
    plenwarth::test::LogCapture log;
    tick(measured_flow());

    // Abandoned claims first, then each claim followed by its end.
    std::vector<std::string> targets;
    for (const auto& w : writes()) targets.push_back(w.target);
    // An end is written on condition that the row is still claimed, so a row that has moved on in
    // the meantime matches nothing and keeps its newer status.
    const auto claimed = [](const std::string& id) {
        return "/rest/v1/dim_measure_requests?id=eq." + id + "&status=eq.claimed";
    };
    // The claim carries the same kind of condition: a row that is no longer pending matches
    // nothing, so a request taken elsewhere is not taken twice.
    const auto pending = [](const std::string& id) {
        return "/rest/v1/dim_measure_requests?id=eq." + id + "&status=eq.pending";
    };
    // Eight writes in all: two closings, then three pairs of claim and end. Comparing the whole
    // list also proves that the expired, busy, other-hub and malformed rows were not written to.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           claimed("r-stale"), claimed("r-no-claim-time"), pending("r-old"),
                           claimed("r-old"), pending("r-foreign-device"),
                           claimed("r-foreign-device"), pending("r-new"), claimed("r-new")}));

    struct End {
        const char* id;
        const char* status;
        json failure_reason;
        json weight_g;
    };
    // The last three entries are rows the tick must leave alone, listed with the status they came
    // in with. A null expectation matches an absent column as well as a null one, because the
    // lookups below fall back to null.
    for (const End& e : std::initializer_list<End>{
             {"r-stale", "failed", "hub_execution_timeout", nullptr},
             {"r-no-claim-time", "failed", "hub_execution_timeout", nullptr},
             {"r-old", "measured", nullptr, nullptr},
             {"r-foreign-device", "failed", kNotThisHub, nullptr},
             {"r-new", "measured", nullptr, nullptr},
             {"r-other-hub", "pending", nullptr, nullptr},
             {"r-expired", "pending", nullptr, nullptr},
             {"r-busy", "claimed", nullptr, nullptr},
         }) {
        const json row = fake_.request_row(e.id);
        EXPECT_EQ(row.value("status", ""), e.status) << e.id;
        EXPECT_EQ(row.value("failure_reason", json(nullptr)), e.failure_reason) << e.id;
        EXPECT_EQ(row.value("weight_g", json(nullptr)), e.weight_g) << e.id;
    }
    // r-old is the oldest valid request and so the first one measured, hence "m-1" and "cr-1". Its
    // scale_hint of "none" leaves it without a weight, and the detail then names no scale.
    const json old = fake_.request_row("r-old");
    EXPECT_EQ(old["measurement_id"], "m-1");
    EXPECT_EQ(old["client_ref"], "cr-1");
    EXPECT_EQ(old["result_detail"]["scale_name"], nullptr);
    // The foreign device was never measured; the two runs kept their subjects.
    ASSERT_EQ(runs_.size(), 2u);
    // r-old sets no subject_type in this test and reaches the flow as "item"; r-new's "carton" is
    // passed through unchanged.
    EXPECT_EQ(runs_[0].subject_type, "item");
    EXPECT_EQ(runs_[1].subject_type, "carton");
    EXPECT_EQ(runs_[1].path, "/clouds/parcel.npy");
    EXPECT_EQ(log.count("领取量方命令 r-new 成功（设备 dim-1，对象 carton）"), 1u);
    EXPECT_EQ(log.count("量方命令 r-old：" + std::string(kNoWeight)), 1u);
    // A malformed row must leave no log line, since it would otherwise come back on each tick.
    EXPECT_EQ(log.count("r-blank-status"), 0u);
}

TEST_F(DimRequestsTest, AFailedEndIsSentAgainFirstAndTheRowIsNeverClosedAsAbandoned) {
    fake_.put_requests(
        json::array({FakeDimRequests::request("r-1", "hub-1", "dim-1", "2026-03-01T07:00:00Z")}));
    // The end of the run meets a 503 that did not take, and so does its first
    // resend: the row is put back as it was when the run ended.
    on_measure_ = [&] {
        // Taken inside the flow, so the copy shows the row as claimed. The fault's callback holds
        // it by value because it runs later, after this function has returned. With times = 2 it
        // covers the end in the first tick and the resend in the second; the third attempt gets
        // through.
        const json claimed_rows = cloud_.table(FakeDimRequests::kRequests);
        cloud_.set_fault(
            "PATCH /rest/v1/dim_measure_requests",
            {.status = 503, .body = "busy", .times = 2, .before_answer = [this, claimed_rows] {
                 fake_.put_requests(claimed_rows);
             }});
    };
    plenwarth::test::LogCapture log;
    tick(measured_flow());
    // Unhooked so that a later run could not arm the fault again and blur the count of two
    // failures.
    on_measure_ = nullptr;
    EXPECT_EQ(fake_.request_row("r-1")["status"], "claimed");
    EXPECT_EQ(log.count("量方命令 r-1 终态回写失败"), 1u);
    ASSERT_EQ(pending_.items().size(), 1u);

    // Two minutes later: the resend fails again; the claim is old, yet the row
    // is not closed as abandoned and not measured twice.
    clock_.advance(120s);
    cloud_.clear_requests();
    tick(measured_flow());
    // The single write is the resend itself: no closing as abandoned, no new claim. Its body still
    // says "measured", so the result of the first run was kept whole.
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0].target, "/rest/v1/dim_measure_requests?id=eq.r-1&status=eq.claimed");
    EXPECT_EQ(json::parse(writes()[0].body)["status"], "measured");
    EXPECT_EQ(fake_.request_row("r-1")["status"], "claimed");

    // The next tick's resend goes through before anything else.
    clock_.advance(15s);
    cloud_.clear_requests();
    tick(measured_flow());
    // The first request of the tick is already the PATCH, which means the resend goes out before
    // the list is read. The row is then settled by the time abandoned claims are looked for.
    ASSERT_FALSE(cloud_.requests().empty());
    EXPECT_EQ(cloud_.requests()[0].method, "PATCH");
    const json row = fake_.request_row("r-1");
    EXPECT_EQ(row["status"], "measured");
    EXPECT_EQ(row["measurement_id"], "m-1");
    EXPECT_FALSE(row.contains("failure_reason"));
    EXPECT_TRUE(pending_.items().empty());
    // Three ticks, one measurement: the two resends reused the kept result.
    EXPECT_EQ(runs_.size(), 1u);
    EXPECT_EQ(log.count("hub_execution_timeout"), 0u);
}

// Keeping r-0 to r-104 makes 105 entries, so the five oldest, r-0 to r-4, fall out and r-5 becomes
// the front. Keeping r-104 again replaces its content and does not push out r-5.
TEST_F(DimRequestsTest, KeptEndsAreOnePerRequestAndAtMostAHundred) {
    for (int i = 0; i < 105; ++i) pending_.keep("r-" + std::to_string(i), json{{"n", i}});
    pending_.keep("r-104", json{{"n", "again"}});
    ASSERT_EQ(pending_.items().size(), kPendingWritebacksMax);
    EXPECT_EQ(pending_.items().front().first, "r-5");
    EXPECT_EQ(pending_.items().back().second, (json{{"n", "again"}}));
    EXPECT_FALSE(pending_.holds("r-4"));
}

TEST_F(DimRequestsTest, AFailedListReadWarnsOncePerProcess) {
    cloud_.set_fault("GET /rest/v1/dim_measure_requests", {.status = 500, .body = "x"});
    plenwarth::test::LogCapture log;
    // Two ticks meet the failing list; the first raises the process-wide flag and logs, the second
    // finds it raised and stays quiet.
    tick(measured_flow());
    tick(measured_flow());
    EXPECT_EQ(log.count("拉取量方命令失败（命令表未就绪时可忽略）"), 1u);
    EXPECT_TRUE(writes().empty());
}

// The designation names the camera configured here, cam-1, in all three cases, so the outcome
// hangs on ref_source alone. The comparison is exact: "PACK_CAMERA" and a missing source are
// turned away before a grab, while "pack_camera" gets as far as the grab and fails there because
// no segment was recorded.
TEST_F(DimRequestsTest, AnEvidenceCameraThatGivesNoFrameLeavesTheMeasurementWithoutOne) {
    config_.dezizidado.segments_dir = (home() / "segments").string();
    config_.dezizidado.camera_id = "cam-1";
    struct Case {
        json ref_source;  // null: the column is absent
        std::string line;
    };
    const Case cases[] = {
        {"PACK_CAMERA",
         "量方命令 r-0：指定证据相机来源为 PACK_CAMERA、非本机录制相机，本次无抽帧（只记缺失）"},
        {nullptr, "量方命令 r-1：指定证据相机来源为 、非本机录制相机，本次无抽帧（只记缺失）"},
        {"pack_camera",
         std::string("量方命令 r-2 证据相机抽帧失败（只记缺失、照常测量）: ") + kNoClosedSegment},
    };
    int n = 0;
    for (const auto& c : cases) {
        // The ids have to run r-0, r-1, r-2, because the expected log lines spell them out.
        const std::string id = "r-" + std::to_string(n++);
        json designation = {{"organization_id", "org-1"},
                            {"hub_id", "hub-1"},
                            {"station_target_id", "st-1"},
                            {"kind", "evidence_camera"},
                            {"ref_match_key", "cam-1"}};
        if (!c.ref_source.is_null()) designation["ref_source"] = c.ref_source;
        fake_.put_accessories(json::array({designation}));
        fake_.put_requests(json::array({FakeDimRequests::request(
            id, "hub-1", "dim-1", "2026-03-01T07:00:00Z", {{"station_id", "st-1"}})}));
        plenwarth::test::LogCapture log;
        tick(measured_flow());
        EXPECT_EQ(fake_.request_row(id)["status"], "measured") << id;
        EXPECT_EQ(log.count(c.line), 1u) << id;
        // runs_ grows over the cases and n has already been raised, so after case r-1 two runs are
        // expected. Each request was thus measured in spite of its missing frame.
        ASSERT_EQ(runs_.size(), static_cast<std::size_t>(n));
        EXPECT_FALSE(runs_.back().frame) << id;
    }
}

// The station's own measuring flow: the sidecar stand-in measures the point
// cloud and the record goes to the fake measurement endpoint.
TEST_F(DimRequestsTest, TheStationsFlowEndsRequestsMeasuredRejectedOrFailed) {
    std::filesystem::create_directories(config_dir());  // the sync state lives there
    plenwarth::test::MeasureSidecar sidecar(home() / "sidecar");
    plenwarth::test::FakeDim dim(cloud_);
    // This replaces the whole section, including the cloud path from the constructor, so the
    // settings below must follow it.
    config_.dimensioning = sidecar.section();
    config_.dimensioning.api_base = cloud_.base_url();
    config_.dimensioning.device_token = "dim-token";
    config_.dimensioning.device_id = "cam-a";
    config_.dimensioning.calibration.scale = 1.0;
    config_.dimensioning.calibration.calibrated_at =
        format_rfc3339_offset(system_clock()->now() - 24h);
    struct Case {
        const char* scene;
        json faults;
        const char* status;
    };
    const Case cases[] = {
        {"box:400x300x200", json::object(), "measured"},
        {"empty", json::object(), "rejected"},
        {"box:400x300x200", {{"canned", {{"stdout", "not json"}, {"exit", 1}}}}, "failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "r-" + std::to_string(n++);
        SCOPED_TRACE(id);
        config_.dimensioning.capture_cloud_path =
            sidecar.write_cloud(id + ".npy", c.scene, 3).string();
        // Set in each round, with an empty object where no fault is wanted, so that no round
        // depends on what the one before it left behind.
        sidecar.set_faults(c.faults);
        fake_.put_requests(
            json::array({FakeDimRequests::request(id, "hub-1", "dim-1", "2026-03-01T07:00:00Z")}));
        // The empty flow is what brings in the station's own measuring here.
        tick({});
        const json row = fake_.request_row(id);
        ASSERT_EQ(row.value("status", ""), c.status) << row.dump();
        if (std::string(c.status) == "measured") {
            // client_ref links the two sides: the record found under it at the measurement
            // endpoint must carry the id that was written back to the request row.
            const auto stored = dim.stored(row.at("client_ref").get<std::string>());
            ASSERT_TRUE(stored);
            EXPECT_EQ(row["measurement_id"], stored->id);
            EXPECT_EQ(row["weight_g"], nullptr);
        } else if (std::string(c.status) == "rejected") {
            EXPECT_FALSE(row.value("reject_code", "").empty());
            EXPECT_FALSE(row.value("reject_message", "").empty());
        } else {
            EXPECT_FALSE(row.value("failure_reason", "").empty());
        }
    }
}

// One generic ASCII frame: stable or not, in kg.
std::string frame_kg(double kg, bool stable) {
    // The number is padded to eight characters: 0.813 and stable gives "ST,GS,+   0.813kg", ended
    // by CR and LF.
    return fmt::format("{},GS,+{:8.3f}kg\r\n", stable ? "ST" : "US", kg);
}

TEST_F(DimRequestsTest, TheDesignatedScaleGivesTheWeightWhenStableAndAboveZero) {
    // Two scales are designated for the same station, and both names are configured below. The
    // weight has to come from "Desk scale", the first of the two.
    fake_.put_accessories(json::array({{{"organization_id", "org-1"},
                                        {"hub_id", "hub-1"},
                                        {"station_target_id", "st-1"},
                                        {"kind", "scale"},
                                        {"ref_match_key", "Desk scale"}},
                                       {{"organization_id", "org-1"},
                                        {"hub_id", "hub-1"},
                                        {"station_target_id", "st-1"},
                                        {"kind", "scale"},
                                        {"ref_match_key", "Other"}}}));

    struct Case {
        double kg;
        bool stable;
        json weight_g;
    };
    // Frames carry three decimals of a kilogram: 0.0004 kg reads as 0.
    const Case cases[] = {{0.813, true, 813}, {0.0004, true, nullptr}, {0.8, false, nullptr}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "r-" + std::to_string(n++);
        // A fresh cable per case: no frame of an earlier case is left in it.
        std::filesystem::create_directories(home() / id);
        plenwarth::test::SocatPty pty(home() / id);
        ASSERT_TRUE(pty.ready()) << "socat did not start";
        plenwarth::test::FarEnd far(pty.scale_path());
        ASSERT_TRUE(far.ok());
        ScaleEntry scale;
        // The device id is the port path behind the "scale-ser:" prefix; both use the station's
        // end of the cable, while `far` writes into the scale's end.
        scale.device_id = "scale-ser:" + pty.station_path();
        scale.name = "Desk scale";
        scale.port = pty.station_path();
        scale.protocol = "generic_ascii";
        // The default scale is not the designated one.
        ScaleEntry other = scale;
        // This entry is listed first, is the default and points to a port that does not exist.
        // Choosing it by mistake would give no weight, and the 0.813 kg case would fail.
        other.name = "Other";
        other.device_id = "scale-ser:/nonexistent/ttyOther";
        other.port = "/nonexistent/ttyOther";
        other.is_default = true;
        config_.scales = {other, scale};
        fake_.put_requests(json::array({FakeDimRequests::request(
            id, "hub-1", "dim-1", "2026-03-01T07:00:00Z", {{"station_id", "st-1"}})}));
        // The scale sends its frame until the read has one (bounded).
        std::atomic<bool> stop{false};
        std::thread sender([&] {
            // At most 400 frames 25 ms apart, about ten seconds, so the thread ends even if the
            // read never takes a frame.
            for (int i = 0; i < 400 && !stop; ++i) {
                far.write(frame_kg(c.kg, c.stable));
                std::this_thread::sleep_for(25ms);
            }
        });
        tick(measured_flow());
        // The sender uses far, stop and c by reference, so it is joined before the round ends and
        // they go out of scope.
        stop = true;
        sender.join();
        const json row = fake_.request_row(id);
        // A weight that is unstable or zero does not fail the request: the row still ends as
        // measured, with neither a weight nor a scale name.
        EXPECT_EQ(row["status"], "measured") << c.kg;
        EXPECT_EQ(row["weight_g"], c.weight_g) << c.kg;
        EXPECT_EQ(row["result_detail"]["scale_name"],
                  c.weight_g.is_null() ? json(nullptr) : json("Desk scale"))
            << c.kg;
    }
}

}  // namespace
}  // namespace plenwarth::dimjobs::test
