// The vision cloud sync against the fake back end over HTTPS: the camera
// round on a station (credential flags, clock write-back, the hand-over to
// the ingest runtime, failed reads), the detection round's reads, the event
// upload and the frame pipeline's cloud roster.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "automation/action_record.hpp"
#include "automation/edge_automation.hpp"
#include "base/atomic_file.hpp"
#include "cloud/sb_client.hpp"
#include "cloudsync/vision_sync_task.hpp"
#include "config/config.hpp"
#include "fakecloud/fake_vision_sync.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/detect_context.hpp"
#include "vision/event_upload.hpp"
#include "vision/frame_roster.hpp"
#include "vision/framepipe/books.hpp"
#include "vision/vision_cloud_rows.hpp"
#include "vision/vision_detect_runtime.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeVisionSync;

// Stands in both the fake's credentials and the log search of the first test, so it has to be text
// that no log line would hold by chance.
constexpr const char* kKey = "anon-key-vision-secret";
constexpr const char* kOrg = "org-1";
constexpr const char* kHub = "hub-1";

// The hub and organization given here are the ones snap() carries, so reads filtered on them find
// these rows. Extra fields travel on to the fake's row builder, which is how a test sets status,
// warehouse or address.
json cam(std::string id, json extra = json::object()) {
    return FakeVisionSync::camera_row(std::move(id), kHub, kOrg, "2026-01-01T00:00:00Z",
                                      std::move(extra));
}

// A row whose address carries a login: kept, never ingested.
json refused(json extra = json::object()) {
    json row{{"source_ref", "rtsp://u:p@127.0.0.1:9/x"}};
    // Merges over the base row, so a key in extra wins: passing credential_set adds it, and
    // passing source_ref would replace the address with the login.
    row.update(extra);
    return row;
}

std::vector<std::string> methods(const std::vector<test::FakeRequest>& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r.method);
    return out;
}

// Each test gets a sandboxed home, an HTTPS fake with the vision tables on it and a full HubState.
// round() runs one camera round, and the tests then look at three places: the requests the fake
// recorded, what the runtimes hold and the captured log.
class VisionRound : public test::SandboxTest {
protected:
    void SetUp() override {
        fake_.set_credentials({.key = kKey});
        make_state(true);
    }
    // May be called again inside a test to swap the state for one with vision on or off. The data
    // directory stays the same, and TearDown settles just the state that is current at the end.
    void make_state(bool vision_on) {
        HubConfig cfg;
        cfg.hub.hub_id = "11111111-2222-4333-8444-555555555555";
        cfg.cloud = fake_.section(
            {.key = kKey, .organization_id = kOrg, .hub_row_id = kHub, .enabled = true});
        cfg.vision.enabled = vision_on;
        // The one local login in the config. It is why the flag test expects cam-a to be written
        // as true, while cam-b and cam-c have nothing stored here and count as false.
        cfg.set_vision_rtsp_secret("cam-a", "op", "pw-secret-1");
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data");
    }
    // Empties both runtimes first, so that they have nothing left to work on, and then waits for
    // the background tasks. Tasks started by a round talk to the fake, which is destroyed soon
    // after this. The null check covers a SetUp that stopped before the state was made.
    void TearDown() override {
        if (state_) {
            state_->vision_runtime->set_rows({});
            state_->detect_runtime->set_context({});
            EXPECT_TRUE(state_->tasks.wait_idle(20s));
        }
    }
    // Built by hand with the same values that make_state puts in the config, so a round can be
    // given a cloud snapshot without going through the state.
    CloudCfg snap() const {
        CloudCfg c;
        c.supabase_url = fake_.base_url();
        c.anon_key = kKey;
        c.organization_id = kOrg;
        c.hub_row_id = kHub;
        return c;
    }
    void round() { sync_vision_cameras(state_, snap(), clients_); }
    std::vector<test::FakeRequest> to(const char* table) const { return vs_.requests_to(table); }

    // Declaration order matters from here on: the certificate path must be in the environment
    // before a client opens an HTTPS connection to the fake, and vs_ keeps working on fake_.
    // Destruction runs in reverse, so state_ goes first, while the server is still there.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud fake_;
    FakeVisionSync vs_{fake_};
    SbClientCache clients_;
    std::shared_ptr<HubState> state_;
};

TEST_F(VisionRound, BackfillsFlagsOnceThenSettles) {
    // Rows that never ingest (their address carries a login) keep the test
    // free of video tools; their flags are written all the same.
    vs_.put_cameras(json::array({cam("cam-a", refused()),  // local login, cloud says none
                                 cam("cam-b", refused({{"credential_set", true}})),  // the reverse
                                 cam("cam-c", refused()),                            // flags agree
                                 cam("cam-a", refused({{"name", "second"}}))}));
    test::LogCapture logs;
    round();
    const auto patches = to(FakeVisionSync::kCameras);
    // One read, then the writes in row order. The indexes below rely on that order: 1 is the first
    // cam-a, 2 is cam-b and 3 is the repeated cam-a.
    ASSERT_EQ(methods(patches), (std::vector<std::string>{"GET", "PATCH", "PATCH", "PATCH"}));
    EXPECT_EQ(patches[0].target, "/rest/v1/vision_cameras" + vision_cameras_query(kHub));
    EXPECT_EQ(patches[1].target, "/rest/v1/vision_cameras?id=eq.cam-a&organization_id=eq.org-1");
    // Compares only the start of the body, because the value of updated_at changes from run to
    // run.
    EXPECT_TRUE(patches[1].body.starts_with(R"({"credential_set":true,"updated_at":")"))
        << patches[1].body;
    EXPECT_TRUE(patches[2].body.starts_with(R"({"credential_set":false,"updated_at":")"));
    // The line says that the flag of source cam-a was filled in as true to match the local vault.
    // Two are expected because the id stands in two rows.
    EXPECT_EQ(
        logs.count("info vision: 已回填源 cam-a 的 credential_set 为 true（与本地保险库事实对齐）"),
        2u);
    EXPECT_EQ(logs.count("info vision: 已回填源 cam-b 的 credential_set 为 false"), 1u);
    // The runtime holds every parsed row, the refused one with its note.
    const auto rows = state_->vision_runtime->rows();
    // Four rows and not three: the duplicate id is kept, in the order the cloud returned it.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_TRUE(rows[2].refusal_note);
    EXPECT_EQ(rows[3].id, "cam-a");

    // The PATCHes changed the fake's table, so the second read returns flags that agree with the
    // local logins. A lone GET shows that the write-back does not repeat itself every round.
    fake_.clear_requests();
    round();
    EXPECT_EQ(methods(to(FakeVisionSync::kCameras)), (std::vector<std::string>{"GET"}));
    // Nothing of a stream login or the key reaches the log.
    for (const auto& l : logs.lines()) {
        EXPECT_EQ(l.find("pw-secret"), std::string::npos) << l;
        EXPECT_EQ(l.find("u:p@"), std::string::npos) << l;
        EXPECT_EQ(l.find(kKey), std::string::npos) << l;
    }
}

TEST_F(VisionRound, ClockReadingsAreWrittenBack) {
    // A disabled camera is enough, since the reading is handed in by the test and no stream has to
    // run. The round puts the row into the runtime before the report comes, and its own requests
    // are then cleared so that the count below sees just the write-back.
    vs_.put_cameras(json::array({cam("cam-b", {{"status", "disabled"}})}));
    round();
    fake_.clear_requests();
    ClockReport report;
    report.camera_id = "cam-b";
    report.offset_ms = -1500;
    // 1767225600 seconds after the epoch is 20454 days of 86400 seconds, which is 2026-01-01 at
    // midnight UTC, the text expected in clock_checked_at below.
    report.measured_at = UtcTime{} + std::chrono::seconds(1767225600);
    state_->vision_runtime->report_clock(report);
    // The write runs as a background task, so the requests and the table may be read only once the
    // tasks are idle.
    ASSERT_TRUE(state_->tasks.wait_idle(20s));
    const auto patches = to(FakeVisionSync::kCameras);
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].target, "/rest/v1/vision_cameras?id=eq.cam-b&organization_id=eq.org-1");
    const json row = vs_.cameras()[0];
    EXPECT_EQ(row["clock_offset_ms"], -1500);
    EXPECT_EQ(row["clock_checked_at"], "2026-01-01T00:00:00+00:00");
    EXPECT_TRUE(patches[0].body.starts_with(
        R"({"clock_checked_at":"2026-01-01T00:00:00+00:00","clock_offset_ms":-1500,"updated_at":")"));

    // A refused write is logged and dropped.
    test::Fault refuse;
    refuse.status = 500;
    // Limits the fault to a single PATCH. Reporting the same reading again then gives one failed
    // write and one warning, which says that the next audit will report it again.
    refuse.times = 1;
    fake_.set_fault("PATCH /rest/v1/vision_cameras", refuse);
    test::LogCapture logs;
    state_->vision_runtime->report_clock(report);
    ASSERT_TRUE(state_->tasks.wait_idle(20s));
    EXPECT_EQ(logs.count("warning vision 对时结果回填失败（下轮审计再报）: Supabase 500"), 1u)
        << ::testing::PrintToString(logs.lines());
}

// The camera list is still read and its row handed to the ingest runtime, but neither settings nor
// coverage is asked for. The row names a warehouse on purpose: without one, an empty list of
// settings reads would say nothing about the switch.
TEST_F(VisionRound, VisionOffStopsDetectionAndReadsNothingElse) {
    make_state(false);
    vs_.put_cameras(json::array({cam("cam-x", {{"warehouse_id", "w1"}})}));
    round();
    EXPECT_EQ(to(FakeVisionSync::kCameras).size(), 1u);
    EXPECT_TRUE(to(FakeVisionSync::kSettings).empty());
    EXPECT_TRUE(to(FakeVisionSync::kCoverage).empty());
    EXPECT_TRUE(state_->detect_runtime->worker_states().empty());
    EXPECT_EQ(state_->vision_runtime->rows().size(), 1u);
}

TEST_F(VisionRound, AFailedReadLeavesTheRuntimeAsItWas) {
    vs_.put_cameras(json::array({cam("cam-b", refused({{"warehouse_id", "w1"}}))}));
    round();
    // The good round sets the baseline. Each bad answer below must leave this one row in place,
    // neither dropping it nor emptying the list.
    ASSERT_EQ(state_->vision_runtime->rows().size(), 1u);
    struct Row {
        const char* why;
        test::Fault fault;
        const char* line;
    };
    // Leaves times at its default, so the loop removes each fault itself with clear_faults before
    // the next case.
    auto fault = [](int status, std::string body) {
        test::Fault f;
        f.status = status;
        f.body = std::move(body);
        return f;
    };
    // Two of the three answers have status 200, so success cannot be judged by status alone: the
    // body must also parse and be an array. The lines name the three reasons in turn: not a JSON
    // array, JSON that does not parse, and the status 503.
    const Row rows[] = {
        {"an error object", fault(200, R"({"message":"nope"})"),
         "warning vision 云端源拉取失败（下轮重试）: 响应不是 JSON 数组"},
        {"an HTML page", fault(200, "<html>maintenance</html>"),
         "warning vision 云端源拉取失败（下轮重试）: 响应 JSON 解析失败"},
        {"a server error", fault(503, "busy"),
         "warning vision 云端源拉取失败（下轮重试）: Supabase 503"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        fake_.set_fault("GET /rest/v1/vision_cameras", r.fault);
        fake_.clear_requests();
        test::LogCapture logs;
        round();
        EXPECT_EQ(logs.count(r.line), 1u) << ::testing::PrintToString(logs.lines());
        EXPECT_EQ(state_->vision_runtime->rows().size(), 1u);
        EXPECT_TRUE(to(FakeVisionSync::kSettings).empty()) << "no detection round";
        fake_.clear_faults();
    }
}

// ---- the detection round's reads --------------------------------------------

TEST_F(VisionRound, WarehouseAndCoverageReads) {
    // Disabled rows feed the reads but start no worker.
    json rows = json::array();
    // Gives c0 to c100 the warehouses w0 to w100. The extra camera below shares w0, which makes
    // 102 cameras but 101 distinct warehouses, one over a chunk of 100 either way.
    for (int i = 0; i < 101; ++i)
        rows.push_back(cam("c" + std::to_string(i),
                           {{"status", "disabled"}, {"warehouse_id", "w" + std::to_string(i)}}));
    rows.push_back(cam("odd,(id)", {{"status", "disabled"}, {"warehouse_id", "w0"}}));
    auto client = SbClient::make(fake_.base_url(), kKey, kOrg).value();

    test::LogCapture logs;
    // Skips the camera read and hands the rows straight to the detection round, so the fake sees
    // only the reads under test.
    sync_vision_detect(*state_->detect_runtime, client, snap(), rows, true, home() / "packs");
    const auto settings = to(FakeVisionSync::kSettings);
    ASSERT_EQ(settings.size(), 2u);  // 101 distinct warehouses: 100, then 1
    // The second chunk holds w100 alone. Had the repeated w0 not been folded into the first, it
    // would show up here as well.
    EXPECT_EQ(settings[1].query.at("warehouse_id"), "in.(w100)");
    EXPECT_EQ(settings[0].query.at("organization_id"), "eq.org-1");
    const auto coverage = to(FakeVisionSync::kCoverage);
    ASSERT_EQ(coverage.size(), 2u);  // 102 cameras
    // The id holding a comma and parentheses is one quoted value.
    EXPECT_EQ(coverage[1].query.at("camera_id"), R"x(in.(c100,"odd,(id)"))x");
    EXPECT_EQ(coverage[1].query.at("effective_to"), "is.null");
    EXPECT_EQ(coverage[1].query.at("limit"), "1000");
    EXPECT_EQ(logs.count("vision 覆盖绑定"), 0u);

    // A service without the coverage table: debug lines only; another
    // failure: a warning per chunk.
    fake_.clear_requests();
    vs_.without_coverage();
    test::LogCapture missing;
    sync_vision_detect(*state_->detect_runtime, client, snap(), rows, true, home() / "packs");
    // One line for each of the two coverage chunks, at debug level, saying that the bindings are
    // not ready yet.
    EXPECT_EQ(missing.count("debug vision 覆盖绑定未就绪（879 未应用时可忽略）："), 2u);
    test::Fault down;
    down.status = 500;
    down.body = "busy";
    fake_.set_fault("GET /rest/v1/vision_coverage", down);
    test::LogCapture failing;
    sync_vision_detect(*state_->detect_runtime, client, snap(), rows, true, home() / "packs");
    // The same two chunks now fail with a 500, which is a warning each. The text adds that the
    // primary binding falls back to the derived one.
    EXPECT_EQ(failing.count("warning vision 覆盖绑定拉取失败（主绑定走派生兜底）：Supabase 500"),
              2u)
        << ::testing::PrintToString(failing.lines());
    EXPECT_TRUE(state_->detect_runtime->worker_states().empty());
}

TEST_F(VisionRound, RowsThatAreNotAnArrayTouchNothing) {
    auto client = SbClient::make(fake_.base_url(), kKey, kOrg).value();
    // A single key and value in braces builds a JSON object, not an array. The round has to return
    // before its first request when handed one.
    sync_vision_detect(*state_->detect_runtime, client, snap(), json{{"id", "x"}}, true,
                       home() / "packs");
    EXPECT_TRUE(fake_.requests().empty());
}

// The action records go up in every round, also while vision is off (the
// records of events from before the switch went off).
TEST_F(VisionRound, ActionRecordsGoUpInTheSameRound) {
    // Both passes use the same fake and data directory, so every id and count below has to tell
    // the second pass from the first.
    for (const bool vision_on : {true, false}) {
        SCOPED_TRACE(vision_on);
        make_state(vision_on);
        vs_.put_cameras(json::array({cam("cam-b", {{"status", "disabled"}})}));
        auto records = state_->detect_runtime->automation()->records();
        EdgeActionRecord r;
        // The flag becomes the last digit, 1 or 0, so each pass has its own id. fmt writes a bool
        // as a word, so the keys below read etrue|rule|0|light and efalse|rule|0|light, and the
        // second record cannot pass for a repeat of the first.
        r.execution_id = "11111111-2222-4333-8444-55555555555" + std::to_string(vision_on);
        r.idempotency_key = fmt::format("e{}|rule|0|light", vision_on);
        r.organization_id = kOrg;
        r.action_code = "light_on";
        records->enqueue(r);
        // The fake keeps the record of the first pass, so the new one is found by its offset from
        // this count.
        const auto sent = vs_.actions().size();
        test::LogCapture logs;
        round();
        EXPECT_TRUE(records->pending().empty());
        ASSERT_EQ(vs_.actions().size(), sent + 1);
        EXPECT_EQ(vs_.actions()[sent]["idempotency_key"], r.idempotency_key);
        // Reports one record acknowledged and none kept in the queue.
        EXPECT_EQ(logs.count("debug automation.flush: 执行留痕回云 ack 1／失败留队 0"), 1u);
    }
}

TEST_F(VisionRound, ManifestModeStampsTheHubIdOnTheEngine) {
    struct Row {
        const char* source;
        const char* want;
    };
    // Both cases write a file that names the same hub, so activation_source alone decides whether
    // the engine takes the id over.
    const Row rows[] = {{"manifest", kHub}, {"cloud", "before"}};
    auto client = SbClient::make(fake_.base_url(), kKey, kOrg).value();
    const fs::path packs = home() / "packs";
    fs::create_directories(packs);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.source);
        const json applied{{"manifest_hash", "h"},
                           {"hub_id", kHub},
                           {"activation_source", r.source},
                           {"applied_at", "2026-01-01T00:00:00Z"},
                           {"items", json::array()}};
        ASSERT_TRUE(write_file_atomic(packs / "activations-applied.json", applied.dump()));
        auto engine = state_->detect_runtime->automation();
        // Set anew in each case. Otherwise the id stamped in the manifest case could still be
        // there in the cloud case, and an untouched engine could not be told from a stamped one.
        engine->set_hub_id("before");
        sync_vision_detect(*state_->detect_runtime, client, snap(),
                           json::array({cam("c1", {{"status", "disabled"}})}), true, packs);
        EXPECT_EQ(engine->hub_id(), r.want);
    }
}

// ---- the event upload ----------------------------------------------------------

class EventUpload : public ::testing::Test {
protected:
    EventUpload() { fake_.set_credentials({.key = kKey}); }
    SbClient client() const { return SbClient::make(fake_.base_url(), kKey, kOrg).value(); }
    // Queues one entry. With frame set it carries a key frame, and extra adds frames named by
    // their role, such as before or onset. A failed ASSERT leaves just this helper, not the
    // calling test.
    void add(json payload, bool frame = true, std::vector<RoleFrame> extra = {}) {
        ASSERT_TRUE(outbox_->enqueue(std::move(payload),
                                     frame ? std::optional<std::string>("JPEG-main") : std::nullopt,
                                     std::move(extra)));
    }
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud fake_;
    FakeVisionSync vs_{fake_};
    test::TempDir dir_;
    std::shared_ptr<Outbox> outbox_ = Outbox::open(dir_.path());
};

TEST_F(EventUpload, FramesThenRowsAndDeliveredEntriesLeave) {
    // Three shapes of entry: a complete one with a role frame, one with no event_id whose detail
    // is text, and one with no frame at all. All three must be delivered in a single pass and
    // without a log line.
    add(json{{"event_id", "e1"}, {"organization_id", kOrg}, {"detail", json::object()}}, true,
        {{"before", "JPEG-before"}});
    add(json{{"organization_id", kOrg}, {"detail", "text"}}, true, {{"onset", "JPEG-onset"}});
    add(json{{"event_id", "e3"}, {"organization_id", kOrg}}, false);
    test::LogCapture logs;
    flush_vision_event_outbox(*outbox_, client(), kOrg);
    EXPECT_EQ(outbox_->pending_count(), 0u);
    EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(fake_.storage_object("dezi-zidado/vision/org-1/e1/keyframe.jpg"), "JPEG-main");
    EXPECT_EQ(fake_.storage_content_type("dezi-zidado/vision/org-1/e1/keyframe.jpg"), "image/jpeg");
    EXPECT_EQ(fake_.storage_object("dezi-zidado/vision/org-1/e1/before.jpg"), "JPEG-before");
    // With no event_id the path uses the word unknown in its place, so the frame is still stored
    // and the row still sent.
    EXPECT_EQ(fake_.storage_object("dezi-zidado/vision/org-1/unknown/keyframe.jpg"), "JPEG-main");
    const json events = vs_.events();
    ASSERT_EQ(events.size(), 3u);
    // The reference in the row starts at vision/, without the bucket name that leads the storage
    // path checked above.
    EXPECT_EQ(events[0]["keyframe_ref"], "vision/org-1/e1/keyframe.jpg");
    // Role frames are listed under detail.keyframes, role to path. That needs detail to be an
    // object; the second entry's text detail has to come through unchanged.
    EXPECT_EQ(events[0]["detail"]["keyframes"], (json{{"before", "vision/org-1/e1/before.jpg"}}));
    EXPECT_EQ(events[1]["detail"], "text");
    EXPECT_FALSE(events[2].contains("keyframe_ref"));
    // The frames left with their entries.
    for (const auto& e : fs::directory_iterator(dir_.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("kf-")) << e.path();
}

TEST_F(EventUpload, RefusedRowsStayAndEntriesEnqueuedMeanwhileAreUntouched) {
    for (const char* id : {"e1", "e2", "e3"})
        add(json{{"event_id", id}, {"organization_id", kOrg}});
    int rows_seen = 0;
    fake_.route(
        "POST", "/rest/v1/vision_events",
        [&](const test::FakeRequest& r, const test::RouteParams&) {
            // Adds an entry while the pass is waiting for the answer to its first row. The outbox
            // must accept it at that moment, and the running pass must not pick it up.
            if (++rows_seen == 1) add(json{{"event_id", "late"}, {"organization_id", kOrg}});
            // The second row is e2. It gets an answer, if a bad one, so the pass goes on and still
            // delivers e3.
            if (rows_seen == 2)
                return test::FakeResponse::json(400, {{"code", "23502"}, {"message", "bad"}});
            return fake_.table_rest(r, "vision_events");
        });
    test::LogCapture logs;
    flush_vision_event_outbox(*outbox_, client(), kOrg);
    const auto left = outbox_->pending();
    // Of the four entries, e1 and e3 went up. e2 stays with one attempt and is marked as delayed,
    // while late keeps zero attempts and no mark, since the pass did not try it.
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].payload["event_id"], "e2");
    EXPECT_EQ(left[0].attempts, 1u);
    EXPECT_EQ(left[0].payload["delayed"], true);
    EXPECT_EQ(left[1].payload["event_id"], "late");
    EXPECT_EQ(left[1].attempts, 0u);
    EXPECT_FALSE(left[1].payload.contains("delayed"));
    // Counts what this pass tried: two delivered, one waiting to be sent again. The late entry is
    // not part of it.
    EXPECT_EQ(logs.count("warning vision 事件上行：2 条成功、1 条待补传（首个错误：Supabase 400"),
              1u)
        << ::testing::PrintToString(logs.lines());
}

TEST_F(EventUpload, NoAnswerEndsThePass) {
    for (const char* id : {"e1", "e2", "e3"})
        add(json{{"event_id", id}, {"organization_id", kOrg}});
    test::Fault drop;
    // Cuts the connection instead of sending a status. Unlike the refused row of the test before,
    // this suggests the service cannot be reached, so trying e2 and e3 now would be pointless.
    drop.drop = true;
    drop.times = 1;
    fake_.set_fault("POST /storage/v1/object/dezi-zidado/vision/org-1/e1/keyframe.jpg", drop);
    int uploads_before = static_cast<int>(vs_.uploads().size());
    test::LogCapture logs;
    flush_vision_event_outbox(*outbox_, client(), kOrg);
    const auto left = outbox_->pending();
    ASSERT_EQ(left.size(), 3u) << "the first failed without an answer, the rest wait";
    EXPECT_EQ(left[0].attempts, 1u);
    EXPECT_EQ(left[1].attempts, 0u);
    EXPECT_EQ(left[2].attempts, 0u);
    // Exactly one upload arrived, the dropped one, so the pass ended there and did not go on to
    // the next entry.
    EXPECT_EQ(static_cast<int>(vs_.uploads().size()) - uploads_before, 1);
    EXPECT_TRUE(vs_.events().empty());
    EXPECT_EQ(logs.count("warning vision 事件上行：0 条成功、1 条待补传（首个错误：上传失败："), 1u)
        << ::testing::PrintToString(logs.lines());
    // The fault was good for one request, so this pass delivers all three entries.
    flush_vision_event_outbox(*outbox_, client(), kOrg);
    EXPECT_EQ(outbox_->pending_count(), 0u);
}

// Once an entry of an event fails with an answer (its key frame refused, or
// its row), the event's later entries wait for the next pass, which writes
// them in their order: a recovered event never ends as "triggered".
TEST_F(EventUpload, AFailedEntryHoldsBackTheLaterEntriesOfItsEvent) {
    struct Case {
        const char* why;
        std::string event;  // the event whose first entry fails
        std::string other;
        std::string fault;
    };
    // Both cases run on the same outbox and tables. Separate event ids keep their rows apart, and
    // each case has to end with an empty outbox for the counts of the next to hold.
    const Case cases[] = {
        {"the key frame answers 500", "a1", "a2",
         "POST /storage/v1/object/dezi-zidado/vision/org-1/a1/keyframe.jpg"},
        {"the row answers 500", "b1", "b2", "POST /rest/v1/vision_events"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto ev = [](const std::string& id, const char* lifecycle) {
            return json{{"event_id", id}, {"organization_id", kOrg}, {"lifecycle", lifecycle}};
        };
        // Reads the table anew on each call, so it can be used both after the failing pass and
        // after the one that recovers.
        auto rows_of = [&](const std::string& id) {
            std::vector<json> out;
            for (const auto& e : vs_.events())
                if (e["event_id"] == id) out.push_back(e);
            return out;
        };
        // The order is part of the test. The failing entry comes first, so that a one-time fault
        // on the row route hits it, and the other event stands between two held entries, to show
        // that a hold covers one event and not the rest of the queue.
        add(ev(c.event, "triggered"));
        add(ev(c.event, "updated"), false);
        add(ev(c.other, "triggered"), false);
        add(ev(c.event, "recovered"), false);
        test::Fault refuse;
        refuse.status = 500;
        refuse.times = 1;
        fake_.set_fault(c.fault, refuse);
        flush_vision_event_outbox(*outbox_, client(), kOrg);
        fake_.clear_faults();
        const auto left = outbox_->pending();
        // The other event has left. The three that remain are still in their order, and only the
        // first has used up an attempt.
        ASSERT_EQ(left.size(), 3u);
        EXPECT_EQ(left[0].payload["lifecycle"], "triggered");
        EXPECT_EQ(left[0].attempts, 1u);
        EXPECT_EQ(left[1].payload["lifecycle"], "updated");
        EXPECT_EQ(left[1].attempts, 0u) << "not tried";
        EXPECT_EQ(left[2].payload["lifecycle"], "recovered");
        EXPECT_EQ(left[2].attempts, 0u) << "not tried";
        // The event's row was sent at most once (its failing start), never
        // its later rows.
        std::size_t sent = 0;
        for (const auto& r : fake_.requests())
            if (r.method == "POST" && r.path == "/rest/v1/vision_events") {
                // Parsing without exceptions yields a discarded value for a bad body, which fails
                // both type checks and is not counted. A body may be a bare row or an array around
                // it, so the first element is unwrapped.
                json row = json::parse(r.body, nullptr, false);
                if (row.is_array() && !row.empty()) row = row[0];
                if (row.is_object() && row.value("event_id", "") == c.event) ++sent;
            }
        // Zero is allowed as well as one, because in the first case the entry already fails at its
        // key frame, before its row.
        EXPECT_LE(sent, 1u);
        EXPECT_EQ(rows_of(c.other).size(), 1u);

        flush_vision_event_outbox(*outbox_, client(), kOrg);
        EXPECT_EQ(outbox_->pending_count(), 0u);
        const auto rows = rows_of(c.event);
        // The three entries of the event end up in one row that carries the lifecycle written
        // last. This is why their order matters: a late triggered would overwrite recovered.
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["lifecycle"], "recovered") << rows[0].dump();
    }
}

// Delivered entries leave the outbox in chunks while the pass runs, so a
// station stopped in the middle of a long pass sends little again.
TEST_F(EventUpload, DeliveredEntriesLeaveInChunksDuringThePass) {
    for (int i = 0; i < 60; ++i)
        add(json{{"event_id", "e" + std::to_string(i)}, {"organization_id", kOrg}}, false);
    std::vector<std::size_t> listed;  // lines of outbox.jsonl as each row arrives
    fake_.route(
        "POST", "/rest/v1/vision_events",
        [&](const test::FakeRequest& r, const test::RouteParams&) {
            // The pass is waiting for this answer, so the file shows what was still queued when
            // the row was sent. It holds one line per entry, so counting line ends counts the
            // entries.
            const auto text = test::read_all(dir_.path() / "outbox.jsonl");
            listed.push_back(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
            return fake_.table_rest(r, "vision_events");
        });
    flush_vision_event_outbox(*outbox_, client(), kOrg);
    EXPECT_EQ(outbox_->pending_count(), 0u);
    ASSERT_EQ(listed.size(), 60u);
    // The 50th row arrives with all 60 entries still listed, and the 51st finds 10. The chunk of
    // 50 is thus removed between those two requests, not at the end of the pass.
    EXPECT_EQ(listed[49], 60u);
    EXPECT_EQ(listed[50], 10u) << "the first 50 left before the 51st row went";
    EXPECT_EQ(test::read_all(dir_.path() / "outbox.jsonl"), "");
}

TEST_F(EventUpload, EmptyOutboxSendsNothing) {
    test::LogCapture logs;
    flush_vision_event_outbox(*outbox_, client(), kOrg);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(logs.lines().empty());
    // Neither opening the outbox nor flushing it creates the list file. This differs from a
    // drained outbox, which leaves an empty one behind.
    EXPECT_FALSE(fs::exists(dir_.path() / "outbox.jsonl"));
}

// ---- the frame roster ------------------------------------------------------------

class FrameRoster : public ::testing::Test {
protected:
    FrameRoster() {
        fake_.set_credentials({.key = kKey});
        reset_framepipe_books_for_tests();
        set_cloud_roster(std::nullopt);
        reset_frame_roster_log_for_tests();
        fake_.set_table_schema(
            "pack_cameras", {"id", "organization_id", "hub_id", "name", "source_type", "source_ref",
                             "enabled", "station_id", "created_at"});
        fake_.put_table("pack_cameras", json::array());
        // Makes desk-1 the one desk with a local snapshot directory. A pack camera with another id
        // has no picture here and is left out of the roster.
        dezizidado_.camera_id = "desk-1";
        dezizidado_.segments_dir = dir_.path().string();
    }
    ~FrameRoster() override {
        set_cloud_roster(std::nullopt);
        reset_framepipe_books_for_tests();
    }
    // Runs one roster round with a fresh snapshot. The flag says whether that snapshot came from
    // the roster; false shows up in the completion line as source legacy.
    void round(bool from_roster = true) {
        CloudCfg c;
        c.supabase_url = fake_.base_url();
        c.anon_key = kKey;
        c.organization_id = kOrg;
        c.hub_row_id = kHub;
        FrameRosterRound r;
        r.snap = std::pair{c, from_roster};
        r.client = [](const CloudCfg& c) {
            return SbClient::make(c.supabase_url, c.anon_key, c.organization_id);
        };
        r.dezizidado = [this] { return dezizidado_; };
        r.clock = system_clock().get();
        sync_frame_pipeline_roster(r);
    }
    void packs(json rows) { fake_.put_table("pack_cameras", std::move(rows)); }
    static json pack(std::string id, bool enabled) {
        return json{{"id", std::move(id)},     {"hub_id", kHub},
                    {"organization_id", kOrg}, {"name", "n"},
                    {"enabled", enabled},      {"created_at", "2026-01-01T00:00:00Z"}};
    }
    // Draining takes the triggers out, so each call shows just what the rounds since the last call
    // have added.
    std::vector<FrameTrigger> triggers() {
        return drain_frame_triggers(system_clock()->now() + 1h);
    }

    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    test::FakeCloud fake_;
    FakeVisionSync vs_{fake_};
    test::TempDir dir_;
    DeziZidadoSection dezizidado_;
};

TEST_F(FrameRoster, TheSwitchKeys) {
    struct Row {
        const char* why;
        // An empty optional means that the key is not in the table at all, which is different from
        // a key whose value decides nothing, such as the text maybe.
        std::optional<json> org;
        std::optional<json> global;
        bool on;
        std::size_t reads;
    };
    // The organization's key is read first, and the global key only if the first gives no
    // decision, hence one read or two. A value may be a bool, text in any case with blanks around
    // it, or an object with an enabled field. If neither key decides, the switch is off.
    const Row rows[] = {
        {"org off, global on", json(false), json(true), false, 1},
        {"no org key, global on", std::nullopt, json(true), true, 2},
        {"neither", std::nullopt, std::nullopt, false, 2},
        {"text with blanks and capitals", json(" TRUE "), std::nullopt, true, 1},
        {"org undecided, global off", json("maybe"), json(json{{"enabled", false}}), false, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // Clears the keys of the case before; a leftover global key would answer for a case that
        // expects none.
        fake_.put_table("platform_config", json::array());
        if (r.org) vs_.set_switch("vision_frame_pipeline.enabled.org-1", *r.org);
        if (r.global) vs_.set_switch("vision_frame_pipeline.enabled", *r.global);
        fake_.clear_requests();
        // Removes the roster of the previous case, so that the one checked below must come from
        // this round.
        set_cloud_roster(std::nullopt);
        round();
        const auto roster = cloud_roster();
        ASSERT_TRUE(roster);
        EXPECT_EQ(roster->enabled, r.on);
        const auto reads = vs_.requests_to("platform_config");
        ASSERT_EQ(reads.size(), r.reads);
        EXPECT_EQ(
            reads[0].target,
            "/rest/v1/platform_config?key=eq.vision_frame_pipeline.enabled.org-1&select=value");
    }
}

TEST_F(FrameRoster, EntriesTriggersAndKeptRosters) {
    vs_.put_cameras(
        json::array({cam("v1", {{"status", "registered"}, {"source_ref", "rtsp://h/1"}})}));
    packs(json::array({pack("desk-1", true), pack("desk-unknown", true)}));
    test::LogCapture logs;
    round();
    auto roster = cloud_roster();
    ASSERT_TRUE(roster);
    ASSERT_EQ(roster->cameras.size(), 2u);  // the unknown desk has no snapshot here
    EXPECT_EQ(roster->cameras[0].origin, "vision");
    EXPECT_EQ(roster->cameras[1].origin, "pack");
    EXPECT_EQ(roster->cameras[1].source_ref, (dir_.path() / "snapshot.jpg").string());
    EXPECT_TRUE(triggers().empty()) << "no triggers in the first round";
    EXPECT_EQ(vs_.requests_to("pack_cameras")[0].target,
              "/rest/v1/pack_cameras?hub_id=eq.hub-1&select=id,name,source_type,source_ref,"
              "enabled,station_id&order=created_at.asc&limit=1000");

    // The vision camera turns active, the desk is disabled.
    vs_.put_cameras(json::array({cam("v1", {{"status", "active"}, {"source_ref", "rtsp://h/1"}})}));
    packs(json::array({pack("desk-1", false)}));
    round();
    auto t = triggers();
    // Sorted by origin, so the comparison does not depend on the order in which the two sources
    // were compared.
    std::sort(t.begin(), t.end(), [](auto& a, auto& b) { return a.origin < b.origin; });
    EXPECT_EQ(t, (std::vector<FrameTrigger>{{"pack", "desk-1", "roster_disable"},
                                            {"vision", "v1", "roster_enable"}}));
    round();
    EXPECT_TRUE(triggers().empty()) << "nothing changed";

    // Failed reads keep the roster, vision entries included.
    const auto kept = cloud_roster();
    struct Row {
        const char* route;
        test::Fault fault;
        const char* line;
    };
    test::Fault down;
    down.status = 500;
    // A 200 whose body is an object counts as a failed read, just like the 500.
    test::Fault object;
    object.status = 200;
    object.body = R"({"message":"x"})";
    const Row rows[] = {
        {"GET /rest/v1/pack_cameras", down,
         "warning framepipe: pack 名册拉取失败（保留旧名册，下轮重试）：Supabase 500"},
        {"GET /rest/v1/pack_cameras", object,
         "warning framepipe: pack 名册拉取失败（保留旧名册，下轮重试）：响应不是 JSON 数组"},
        {"GET /rest/v1/vision_cameras", object,
         "warning framepipe: vision 名册拉取失败（保留旧名册，下轮重试）：响应不是 JSON 数组"},
        {"GET /rest/v1/platform_config", down,
         "warning framepipe: 开关读取失败（下轮重试）：Supabase 500"},
    };
    // From here the cloud has no desk any more while the kept roster still has one. A failing
    // round that applied what it did manage to read, such as the empty pack list when the vision
    // read fails, would therefore change the roster and be caught.
    packs(json::array());
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        fake_.set_fault(r.route, r.fault);
        test::LogCapture failed;
        round();
        EXPECT_EQ(failed.count(r.line), 1u) << ::testing::PrintToString(failed.lines());
        EXPECT_EQ(cloud_roster(), kept);
        fake_.clear_faults();
    }
    // Completion lines: once per outcome.
    EXPECT_EQ(
        logs.count("info framepipe: 名册同步完成（来源=roster 开关 enabled=false 相机 2 台）"), 1u)
        << ::testing::PrintToString(logs.lines());
    // With the faults gone, the first of these rounds drops desk-1 and logs one camera. The second
    // has the same outcome and logs nothing.
    round();
    round();
    EXPECT_EQ(
        logs.count("info framepipe: 名册同步完成（来源=roster 开关 enabled=false 相机 1 台）"), 1u);
    // The cameras and the switch are as before; the changed source alone is a new outcome and
    // earns its own line.
    round(false);
    EXPECT_EQ(
        logs.count("info framepipe: 名册同步完成（来源=legacy 开关 enabled=false 相机 1 台）"), 1u);
}

TEST_F(FrameRoster, MissingHubRowIsLoggedOnce) {
    test::LogCapture logs;
    for (int i = 0; i < 3; ++i) {
        // Filled in here rather than through round(), because that helper sets the hub row id and
        // this test needs it empty. Three rounds must then give one skip line, no request and no
        // roster.
        CloudCfg c;
        c.supabase_url = fake_.base_url();
        c.anon_key = kKey;
        c.organization_id = kOrg;
        FrameRosterRound r;
        r.snap = std::pair{c, true};
        r.client = [](const CloudCfg& c) {
            return SbClient::make(c.supabase_url, c.anon_key, c.organization_id);
        };
        r.dezizidado = [this] { return dezizidado_; };
        r.clock = system_clock().get();
        sync_frame_pipeline_roster(r);
    }
    EXPECT_EQ(logs.count("info framepipe: 名册同步跳过：快照已解析但缺 Hub 行 id，下轮再来"), 1u);
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_FALSE(cloud_roster());
}

}  // namespace
}  // namespace plenwarth::cloud
