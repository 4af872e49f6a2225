// Claimed live rows started against the fake cloud: what each exit of the
// start-up posts (failed receipts read back from the strict status route,
// skip reports from the diagnostic queue) and logs. The media server is
// never reached here: the rows that get that far meet a remembered start
// failure (the namespace tests start real ones).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "camera/video_source.hpp"
#include "cloud/machine_api.hpp"
#include "cloudsync/live_relay/claimed_live.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "cloudsync/live_relay/live_sessions_task.hpp"
#include "diag/diag_report.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_live_sessions.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth::cloud::live_relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::FakeLiveSessions;
namespace lg = live_gateway;

constexpr const char* kKey = "anon-key";
constexpr const char* kRow = "row-1";
constexpr const char* kRelay = "https://relay.example";
// Camera ids the media server takes.
constexpr const char* kCamA = "0f0e0d0c-0b0a-4909-8807-060504030201";
constexpr const char* kCamB = "1f0e0d0c-0b0a-4909-8807-060504030202";

json pack_row(std::string id, std::string camera) {
    return {{"id", std::move(id)},
            {"camera_source", "pack"},
            {"camera_id", std::move(camera)},
            {"hub_token", "tok-1"}};
}
json vision_row(std::string id, std::string camera, std::string type) {
    return {{"id", std::move(id)},
            {"camera_source", "vision"},
            {"camera_id", std::move(camera)},
            {"camera_source_type", std::move(type)},
            {"hub_token", "tok-1"}};
}

class ClaimedLiveCloud : public test::SandboxTest {
protected:
    ClaimedLiveCloud() {
        cloud_.set_credentials({.key = kKey});
        lg::reset_gateway_for_tests();
        lg::set_gateway_clock(clock_);
        lg::ensure_clear_failure();
        reset_live_skip_for_tests();
        live_report::reset_for_tests();
        // Ingest on, but never a tool: rows are kept, no capture starts.
        IngestHooks hooks;
        hooks.resolve_tool = [] { return std::nullopt; };
        vision_ =
            VisionRuntime::create({home() / "ring", 600, 60}, true, false, clock_, onvif_, hooks);
        state_ = std::make_shared<HubState>(HubConfig{}, home() / "data", clock_, vision_);
        CloudSection c = cloud_.section({.key = kKey, .hub_row_id = kRow, .api_base = true});
        api_.emplace(MachineApi::from_cloud(c, std::nullopt)->with_device_proof("proof-1"));
        ctx_.state = state_;
        ctx_.api = &*api_;
        ctx_.hub_row_id = kRow;
        ctx_.relay_base_cfg = kRelay;
        ctx_.live_switch = true;
        ctx_.claimed_at = clock_->mono();
    }
    ~ClaimedLiveCloud() override {
        vision_->shutdown_for_tests();
        lg::ensure_clear_failure();
        lg::reset_gateway_for_tests();
        lg::set_gateway_clock(system_clock());
        reset_live_skip_for_tests();
        live_report::reset_for_tests();
    }

    DeziZidadoHandle& handle() { return *state_->dezizidado_handle; }
    void recorder(const std::string& camera, std::string state,
                  std::optional<std::string> reason = std::nullopt) {
        CameraRuntimeStatus s;
        s.local_key = "cloud:" + camera;
        s.camera_id = camera;
        s.state = std::move(state);
        s.reason = std::move(reason);
        auto all = handle().camera_statuses();
        all.push_back(std::move(s));
        handle().set_camera_statuses(std::move(all));
    }
    void server_cannot_start() {
        lg::ensure_remember_failure(
            lg::MediamtxError::make(lg::MediamtxErrorKind::ProgramMissing, "没有程序"));
    }
    std::vector<json> receipts() const {
        std::vector<json> out;
        for (const auto& r : live_.receipts()) out.push_back(r.body);
        return out;
    }
    // The skip reports in the diagnostic queue: "code|message".
    std::vector<std::string> skips() const {
        std::vector<std::string> out;
        for (const auto& e : diag_report::read_queue_in(home() / ".trevolan-hub"))
            if (e.step == "vision_live") out.push_back(e.error_code.value_or("") + "|" + e.message);
        return out;
    }
    static json failed(std::string session, std::string code, std::string reason,
                       std::optional<json> detail = std::nullopt) {
        json r = {{"session_id", std::move(session)},
                  {"outcome", "failed"},
                  {"fail_code", std::move(code)},
                  {"end_reason", std::move(reason)}};
        if (detail) r["fail_detail"] = *detail;
        return r;
    }

    FakeCloud cloud_;
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    FakeLiveSessions live_{cloud_};
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<OnvifAdapter> onvif_ = std::make_shared<OnvifAdapter>(clock_);
    std::shared_ptr<VisionRuntime> vision_;
    std::shared_ptr<HubState> state_;
    std::optional<MachineApi> api_;
    ClaimedRowsContext ctx_;
};

TEST_F(ClaimedLiveCloud, ARowWithoutATextIdIsPassedOverInSilence) {
    test::LogCapture log;
    for (const json& row : {json{{"id", 5}, {"camera_id", kCamA}}, json{{"camera_id", kCamA}},
                            json("s1"), json::array()})
        process_claimed_live_row(ctx_, row);
    EXPECT_TRUE(live_.receipts().empty());
    EXPECT_TRUE(live_.refused_receipts().empty());
    EXPECT_TRUE(skips().empty());
    EXPECT_TRUE(log.matching("live:").empty());
}

TEST_F(ClaimedLiveCloud, RelayOrTokenMissingLeavesTheSessionStartingWithASkipReport) {
    recorder(kCamA, "recording");
    const std::string warn =
        "live: 中继地址或会话令牌缺失（relay 配置/行令牌），本轮跳过起流，会话留 starting "
        "待云端收口";
    test::LogCapture log;
    // No relay anywhere (a blank row base, nothing configured).
    ctx_.relay_base_cfg = "";
    json row = pack_row("s-relay", kCamA);
    row["relay_base_url"] = "   ";
    process_claimed_live_row(ctx_, row);
    // A relay base that would carry the token in clear counts as none.
    ctx_.relay_base_cfg = "http://relay.example";
    process_claimed_live_row(ctx_, pack_row("s-plain", kCamA));
    // The token alone missing: a receipt as well.
    ctx_.relay_base_cfg = kRelay;
    row = pack_row("s-token", kCamA);
    row.erase("hub_token");
    process_claimed_live_row(ctx_, row);
    // Both missing.
    ctx_.relay_base_cfg = "";
    process_claimed_live_row(ctx_, row);
    // The same session again: throttled.
    process_claimed_live_row(ctx_, pack_row("s-relay", kCamA));

    EXPECT_EQ(receipts(),
              (std::vector<json>{failed("s-token", "LIVE_RELAY_OR_TOKEN_MISSING", "start_failed",
                                        json{{"relay_empty", false}, {"token_empty", true}})}));
    const auto p = "LIVE_RELAY_OR_TOKEN_MISSING|Vision 直播会话 ";
    EXPECT_EQ(skips(), (std::vector<std::string>{
                           std::string(p) + "s-relay 跳过起流：relay_empty=true "
                                            "token_empty=false（会话留 starting 待云端收口）",
                           std::string(p) + "s-plain 跳过起流：relay_empty=true "
                                            "token_empty=false（会话留 starting 待云端收口）",
                           std::string(p) + "s-token 跳过起流：relay_empty=false "
                                            "token_empty=true（会话留 starting 待云端收口）"}));
    EXPECT_EQ(log.count(warn), 5u);
    EXPECT_EQ(log.matching("tok-1").size(), 0u);
}

TEST_F(ClaimedLiveCloud, GatesInTheirOrder) {
    const std::string uuid_idle = "2f0e0d0c-0b0a-4909-8807-060504030203";
    const std::string uuid_bare = "3f0e0d0c-0b0a-4909-8807-060504030204";
    const std::string uuid_held = "4f0e0d0c-0b0a-4909-8807-060504030205";
    recorder(kCamA, "recording");
    recorder(uuid_idle, "idle", "camera_offline");
    recorder(kCamB, "idle");
    recorder("cam-short", "recording");
    handle().set_live_request(uuid_held, {"s-other", lg::camera_fork_rtsp_url(uuid_held)});
    VisionCameraRow usb_off;
    usb_off.id = "usb-off";
    usb_off.source_type = "usb_hub";
    usb_off.status = "disabled";
    VisionCameraRow usb_login = usb_off;
    usb_login.id = "usb-login";
    usb_login.status = "registered";
    usb_login.refusal_note = std::string(kRowLoginRefusalNote);
    vision_->set_rows({usb_off, usb_login});

    struct Case {
        json row;
        std::optional<bool> live_switch;
        std::string code, reason;
        // For source_no_fork: sub reason, camera state and reason.
        std::optional<std::string> sub;
        json state = nullptr, camera_reason = nullptr;
    };
    const std::vector<Case> cases = {
        {pack_row("s1", kCamA), std::nullopt, "LIVE_DISABLED", "live_disabled"},
        {pack_row("s2", uuid_bare), false, "LIVE_DISABLED", "live_disabled"},
        {pack_row("s3", uuid_idle), true, "LIVE_SOURCE_NO_FORK", "source_no_fork", "camera_offline",
         "idle", "camera_offline"},
        {pack_row("s4", kCamB), true, "LIVE_SOURCE_NO_FORK", "source_no_fork",
         "recorder_not_running", "idle"},
        {pack_row("s5", uuid_bare), true, "LIVE_SOURCE_NO_FORK", "source_no_fork",
         "recorder_not_running"},
        // A camera id the media server refuses has no fork, recording or not.
        {pack_row("s6", "cam-short"), true, "LIVE_SOURCE_NO_FORK", "source_no_fork",
         "fork_unavailable", "recording"},
        {vision_row("s7", "usb-off", "usb_hub"), true, "LIVE_SOURCE_NO_FORK", "source_no_fork",
         "fork_unavailable"},
        {vision_row("s8", "usb-login", "usb_hub"), true, "LIVE_SOURCE_NO_FORK", "source_no_fork",
         "fork_unavailable"},
        {vision_row("s9", "usb-none", "usb_hub"), true, "LIVE_SOURCE_NO_FORK", "source_no_fork",
         "fork_unavailable"},
        // Not recording, but another session's request: the fork is there, the camera busy.
        {pack_row("s10", uuid_held), true, "LIVE_BOX_BUSY", "box_busy"},
        {pack_row("s11", uuid_held), false, "LIVE_DISABLED", "live_disabled"},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        ctx_.live_switch = c.live_switch;
        process_claimed_live_row(ctx_, c.row);
    }
    const auto got = receipts();
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& r = got[i];
        SCOPED_TRACE(c.row.dump());
        EXPECT_EQ(r["session_id"], c.row["id"]);
        EXPECT_EQ(r["fail_code"], c.code);
        EXPECT_EQ(r["end_reason"], c.reason);
        if (!c.sub) {
            EXPECT_FALSE(r.contains("fail_detail"));
            continue;
        }
        auto detail = r["fail_detail"];
        const auto permission = detail["camera_permission"];
        EXPECT_TRUE(permission == "authorized" || permission == "denied" ||
                    permission == "not_determined" || permission == "unknown")
            << permission;
        detail.erase("camera_permission");
        EXPECT_EQ(detail, (json{{"camera_reason", c.camera_reason},
                                {"camera_state", c.state},
                                {"source", c.row["camera_source"]},
                                {"stage", "gate"},
                                {"sub_reason", *c.sub}}));
    }
    EXPECT_TRUE(live_.refused_receipts().empty());
    EXPECT_EQ(log.count(fmt::format("live: pack 相机 {} 未在录（recorder_state=Some(\"idle\")），"
                                    "分流不可达，闸落 LIVE_SOURCE_NO_FORK",
                                    uuid_idle)),
              1u);
    EXPECT_EQ(log.count(fmt::format("live: pack 相机 {} 未在录（recorder_state=None），分流不可达，"
                                    "闸落 LIVE_SOURCE_NO_FORK",
                                    uuid_bare)),
              2u)
        << "the probe runs with the switch off too";
    EXPECT_FALSE(handle().live_request("cam-short")) << "no request is filed for a refused id";
    EXPECT_TRUE(skips().empty());
}

TEST_F(ClaimedLiveCloud, VisionRowsWithoutAPullableAddress) {
    ctx_.live_switch = true;
    json direct_http = vision_row("s2", "cam-v", "direct_rtsp");
    direct_http["camera_source_ref"] = "http://user:secret@10.0.0.9/s";
    json direct_number = vision_row("s3", "cam-v", "direct_rtsp");
    direct_number["camera_source_ref"] = 7;
    test::LogCapture log;
    for (const json& row : {vision_row("s1", "cam-v", "direct_rtsp"), direct_http, direct_number,
                            vision_row("s4", "cam-v", "odd_kind"), vision_row("s5", "cam-v", "")})
        process_claimed_live_row(ctx_, row);
    const json detail = {
        {"source", "vision"}, {"stage", "gate"}, {"sub_reason", "source_ref_missing"}};
    std::vector<json> want;
    for (const char* s : {"s1", "s2", "s3", "s4", "s5"})
        want.push_back(failed(s, "LIVE_SOURCE_NO_FORK", "start_failed", detail));
    EXPECT_EQ(receipts(), want);
    EXPECT_EQ(log.count("live: vision 相机 cam-v 缺 source_ref 且非 nvr_channel 解析路，回执 "
                        "start_failed"),
              5u);
    EXPECT_TRUE(log.matching("secret").empty());
}

TEST_F(ClaimedLiveCloud, AStillStreamingDriveIsAdoptedNotBusy) {
    lg::set_always_on_cameras({kCamA, kCamB, "cam-v"});
    recorder(kCamA, "idle");
    recorder(kCamB, "idle");
    // kCamA: the drive's session still holds the camera's request.
    lg::cache_always_on_drive(kCamA, {"s-drive", kRelay, "tok-d", std::nullopt, 0});
    handle().set_live_request(kCamA, {"s-drive", lg::camera_fork_rtsp_url(kCamA)});
    // kCamB: the drive's session has gone; another session holds the camera.
    lg::cache_always_on_drive(kCamB, {"s-gone", kRelay, "tok-d", std::nullopt, 0});
    handle().set_live_request(kCamB, {"s-other", lg::camera_fork_rtsp_url(kCamB)});
    server_cannot_start();
    test::LogCapture log;
    process_claimed_live_row(ctx_, pack_row("s-a", kCamA));
    process_claimed_live_row(ctx_, pack_row("s-b", kCamB));
    // A drive's own session is never its own fan-out (and the request is its own).
    process_claimed_live_row(ctx_, pack_row("s-drive", kCamA));
    const json server = {{"kind", "program_missing"}, {"stage", "mediamtx_ensure"}};
    EXPECT_EQ(receipts(),
              (std::vector<json>{
                  failed("s-a", "LIVE_MEDIAMTX_UNAVAILABLE", "start_failed", server),
                  failed("s-b", "LIVE_BOX_BUSY", "box_busy"),
                  failed("s-drive", "LIVE_MEDIAMTX_UNAVAILABLE", "start_failed", server)}));
    EXPECT_EQ(
        log.count("live: mediamtx 拉起失败（program_missing），回执 LIVE_MEDIAMTX_UNAVAILABLE "
                  "带子因: 没有程序"),
        2u);
    EXPECT_FALSE(lg::tracker_is_active("s-a")) << "nothing tracked before \"active\"";
    EXPECT_EQ(handle().live_request(kCamA)->session_id, "s-drive") << "nothing to undo";
}

TEST_F(ClaimedLiveCloud, NvrChannelsResolvedOrNot) {
    VisionCameraRow nvr;
    nvr.id = "cam-n";
    nvr.nvr_host = "127.0.0.1:1";  // never asked: the cache answers
    vision_->set_rows({nvr});
    vision_->set_secrets({{"cam-n", RtspCredentials{"admin", "pw-secret"}}});
    onvif_->set_resolved("cam-n", true, "rtsp://10.0.0.5/main", "H264", 1280, 720);
    onvif_->set_resolved("cam-n", false, "rtsp://10.0.0.5/sub", "H264", 640, 360);
    server_cannot_start();
    test::LogCapture log;
    process_claimed_live_row(ctx_, vision_row("s-n", "cam-n", "nvr_channel"));
    process_claimed_live_row(ctx_, vision_row("s-x", "cam-unknown", "nvr_channel"));

    const json server = {{"kind", "program_missing"}, {"stage", "mediamtx_ensure"}};
    EXPECT_EQ(receipts(),
              (std::vector<json>{
                  failed("s-n", "LIVE_MEDIAMTX_UNAVAILABLE", "start_failed", server),
                  failed("s-x", "LIVE_NVR_RESOLVE_FAILED", "start_failed",
                         json{{"camera_id", "cam-unknown"},
                              {"subreason", "live_nvr_resolve_not_registered_locally"}})}));
    EXPECT_EQ(log.count("live: 会话 s-n NVR 解析成功（相机 cam-n，role=sub，codec=H264，"
                        "cache_hit=true，url=" +
                        mask_rtsp_url("rtsp://admin:pw-secret@10.0.0.5/sub") + "）"),
              1u);
    EXPECT_EQ(log.matching("live: 会话 s-x NVR 解析失败（相机 cam-unknown，subreason="
                           "live_nvr_resolve_not_registered_locally）：")
                  .size(),
              1u);
    EXPECT_TRUE(log.matching("pw-secret").empty()) << "addresses are logged masked";
}

TEST_F(ClaimedLiveCloud, RowsOfACameraInTurnReceiptsOfTheRound) {
    ctx_.live_switch = false;
    const std::vector<json> rows = {pack_row("a1", kCamA), pack_row("b1", kCamB),
                                    pack_row("a2", kCamA), json{{"id", 3}}};
    process_claimed_live_rows(ctx_, rows);
    std::vector<std::string> order;
    for (const auto& r : receipts()) order.push_back(r["session_id"]);
    ASSERT_EQ(order.size(), 3u);
    const auto at = [&](const std::string& s) {
        return std::find(order.begin(), order.end(), s) - order.begin();
    };
    EXPECT_LT(at("a1"), at("a2"));
    EXPECT_LT(at("b1"), 3);
}

TEST_F(ClaimedLiveCloud, TheFailedReceiptIsStrictAndItsFailureIsDropped) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> args = {
        {std::nullopt, std::nullopt}, {"LIVE_X", std::nullopt}, {"LIVE_X", "start_failed"}};
    for (const auto& [code, reason] : args)
        fail_live_session_detailed(*api_, kRow, "s1", code, reason, std::nullopt);
    fail_live_session_detailed(*api_, kRow, "s1", "LIVE_X", "start_failed",
                               json{{"z", 1}, {"a", json{{"y", true}, {"b", nullptr}}}});
    const auto got = live_.receipts();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].text,
              R"({"end_reason":null,"fail_code":null,"outcome":"failed","session_id":"s1"})");
    EXPECT_EQ(got[1].text,
              R"({"end_reason":null,"fail_code":"LIVE_X","outcome":"failed","session_id":"s1"})");
    EXPECT_EQ(
        got[3].text,
        R"({"end_reason":"start_failed","fail_code":"LIVE_X","fail_detail":{"a":{"b":null,"y":true},"z":1},"outcome":"failed","session_id":"s1"})");
    EXPECT_EQ(got[3].device_proof, "proof-1");
    EXPECT_TRUE(live_.refused_receipts().empty());

    const auto book = [&] { return live_report::snapshot(*clock_); };
    EXPECT_EQ(book().rows.at(kRow).verdicts_failed, 4u) << "each taken receipt counts";

    // A refusing cloud: no verdict counted, but the sessions leave the watch.
    for (const char* s : {"s2", "s3"}) {
        live_report::watch_note_claimed(kRow, s, *clock_);
        live_report::watch_note_relay_pending(kRow, s, *clock_);
    }
    cloud_.set_fault(std::string("POST ") + FakeLiveSessions::kStatusPath,
                     test::Fault{.status = 500, .times = 1});
    fail_live_session_detailed(*api_, kRow, "s2", "LIVE_X", "start_failed", std::nullopt);
    cloud_.set_fault(std::string("POST ") + FakeLiveSessions::kStatusPath,
                     test::Fault{.status = 200, .body = R"({"ok":false})", .times = 1});
    fail_live_session_detailed(*api_, kRow, "s3", "LIVE_X", "start_failed", std::nullopt);
    EXPECT_EQ(book().rows.at(kRow).verdicts_failed, 4u);
    EXPECT_TRUE(book().watch.empty());
    EXPECT_TRUE(book().relay_pending.empty());
}

// ---- the claim of a round ----------------------------------------------------------

class LiveClaimRound : public ClaimedLiveCloud {
protected:
    ClaimRoundOutcome claim() { return claim_live_sessions(state_, &*api_, kRow, kRelay); }
    void fault(test::Fault f) {
        cloud_.set_fault(std::string("POST ") + FakeLiveSessions::kClaimPath, std::move(f));
    }
};

TEST_F(LiveClaimRound, FailuresAreClassedNotedAndReported) {
    struct Case {
        int status;
        std::string body;
        std::string sub_reason;
    };
    const std::vector<Case> cases = {
        {500, "boom", "claim_fetch"},
        {403, R"({"ok":false,"error":"HUB_PROOF_INVALID"})", "claim_proof_invalid"},
        {403, R"({"ok":false,"error":"HUB_PROOF_NOT_ENROLLED"})", "claim_proof_not_enrolled"},
        {403, R"({"error":"HUB_PROOF_NOT_ENROLLED or HUB_PROOF_INVALID"})", "claim_proof_invalid"},
        {200, R"({"ok":false})", "claim_fetch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        live_report::reset_for_tests();
        reset_live_skip_for_tests();
        fault({.status = c.status, .body = c.body, .times = 1});
        test::LogCapture log;
        const auto out = claim();
        EXPECT_FALSE(out.claimed);
        ASSERT_TRUE(out.failure);
        EXPECT_EQ(out.failure->sub_reason, c.sub_reason);
        EXPECT_EQ(out.failure->code, "LIVE_CLAIM_FETCH_FAILED");
        EXPECT_EQ(out.failure->streak, 1u);
        const auto row = live_report::snapshot(*clock_).rows.at(kRow);
        EXPECT_EQ(row.last_claim_outcome, c.sub_reason == "claim_fetch"
                                              ? "fetch_failed"
                                              : c.sub_reason.substr(std::string("claim_").size()));
        EXPECT_EQ(log.matching("live: 会话拉取失败（下轮重试）: ").size(), 1u);
        ASSERT_FALSE(skips().empty());
        EXPECT_EQ(skips().back(),
                  "LIVE_CLAIM_FETCH_FAILED|Vision 直播会话拉取失败（sub_reason=" + c.sub_reason +
                      "，连败 1 轮，机器通道 claim 端点/网络异常，原文见本机日志）");
    }
    // The streak grows with each failed round and a good one ends it.
    fault({.status = 500, .times = 1});
    EXPECT_EQ(claim().failure->streak, 2u);
    EXPECT_EQ(live_report::claim_fetch_fail_streak(kRow), 2u);
    EXPECT_TRUE(claim().claimed);
    EXPECT_EQ(live_report::claim_fetch_fail_streak(kRow), 0u);

    // Without a machine channel: no request, the streak stays.
    fault({.status = 500, .times = 1});
    (void)claim();
    const auto claims = live_.claim_proofs().size();
    const auto out = claim_live_sessions(state_, nullptr, kRow, kRelay);
    EXPECT_FALSE(out.claimed);
    EXPECT_FALSE(out.failure);
    EXPECT_EQ(live_.claim_proofs().size(), claims);
    EXPECT_EQ(live_report::claim_fetch_fail_streak(kRow), 1u);
    EXPECT_EQ(skips().back(),
              "LIVE_MACHINE_NOT_READY|Vision 直播轮跳过：机器通道未就绪（未配对或 Hub "
              "行未锚定），会话面本轮跳过");
}

// A machine API that cannot be reached fails every round the same way: the
// failure is told when it starts, when its text changes and when it ends.
TEST_F(LiveClaimRound, ARepeatedFailureIsToldWhenItStartsChangesAndEnds) {
    live_report::reset_for_tests();
    reset_live_skip_for_tests();
    test::LogCapture log;
    auto failures = [&] { return log.matching("live: 会话拉取失败（下轮重试）: ").size(); };
    fault({.status = 503});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(claim().failure);
    EXPECT_EQ(failures(), 1u);
    fault({.status = 500});
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(claim().failure);
    EXPECT_EQ(failures(), 2u);
    cloud_.clear_faults();
    EXPECT_TRUE(claim().claimed);
    EXPECT_TRUE(claim().claimed);
    EXPECT_EQ(log.matching("live: 会话拉取已恢复（此前连败 5 轮）").size(), 1u);
    EXPECT_EQ(log.matching("live: 会话拉取已恢复").size(), 1u);
    // A failure after the end is a new one.
    fault({.status = 503});
    EXPECT_TRUE(claim().failure);
    EXPECT_EQ(failures(), 3u);
}
TEST_F(LiveClaimRound, StartingRowsOfTheHubAreHandedOutOnceAndStarted) {
    handle().set_live_cloud_enabled(false);
    json other_hub = pack_row("s-other", kCamB);
    other_hub["status"] = "starting";
    other_hub["hub_row_id"] = "row-2";
    json active = pack_row("s-active", kCamB);
    active["status"] = "active";
    json a = pack_row("s-a", kCamA);
    a["status"] = "starting";
    a["hub_row_id"] = kRow;
    json b = pack_row("s-b", kCamB);
    b["status"] = "starting";
    live_.put_sessions({other_hub, active, a, b});

    auto out = claim();
    EXPECT_TRUE(out.claimed);
    EXPECT_EQ(live_report::snapshot(*clock_).rows.at(kRow).last_claim_rows, 2u);
    EXPECT_EQ(live_.claim_proofs(), (std::vector<std::optional<std::string>>{"proof-1"}));
    std::set<std::string> ids;
    for (const auto& r : receipts()) {
        EXPECT_EQ(r["fail_code"], "LIVE_DISABLED");
        ids.insert(r["session_id"]);
    }
    EXPECT_EQ(ids, (std::set<std::string>{"s-a", "s-b"}));
    EXPECT_EQ(live_.session_status("s-a"), "failed");
    EXPECT_EQ(live_.session_status("s-other"), "starting");

    // Handed out once: the next claim is empty.
    EXPECT_TRUE(claim().claimed);
    EXPECT_EQ(receipts().size(), 2u);
    const auto row = live_report::snapshot(*clock_).rows.at(kRow);
    EXPECT_EQ(row.rounds, 2u);
    EXPECT_EQ(row.last_claim_outcome, "ok_empty");
    EXPECT_EQ(row.verdicts_failed, 2u);
    // The first answered claim of the row sent the heartbeat, and only once.
    std::size_t heartbeats = 0;
    for (const auto& e : diag_report::read_queue_in(home() / ".trevolan-hub"))
        heartbeats += e.error_code == "LIVE_LOOP_HEARTBEAT";
    EXPECT_EQ(heartbeats, 1u);
}

TEST_F(LiveClaimRound, OddRepliesGiveNoRowsOrSkippedRows) {
    for (const char* body : {R"({"ok":true})", R"({"ok":true,"sessions":{"id":"s1"}})",
                             R"({"ok":true,"sessions":"[]"})"}) {
        fault({.status = 200, .body = body, .times = 1});
        EXPECT_TRUE(claim().claimed) << body;
    }
    // Rows that are not objects or lack a text id are passed over; a row
    // with one is watched until its verdict (a skip leaves it watched).
    fault({.status = 200,
           .body = R"({"ok":true,"sessions":["s0",{"id":5},{"id":"s-skip","hub_token":"t"}]})",
           .times = 1});
    EXPECT_TRUE(claim_live_sessions(state_, &*api_, kRow, "").claimed) << "no relay configured";
    EXPECT_TRUE(receipts().empty());
    const auto reported = skips();
    EXPECT_EQ(std::count_if(reported.begin(), reported.end(),
                            [](const std::string& e) {
                                return e.starts_with("LIVE_RELAY_OR_TOKEN_MISSING|");
                            }),
              1)
        << "the row without a relay";
    const auto due = live_report::watch_due_sessions(clock_->mono() + 3600s);
    EXPECT_EQ(due, std::vector<std::string>{"s-skip"});
}

}  // namespace
}  // namespace plenwarth::cloud::live_relay
