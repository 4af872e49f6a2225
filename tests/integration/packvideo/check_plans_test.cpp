// The check-plan step against the fake back end over HTTPS: the station
// lookup and its cache, the poll, claims won and lost, pictures from the live
// preview and from real segments cut by ffmpeg, both recognition engines (the
// edge box a loopback server), the event write's three answers and the done
// and failed marks.
#include "packvideo/cloud/check_plans.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "fakecloud/fake_pack_video.hpp"
#include "fakecloud/fake_pv_keyframes.hpp"
#include "packvideo/cloud/tick.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCheckPlans;
using test::FakePvKeyframes;

// A uniform grey picture.
std::string grey_jpeg(std::uint32_t w = 64, std::uint32_t h = 48) {
    // Three bytes per pixel, all 0x80. The cast makes the product a size_t, so it cannot wrap in
    // 32 bits.
    return encode_jpeg_rgb(std::string(std::size_t(w) * h * 3, '\x80'), w, h).value();
}

// A real 2 s segment of a test pattern starting at `start`, last written at
// `modified`.
fs::path record_segment(const fs::path& folder, UtcTime start, UtcTime modified) {
    fs::create_directories(folder);
    const auto path = folder / test::segment_file_name(start);
    // Ten frames a second for 2 s matches the fixture's segment_seconds. Without -y the tool would
    // ask before overwriting an existing file.
    auto ran = run_process({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
                                     "-i", "testsrc2=size=160x120:rate=10", "-t", "2", "-c:v",
                                     "libx264", "-preset", "ultrafast", "-y", path.string()},
                            .timeout = 60s});
    // Either the tool's own error output or the reason it gave no result is printed. EXPECT is
    // used because ASSERT cannot return from a function that yields a value.
    EXPECT_TRUE(ran && ran->success()) << (ran ? ran->err : ran.error());
    // Set after the tool has exited, since its writes would stamp the file with real time while
    // the step measures against the manual clock.
    test::set_file_time(path, modified);
    return path;
}

// Fixture for one station. Each step() is one tick, and what has to last between ticks, such as
// the station binding and the preview, sits in handle_. Time moves only when a test advances
// clock_, so time stamps can be compared exactly.
class CheckPlansStep : public test::SandboxTest {
protected:
    CheckPlansStep() {
        fake_.set_credentials({.key = "anon-key"});
        cloud_ = fake_.section({.hub_row_id = "hub-1"});
        section_.segments_dir = root().string();
        section_.segment_seconds = 2;
        // The blanks are deliberate: the camera row below has the bare id, so every test that
        // reaches the lookup also depends on the trimming.
        section_.camera_id = " cam-1 ";
        handle_->set_segments_dir(root());
        plans().put_cameras(json::array({{{"id", "cam-1"}, {"station_id", "st-1"}}}));
    }

    fs::path root() const { return home() / "segs"; }
    FakeCheckPlans& plans() { return pv_.check_plans(); }
    // The cloud context is built anew for every call, as in a fresh tick, so nothing a test sees
    // carried over can come from it.
    void step() {
        process_check_plans(PvCloudContext::create(cloud_, std::nullopt), section_, handle_,
                            root());
    }
    UtcTime now() const { return clock_->now(); }
    // A created_at value that many seconds before the manual clock's present, in the form the
    // table holds.
    std::string ago(std::chrono::seconds s) const { return format_rfc3339_offset(now() - s); }
    // "METHOD table" of every request to the data service, in order.
    std::vector<std::string> table_calls() const {
        std::vector<std::string> out;
        // Nine is the length of "/rest/v1/", so a GET of /rest/v1/pack_cameras is listed as "GET
        // pack_cameras". The query is not part of the entry.
        for (const auto& r : fake_.requests())
            if (r.path.starts_with("/rest/v1/")) out.push_back(r.method + " " + r.path.substr(9));
        return out;
    }
    // Counts from the start of the test, not from the last step, so a test with several steps must
    // allow for earlier lines.
    std::vector<std::string> warnings() const { return log_.matching("warning dezizidado: "); }
    std::string status_of(const std::string& id) {
        // A row without a status reads as "-", which equals none of the expected states.
        return plans().plan(id).value("status", std::string("-"));
    }
    void live_preview(std::string jpeg) {
        // Stamped with the manual clock, so the picture ages only when a test advances it.
        handle_->set_snapshot_cache(SnapshotPicture{std::move(jpeg), now()});
    }

    // Declared before pv_ and kf_, which are built on it: members are constructed in this order
    // and destroyed in reverse, so the fake outlives both.
    test::FakeCloud fake_;
    test::FakePackVideo pv_{fake_};
    FakePvKeyframes kf_{fake_};  // the events table
    // Set for the whole fixture, so the HTTPS client accepts the fake's certificate.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    // Must stand before handle_, whose initializer takes this clock.
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'800'000'000}});
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
    CloudSection cloud_;
    DeziZidadoSection section_;
    test::LogCapture log_;
};

// Empty, blank and absent ids all end the step before its first request. The warning comes once
// per tick, hence three equal lines.
TEST_F(CheckPlansStep, WithoutACameraNothingIsAsked) {
    for (const char* id : {"", " \t"}) {
        section_.camera_id = id;
        step();
    }
    section_.camera_id.reset();
    step();
    EXPECT_TRUE(table_calls().empty());
    EXPECT_EQ(warnings(),
              std::vector<std::string>(
                  3, "warning dezizidado: 本站未登记相机（camera_id 为空），本轮跳过检查计划"));
}

// The second step goes straight to the poll: the binding found by the first is kept in the handle.
TEST_F(CheckPlansStep, TheStationIsLookedUpOnceForTheTrimmedCamera) {
    step();
    step();
    EXPECT_EQ(table_calls(),
              (std::vector<std::string>{"GET pack_cameras", "GET pack_video_check_plans",
                                        "GET pack_video_check_plans"}));
    const auto reqs = fake_.requests();
    // The section holds " cam-1 " with blanks, and the filter carries the trimmed id.
    EXPECT_EQ(reqs[0].target, "/rest/v1/pack_cameras?id=eq.cam-1&select=station_id");
    // The whole target is compared, so the test also fixes the filters, the order with the oldest
    // first, the limit of five plans per poll and the columns asked for.
    EXPECT_EQ(reqs[1].target,
              "/rest/v1/pack_video_check_plans?organization_id=eq.org-1&station_id=eq.st-1&status="
              "eq.pending&order=created_at.asc&limit=5&select=id,window_id,organization_id,"
              "station_id,shipment_id,check_kind,trigger_point,expected,created_at");
    // The camera id is stored beside the station, which is how a later change of camera can be
    // noticed.
    EXPECT_EQ(handle_->station_binding(), std::pair(std::string("cam-1"), std::string("st-1")));
    EXPECT_TRUE(warnings().empty());
    // Another camera in the section asks again and replaces the binding.
    plans().put_cameras(json::array({{{"id", "cam-2"}, {"station_id", "st-2"}}}));
    section_.camera_id = "cam-2";
    step();
    EXPECT_EQ(handle_->station_binding(), std::pair(std::string("cam-2"), std::string("st-2")));
}

// A connection made per tick would give three here, as step() builds a new context each time.
TEST_F(CheckPlansStep, WorkersOfSuccessiveTicksShareOneConnection) {
    fake_.reset_traffic();
    for (int i = 0; i < 3; ++i) step();
    // One lookup in the first step and one poll in each of the three: 1 + 3 = 4.
    EXPECT_EQ(fake_.traffic().requests, 4u) << "the station lookup once, a poll per tick";
    EXPECT_EQ(fake_.traffic().data_service_tls_connections, 1u);
}

// No row, a null station and a blank station all count as unbound. None of them is cached, or a
// binding made later would go unseen.
TEST_F(CheckPlansStep, AnUnboundCameraIsAskedAgainEveryTick) {
    for (const json& rows :
         {json::array(), json::array({{{"id", "cam-1"}, {"station_id", nullptr}}}),
          json::array({{{"id", "cam-1"}, {"station_id", "  "}}})}) {
        plans().put_cameras(rows);
        step();
    }
    // Three lookups and no poll: without a station there is nothing to filter the plans by.
    EXPECT_EQ(table_calls(), std::vector<std::string>(3, "GET pack_cameras"));
    EXPECT_EQ(warnings(), std::vector<std::string>(
                              3, "warning dezizidado: 相机 cam-1 未绑定打包台，本轮跳过检查计划"));
    EXPECT_FALSE(handle_->station_binding());
}

// Each fault is used up by one request. The first step fails at the lookup and caches nothing, so
// the second looks the camera up again, succeeds, and fails at the poll.
TEST_F(CheckPlansStep, FailedReadsEndTheStep) {
    fake_.set_fault("GET /rest/v1/pack_cameras", {.status = 503, .body = "down", .times = 1});
    step();
    fake_.set_fault(FakeCheckPlans::kPlansReadRoute, {.status = 500, .body = "boom", .times = 1});
    step();
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "warning dezizidado: 查询相机台位绑定失败（本轮跳过检查计划）：Supabase 503 "
                  "Service Unavailable: down",
                  "warning dezizidado: 拉取检查计划失败（本轮跳过）：Supabase 500 Internal Server "
                  "Error: boom"}));
}

TEST_F(CheckPlansStep, ABeforeSealPlanIsJudgedOnTheLivePreview) {
    live_preview(grey_jpeg());
    // The second plan has no creation time. It can still be judged, because a before_seal plan
    // takes the preview and needs no moment to search the recordings by.
    plans().put_plans(json::array(
        {FakeCheckPlans::plan_row("p-count", "st-1", "count", "before_seal", ago(5s),
                                  json{{"total_qty", 0}}),
         FakeCheckPlans::plan_row("p-seal", "st-1", "seal", "before_seal", std::nullopt)}));
    step();
    // The text after << is evaluated only when the check fails, so front() is not reached while
    // the list is empty.
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    const auto events = kf_.events();
    // ASSERT, because the lines below index both events.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["event_type"], "ai");
    EXPECT_EQ(events[0]["organization_id"], "org-1");
    EXPECT_EQ(events[0]["window_id"], "win-1");
    EXPECT_EQ(events[0]["event_at"], format_rfc3339_offset(now()));
    // The confidence starts as a float, and 0.85f widened to double is not equal to 0.85, so the
    // expected value takes the same route.
    EXPECT_EQ(
        events[0]["payload"],
        (json{{"check", "count"},
              {"confidence", double(0.85f)},
              {"detail", "模拟计数：画面里数到约 0 件，与应装 0 件一致（模拟识别，仅供参考）"},
              {"plan_id", "p-count"},
              {"simulation", true},
              {"verdict", "pass"}}));
    EXPECT_EQ(events[1]["payload"]["verdict"], "warn");
    EXPECT_EQ(events[1]["payload"]["confidence"], double(0.55f));
    // The events stand in the order the plans were worked: p-count has a creation time, p-seal has
    // none and comes last. Each plan must point to its own event.
    for (const auto& [id, event] : {std::pair{"p-count", events[0]}, {"p-seal", events[1]}}) {
        const auto row = plans().plan(id);
        EXPECT_EQ(row["status"], "done") << id;
        EXPECT_EQ(row["claimed_by"], "hub-1") << id;
        EXPECT_EQ(row["result_event_id"], event["id"]) << id;
        EXPECT_EQ(row["updated_at"], format_rfc3339_offset(now())) << id;
    }
    // No segment was looked for: the plan without created_at was not failed.
    const auto patches = pv_.requests_to(FakeCheckPlans::kPlans);
    // One poll, then a claim and a done mark for each of two plans: 1 + 2 × 2 = 5. Index 1 is the
    // first claim and index 2 its done mark.
    ASSERT_EQ(patches.size(), 5u);
    // The filter on pending makes the claim conditional: the row changes only if nobody has taken
    // it since the poll.
    EXPECT_EQ(patches[1].target, "/rest/v1/pack_video_check_plans?id=eq.p-count&status=eq.pending");
    // Asks for the changed rows in the answer, so a claim that matched nothing can be told from
    // one that was won.
    EXPECT_EQ(patches[1].header("prefer"), "return=representation");
    // The closing mark is conditional too: it changes the plan only while it is still claimed.
    EXPECT_EQ(patches[2].target, "/rest/v1/pack_video_check_plans?id=eq.p-count&status=eq.claimed");
}

// Four plans that cannot be judged now, of which two end as failed and two stay pending. The
// difference is whether waiting could still bring a picture, or whether the row could be read at
// all.
TEST_F(CheckPlansStep, PlansWithoutAPictureAreFailedButAFreshOneWaits) {
    // No preview, no segments. The poll gives the oldest first, those
    // without a time last.
    plans().put_plans(json::array({
        // An unreadable row: skipped silently, left pending.
        json{{"id", "p-bad"},
             {"organization_id", "org-1"},
             {"station_id", "st-1"},
             {"check_kind", "seal"},
             {"trigger_point", "x"},
             {"status", "pending"}},
        // No time to locate a frame by.
        FakeCheckPlans::plan_row("p-notime", "st-1", "seal", "after_seal", std::nullopt),
        // A trigger that only differs in case takes the recorded way; its
        // moment is long gone.
        FakeCheckPlans::plan_row("p-gone", "st-1", "seal", "Before_seal", ago(3600s)),
        // Its moment has just passed: the recording may still come.
        FakeCheckPlans::plan_row("p-fresh", "st-1", "seal", "after_seal", ago(1s)),
    }));
    step();
    EXPECT_EQ(status_of("p-bad"), "pending");
    EXPECT_EQ(status_of("p-notime"), "failed");
    EXPECT_EQ(status_of("p-gone"), "failed");
    EXPECT_EQ(status_of("p-fresh"), "pending");
    // The picture is looked for before the claim. The poll asks only for pending plans, so one
    // claimed too early would not be offered again on the next tick.
    EXPECT_FALSE(plans().plan("p-fresh").contains("claimed_by")) << "never claimed";
    EXPECT_TRUE(kf_.events().empty());
    // Two lines for four plans, in poll order: neither the unreadable row nor the waiting plan is
    // reported.
    EXPECT_EQ(warnings(),
              (std::vector<std::string>{
                  "warning dezizidado: 检查计划 p-gone（seal）执行失败：计划时刻的录像片段已不在本"
                  "机（可能已被清理），没有可用画面",
                  "warning dezizidado: 检查计划 p-notime（seal）执行失败：检查计划缺少创建时间，"
                  "无法定位录像帧"}));
    // The failed body carries no reason.
    for (const auto& r : pv_.requests_to(FakeCheckPlans::kPlans))
        if (r.method == "PATCH" && r.query.at("status") == "eq.claimed") {
            // Only closing marks filter on claimed, which keeps the claims out of this check. The
            // body is compared as text, so an extra field would show.
            EXPECT_EQ(r.body, R"({"status":"failed","updated_at":")" +
                                  format_rfc3339_offset(now()) + R"("})");
        }
}

// Losing the race is an ordinary outcome: no event, no further mark and no warning.
TEST_F(CheckPlansStep, AClaimLostToAnotherStationIsLeftAlone) {
    live_preview(grey_jpeg());
    plans().put_plans(
        json::array({FakeCheckPlans::plan_row("p-1", "st-1", "seal", "before_seal", ago(5s))}));
    // Another station claims the plan between the poll and this station's claim.
    fake_.set_fault(FakeCheckPlans::kPlansReadRoute, {.times = 1, .before_answer = [this] {
                                                          auto rows = plans().plans();
                                                          rows[0]["status"] = "claimed";
                                                          rows[0]["claimed_by"] = "hub-other";
                                                          plans().put_plans(rows);
                                                      }});
    step();
    EXPECT_EQ(plans().plan("p-1")["claimed_by"], "hub-other");
    EXPECT_TRUE(kf_.events().empty());
    EXPECT_TRUE(warnings().empty());
    // A single PATCH, the claim itself: a failed mark here would have been a second one, on
    // another station's plan.
    EXPECT_EQ(table_calls(),
              (std::vector<std::string>{"GET pack_cameras", "GET pack_video_check_plans",
                                        "PATCH pack_video_check_plans"}));
}

// The answer to a claim or an event insert is lost with its connection (the
// service applied the write): the write is not sent again on a new one.
TEST_F(CheckPlansStep, AWriteWhoseAnswerIsLostIsNotSentAgain) {
    live_preview(grey_jpeg());
    struct Case {
        const char* route;
        std::string call;  // "METHOD table" counted once
    };
    const Case cases[] = {
        {FakeCheckPlans::kPlansPatchRoute, "PATCH pack_video_check_plans"},
        {"POST /rest/v1/pack_video_events", "POST pack_video_events"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A new id per case, so each one starts from a plan that is still pending.
        const std::string id = "lost-" + std::to_string(++n);
        plans().put_plans(
            json::array({FakeCheckPlans::plan_row(id, "st-1", "label", "before_seal", ago(5s))}));
        kf_.script_event_inserts({FakePvKeyframes::EventInsert::WithId});
        // The poll before leaves its connection open for the write.
        fake_.set_fault(c.route, {.drop = true, .times = 1});
        // The counts below cover this case alone.
        fake_.clear_requests();
        step();
        const auto calls = table_calls();
        // For the claim this also shows that no failed mark follows, since that would be a second
        // PATCH on the same table.
        EXPECT_EQ(std::count(calls.begin(), calls.end(), c.call), 1) << c.route;
        // Leaves no fault behind for the next case.
        fake_.clear_faults();
    }
}

// An event with an id closes the plan as done and a refused one as failed. A success without an id
// leaves it claimed: the event is stored, so failed would contradict it, and there is no id to
// link.
TEST_F(CheckPlansStep, TheEventAnswerDecidesThePlansEnd) {
    live_preview(grey_jpeg());
    struct Case {
        FakePvKeyframes::EventInsert answer;
        bool done_fails;
        std::string status;
        std::string warning;  // after "warning dezizidado: 检查计划 p-N "
    };
    const Case cases[] = {
        {FakePvKeyframes::EventInsert::WithId, false, "done", ""},
        {FakePvKeyframes::EventInsert::Empty, false, "claimed",
         "写结论事件未返回事件 id，计划保持 claimed（只记本地，不置 failed）"},
        {FakePvKeyframes::EventInsert::Refused, false, "failed",
         "写结论事件失败：Supabase 403 Forbidden: "},
        // The done mark's answer is lost (the fake applied the change).
        {FakePvKeyframes::EventInsert::WithId, true, "done", "置 done 失败（事件 "},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "p-" + std::to_string(++n);
        plans().put_plans(
            json::array({FakeCheckPlans::plan_row(id, "st-1", "label", "before_seal", ago(5s))}));
        kf_.script_event_inserts({c.answer});
        // The claim and the done mark use the same route. A fault set before the step would hit
        // the claim, so it is armed while the event insert is answered, when the claim is already
        // through.
        if (c.done_fails)
            fake_.set_fault("POST /rest/v1/pack_video_events",
                            {.times = 1, .before_answer = [this] {
                                 fake_.set_fault(FakeCheckPlans::kPlansPatchRoute,
                                                 {.status = 500, .body = "x", .times = 1});
                             }});
        fake_.clear_requests();
        // The log runs on through all cases, so only growth beyond this count belongs to the
        // current one.
        const auto warned = warnings().size();
        step();
        EXPECT_EQ(status_of(id), c.status) << id;
        const auto lines = warnings();
        if (c.warning.empty()) {
            EXPECT_EQ(lines.size(), warned) << id;
        } else {
            ASSERT_EQ(lines.size(), warned + 1) << id;
            // Only the start is compared, because an event id or the body of the refusal follows.
            EXPECT_TRUE(
                lines.back().starts_with("warning dezizidado: 检查计划 " + id + " " + c.warning))
                << lines.back();
        }
        // Written without an id: nothing is sent after the insert.
        if (c.answer == FakePvKeyframes::EventInsert::Empty) {
            EXPECT_EQ(table_calls().back(), "POST pack_video_events") << id;
        }
    }
    // Stored by the Empty case, refused by the Refused one.
    EXPECT_EQ(kf_.events().size(), 3u);
}

// A loopback server that gives one fixed JSON answer to whatever it is asked and keeps the
// requests for the test to read.
class EdgeBox {
public:
    explicit EdgeBox(json answer)
        : server_([answer](const test::TinyRequest&) {
              return test::TinyReply{200, {}, answer.dump()};
          }) {}
    // Ends in a slash, so the step gets an address written that way.
    std::string url() const { return server_.base_url() + "/"; }
    std::vector<test::TinyRequest> requests() const { return server_.requests(); }

private:
    test::TinyHttpServer server_;
};

// The preview goes to the box, and its answer becomes the event after being tidied up.
TEST_F(CheckPlansStep, TheEdgeBoxJudgesInEdgeMode) {
    live_preview(grey_jpeg());
    // Blanks and capitals must not matter: if the mode were not recognised, the box would get no
    // request.
    section_.inference_mode = " EDGE ";
    // The confidence of 1.7 is out of range and is stored as 1.0. There is no detail, so the event
    // gets the standard text.
    EdgeBox box(json{{"verdict", "pass"}, {"confidence", 1.7}, {"simulation", true}});
    section_.inference_endpoint = box.url();
    plans().put_plans(json::array({FakeCheckPlans::plan_row("p-1", "st-1", "count", "before_seal",
                                                            ago(5s), json{{"total_qty", 2}})}));
    step();
    ASSERT_EQ(kf_.events().size(), 1u);
    EXPECT_EQ(kf_.events()[0]["payload"], (json{{"check", "count"},
                                                {"confidence", 1.0},
                                                {"detail", "边缘推理已完成"},
                                                {"plan_id", "p-1"},
                                                {"simulation", true},
                                                {"verdict", "pass"}}));
    const auto sent = box.requests();
    ASSERT_EQ(sent.size(), 1u);
    const auto body = json::parse(sent[0].body);
    // The context is a string that itself holds JSON, so it is compared as text, including the
    // order of its keys.
    EXPECT_EQ(
        body["context"],
        R"({"check":"count","expected":{"total_qty":2},"trigger":"before_seal","window_id":"win-1"})");
    // The box gets the very bytes of the preview. A failed decode becomes an empty string and so
    // fails the comparison.
    EXPECT_EQ(base64_decode(body["image_base64"].get<std::string>()).value_or(""), grey_jpeg());
}

// Two ways to get no verdict, told apart by the state in the warning: a box that answered but gave
// none the step accepts, and a box without an address.
TEST_F(CheckPlansStep, AnEngineWithoutAVerdictFailsThePlan) {
    live_preview(grey_jpeg());
    section_.inference_mode = "edge";
    EdgeBox box(json{{"verdict", "fail"}});
    section_.inference_endpoint = box.url();
    plans().put_plans(
        json::array({FakeCheckPlans::plan_row("p-1", "st-1", "seal", "before_seal", ago(5s))}));
    step();
    EXPECT_EQ(status_of("p-1"), "failed");
    // No address: the box is not asked.
    section_.inference_endpoint = "  ";
    plans().put_plans(
        json::array({FakeCheckPlans::plan_row("p-2", "st-1", "seal", "before_seal", ago(5s))}));
    step();
    EXPECT_EQ(status_of("p-2"), "failed");
    // Still the one request from the first plan, so the second ended without a call.
    EXPECT_EQ(box.requests().size(), 1u);
    EXPECT_TRUE(kf_.events().empty());
    EXPECT_EQ(
        warnings(),
        (std::vector<std::string>{
            "warning dezizidado: 检查计划 p-1（seal）执行失败：推理引擎未给出结论（状态 ok）："
            "边缘推理已完成",
            "warning dezizidado: 检查计划 p-2（seal）执行失败：推理引擎未给出结论（状态 "
            "unavailable）：还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）"}));
}

// Both plans lie inside a segment that exists on disk, and only the age of the file's last write
// separates them: 58 s for the first and none for the second.
TEST_F(CheckPlansStep, TheRecordedFrameIsCutOnlyFromAClosedSegment) {
    // A closed segment a minute ago, and the newest one still being written.
    const auto closed_start = now() - 60s;
    record_segment(root() / "cam1", closed_start, closed_start + 2s);
    const auto open_start = now() - 1s;
    record_segment(root() / "cam1", open_start, now());
    plans().put_plans(json::array({
        FakeCheckPlans::plan_row("p-closed", "st-1", "label", "after_seal",
                                 format_rfc3339_offset(closed_start + 1s)),
        // A live preview is not used for another trigger point.
        FakeCheckPlans::plan_row("p-open", "st-1", "label", "after_seal",
                                 format_rfc3339_offset(open_start + 500ms)),
    }));
    live_preview("not a jpeg");
    step();
    EXPECT_TRUE(warnings().empty()) << warnings().front();
    EXPECT_EQ(status_of("p-closed"), "done");
    ASSERT_EQ(kf_.events().size(), 1u);
    EXPECT_EQ(kf_.events()[0]["payload"]["check"], "label");
    EXPECT_EQ(kf_.events()[0]["payload"]["simulation"], true);
    // The open segment's plan stays pending and unclaimed.
    EXPECT_EQ(status_of("p-open"), "pending");
    EXPECT_FALSE(plans().plan("p-open").contains("claimed_by"));

    // Once the segment is closed, the next tick takes the plan.
    clock_->advance(10s);
    // The file has not been touched in between. Its last write is now 10 s old, and that alone
    // makes it count as closed.
    step();
    EXPECT_EQ(status_of("p-open"), "done");
    EXPECT_EQ(kf_.events().size(), 2u);
}

// The segment is found and counts as closed, so the plan gets as far as the cut and fails there,
// instead of waiting for a recording.
TEST_F(CheckPlansStep, ACutThatFailsFailsThePlan) {
    const auto start = now() - 60s;
    const auto seg = root() / test::segment_file_name(start);
    fs::create_directories(root());
    {
        // Not a video: the tool cannot cut it.
        std::ofstream(seg, std::ios::binary) << std::string(8192, 'v');
    }
    // The unnamed stream is closed at the end of its own statement, so no late write can replace
    // this time.
    test::set_file_time(seg, start + 2s);
    plans().put_plans(json::array({FakeCheckPlans::plan_row("p-1", "st-1", "label", "after_seal",
                                                            format_rfc3339_offset(start + 1s))}));
    step();
    EXPECT_EQ(status_of("p-1"), "failed");
    ASSERT_EQ(warnings().size(), 1u);
    // What follows the colon depends on the tool, so only the fixed part is compared.
    EXPECT_TRUE(warnings()[0].starts_with(
        "warning dezizidado: 检查计划 p-1（label）执行失败：抽取检查画面失败："))
        << warnings()[0];
}

}  // namespace
}  // namespace plenwarth
