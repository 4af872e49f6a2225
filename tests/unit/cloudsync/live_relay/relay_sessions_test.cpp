// The running relay sessions on a manual clock: the health-check and
// soft-signal schedules, the failure verdicts (push failure, zero evidence),
// relay confirmations, sessions that ended in the cloud, the frame probes of
// camera forks, pending claims after a failed claim and the start watchdog.
// The media-server log is a real file read by the real scanner; the cloud,
// the media server's control API and the live book are stand-ins.
#include "cloudsync/live_relay/relay_sessions.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/debug_quote.hpp"
#include "cloudsync/live_relay/relay_probes.hpp"
#include "config/live_debug.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/live_gateway/relay_push.hpp"
#include "live/live_report.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud::live_relay {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ids = std::vector<std::string>;
namespace lg = live_gateway;

// Both ids are lower-case hyphenated UUIDs. kS goes into the media server's "live/<id>" path names
// and kCam into the "cam/<id>" names of the camera forks.
constexpr const char* kS = "0b5f2c44-1e0a-4d7e-9a51-3c2d8e7f6a10";
constexpr const char* kCam = "5d1c9a7e-0f3b-4c2a-8e6d-7b9a0c1e2f34";

// One failure verdict as the fake fail_session saw it. Tests compare the detail as a whole JSON
// object, so an extra or a missing key breaks them just as a wrong value does.
struct Receipt {
    std::string session;
    std::string end_reason;
    std::string code;
    std::optional<json> detail;
};

// The gateway state, its clock and the live book are shared by the whole process, so the fixture
// resets them on both sides of a test. What the stage under test does outward lands in the vectors
// and maps below, which the tests then read.
class RelaySessions : public ::testing::Test {
protected:
    RelaySessions() {
        lg::reset_gateway_for_tests();
        lg::set_gateway_clock(clock_);
        init_live_debug_params(LiveDebugParams{});
        // Read after the manual clock is installed. Offsets handed to round_at count from this
        // instant.
        t0_ = clock_->mono();
        env_.hub_row = "hub-1";
        // The question is recorded before the error switch is looked at, so a failing call counts
        // as asked too. The answer is the whole of rows_, whatever ids were asked for, which lets
        // a test return rows nobody wanted.
        env_.list_sessions = [this](const Ids& ids) -> Result<std::vector<json>> {
            asked_.push_back(ids);
            if (list_error_) return std::unexpected(std::string("list down"));
            return rows_;
        };
        // Taking the session off the pending watch here matters: without it a failed session would
        // still look unconfirmed to the book and to pending().
        env_.fail_session = [this](const std::string& id, std::string_view reason,
                                   std::string_view code, std::optional<json> detail) {
            receipts_.push_back({id, std::string(reason), std::string(code), std::move(detail)});
            live_report::watch_note_verdicted(id);  // as the receipt does
        };
        // Counts the query before looking it up, so a path without an answer is counted as well. A
        // path that no test set gets a default answer, which plays a media server that did not
        // reply.
        env_.path_get = [this](std::string_view name) {
            ++path_gets_[std::string(name)];
            auto it = paths_.find(std::string(name));
            return it == paths_.end() ? MediaApiAnswer{} : it->second;
        };
        env_.remove_session_path = [this](const std::string& id) { removed_.push_back(id); };
        env_.clear_live_requests = [this](const std::string& id) { cleared_.push_back(id); };
        env_.record = [this](DiagEventInput in) { events_.push_back(std::move(in)); };
        env_.now = [this] { return clock_->mono(); };
        env_.media_log = dir_.path() / "mediamtx.log";
        // The file exists from the start but its one line names no session, so the scanner reads a
        // real log that holds no evidence.
        std::ofstream(env_.media_log) << "2026/12/18 09:00:00 INF MediaMTX ready\n";
        env_.book = live_book_port();
        live_report::reset_for_tests();
    }
    ~RelaySessions() override {
        live_report::reset_for_tests();
        lg::reset_gateway_for_tests();
        // The gateway clock outlives the fixture. Left on the manual clock, later tests in the
        // same process would run on time that nobody advances.
        lg::set_gateway_clock(system_clock());
        init_live_debug_params(LiveDebugParams{});
    }

    // Puts a session into the three places the stage compares: the gateway's tracker, the cloud's
    // list and the book's wait for a relay confirmation. Tests make their special cases by undoing
    // one of them. Rows are appended, so their order is the order of the calls.
    void start_session(const std::string& id, std::string_view status = "active") {
        lg::tracker_note_started(id);
        rows_.push_back({{"id", id}, {"status", status}});
        live_report::watch_note_relay_pending("hub-1", id, *clock_);
    }
    // Ends the wait for a confirmation through the book's verdict call, without leaving a receipt
    // in receipts_.
    void not_pending(const std::string& id) { live_report::watch_note_verdicted(id); }
    bool pending(const std::string& id) const { return live_report::is_relay_pending(id); }
    live_report::LiveHealthSnapshot book() const { return live_report::snapshot(*clock_); }
    std::uint64_t confirmed() const {
        // The rows are copied into a local first, because an iterator into the temporary snapshot
        // would dangle. A hub without a row counts as zero confirmations.
        const auto rows = book().rows;
        auto it = rows.find("hub-1");
        return it == rows.end() ? 0 : it->second.verdicts_active;
    }
    // An id that is not in rows_ changes nothing.
    void set_status(const std::string& id, std::string_view status) {
        for (auto& r : rows_)
            if (r["id"] == id) r["status"] = status;
    }
    // A null body is stored as text that does not parse. That differs from a path never set: the
    // first is a reply that makes no sense, the second no reply.
    void set_path(const std::string& name, std::optional<long> status, json body) {
        paths_[name] = {status, body.is_null() ? std::string("not json") : body.dump()};
    }
    // The temporary stream closes at the end of the statement, so the line is on disk before the
    // next round scans the file.
    void log_line(const std::string& line) {
        std::ofstream(env_.media_log, std::ios::app) << "2026/12/18 09:00:01 " << line << "\n";
    }
    // Moves the clock to t0 + `at` and runs the stage.
    void round_at(std::chrono::seconds at) {
        // Advances by the difference to the current time, so callers give offsets from t0_ and not
        // steps: after a round at 8 s, 18 s moves the clock by 10 s. Offsets must therefore rise
        // within a test.
        clock_->advance(t0_ + at - clock_->mono());
        run_running_sessions(env_);
    }
    std::size_t events_with(std::string_view code) const {
        return std::ranges::count_if(events_, [&](const auto& e) { return e.error_code == code; });
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    // Tests that loop over cases move this forward to the current time, because the clock is not
    // set back between cases.
    MonoTime t0_{};
    test::TempDir dir_;
    SessionStageEnv env_;
    std::vector<json> rows_;
    bool list_error_ = false;
    std::vector<Ids> asked_;
    std::map<std::string, MediaApiAnswer> paths_;
    // Reading a count through operator[] adds a zero entry, so a test that needs the map empty
    // must look before it reads single paths.
    std::map<std::string, int> path_gets_;
    std::vector<Receipt> receipts_;
    std::vector<std::string> removed_, cleared_;
    std::vector<DiagEventInput> events_;
};

// The session's path never gets ready and the log shows nothing: health
// checks at 8 s, every 10 s below 120 s, then every 1800 s; soft signals at
// the first check from 45 s, then 1800 s later; never a verdict.
TEST_F(RelaySessions, HealthAndSoftSignalSchedulesOnTheManualClock) {
    test::LogCapture log;
    const std::string live_path = std::string("live/") + kS;
    start_session(kS);
    not_pending(kS);  // no overdue confirmation in the way
    set_path(live_path, 200, {{"ready", false}});
    // The rows on either side of a due time pin it to the second. After the check at 118 s the
    // short step would make 128 s due, but by then the session is past 120 s and the long step
    // holds: 118 + 1800 = 1918, then 3718. The round at 45 s shows that a soft signal waits for a
    // health check: none is due, so the signal comes with the one at 48 s. The next signal could
    // come from 1848 s and goes out with the check at 1918 s.
    const struct {
        int at;
        bool probed;
        bool soft;
    } steps[] = {
        {5, false, false},    {8, true, false},     {12, false, false}, {17, false, false},
        {18, true, false},    {28, true, false},    {38, true, false},  {45, false, false},
        {48, true, true},     {58, true, false},    {118, true, false}, {127, false, false},
        {128, false, false},  {1917, false, false}, {1918, true, true}, {2000, false, false},
        {3717, false, false}, {3718, true, true},
    };
    // Both expectations are running totals, so a missed probe and a surplus one each show up at
    // the round where they happen.
    int probes = 0;
    std::size_t soft = 0;
    for (const auto& s : steps) {
        round_at(std::chrono::seconds{s.at});
        if (s.probed) ++probes;
        if (s.soft) ++soft;
        EXPECT_EQ(path_gets_[live_path], probes) << "at " << s.at << " s";
        EXPECT_EQ(events_with("LIVE_STREAM_ABSENT"), soft) << "at " << s.at << " s";
    }
    EXPECT_TRUE(receipts_.empty());
    EXPECT_TRUE(lg::tracker_is_active(kS)) << "a soft signal fails nothing";
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_[0].level, "error");
    EXPECT_EQ(events_[0].step, "vision_live");
    // The event writes an absent log class as a dash, while the log line checked below writes None
    // for it. The texts are compared whole, so either spelling is pinned.
    EXPECT_EQ(events_[0].message,
              std::string("Vision 直播会话 ") + kS +
                  " 起流后无流抵达中继：issue=source_absent log_class=- "
                  "path_ready=Some(false)（Hub 本地 mediamtx 证据，日志原文留本机 "
                  "live/mediamtx.log）");
    EXPECT_EQ(log.count(std::string("live: 会话 ") + kS +
                        " 流健康探针异常：issue=source_absent class=None path_ready=Some(false)"),
              soft);
}

// Three sessions run side by side through the same rounds and differ in status, readiness or log
// evidence. Of the three, only c may raise a signal.
TEST_F(RelaySessions, SoftSignalOnlyForActiveAndItsIssueFollowsTheEvidence) {
    const std::string a = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string b = "aaaaaaaa-0000-4000-8000-000000000002";
    const std::string c = "aaaaaaaa-0000-4000-8000-000000000003";
    start_session(a, "starting");
    start_session(b, "active");
    start_session(c, "active");
    for (const auto& id : {a, b, c}) not_pending(id);
    set_path("live/" + a, 200, {{"ready", false}});
    set_path("live/" + b, 200, {{"ready", true}});
    // Without this line b would be ready with no push ever seen, and from 25 s on that is a
    // failure verdict of its own.
    log_line("INF [path live/" + b + "] runOnAvailable command started");  // the push runs
    // c: the media server answers nothing; the log names an error read at 48 s.
    for (int at : {8, 18, 28, 38}) round_at(std::chrono::seconds{at});
    // Written after the round at 38 s, so the check at 48 s is the first to read it, and also the
    // first late enough for a soft signal. With the path's readiness unknown, the log class turns
    // the issue into push_failed.
    log_line("ERR [path live/" + c + "] source error: reading timed out");
    round_at(48s);
    // Five rounds, at 8, 18, 28, 38 and 48 s, give five queries.
    EXPECT_EQ(path_gets_["live/" + a], 5) << "a starting session is probed like an active one";
    ASSERT_EQ(events_with("LIVE_STREAM_ABSENT"), 1u) << "starting: never; ready: no signal";
    // Dereferencing the result is sound because the assertion before it has found exactly one such
    // event.
    const auto& ev = *std::ranges::find_if(
        events_, [](const auto& e) { return e.error_code == "LIVE_STREAM_ABSENT"; });
    EXPECT_NE(ev.message.find(c + " 起流后无流抵达中继：issue=push_failed log_class=push_error "
                                  "path_ready=None"),
              std::string::npos)
        << ev.message;
    // The starting session has not even a time noted for a soft signal, so it was passed over and
    // not merely throttled.
    EXPECT_EQ(lg::soft_signal_last(a), std::nullopt);
}

// Push failures as the media-server log shows them (the hook's push tool
// writes into it) and as a supervised push reports them; each is judged once.
TEST_F(RelaySessions, PushFailureVerdictsMapToTheirCodes) {
    // Each case sets either a log line or an exit class. The class found in the evidence becomes
    // the sub_reason, and that in turn selects the code and the sub_kind.
    const struct {
        // The braces are replaced by the session id before the line is written.
        std::string line;      // a media-server log line about the session
        std::string_view cls;  // or a supervised push's exit class
        std::string sub_reason, code, sub_kind;
    } cases[] = {
        {"ERR [path live/{}] runOnReady: [whip @ 0x5] WHIP: failed to POST offer, 403 Forbidden",
         {},
         "whip_push_failed",
         "LIVE_WHIP_PUBLISH_FAILED",
         "http"},
        {"ERR [path live/{}] runOnReady: [tls @ 0x6] error:0A000086:SSL routines::certificate "
         "verify failed",
         {},
         "tls_verify_failed",
         "LIVE_WHIP_PUBLISH_FAILED",
         "tls"},
        {"ERR [path live/{}] runOnReady: Unknown muxer 'whip'",
         {},
         "muxer_missing",
         "LIVE_RELAY_PUSH_FAILED",
         "other"},
        {"", lg::relay_class::kSpawnFailed, "spawn_failed", "LIVE_WHIP_PUBLISH_FAILED", "other"},
        {"", lg::relay_class::kDtlsHandshakeFailed, "dtls_handshake_failed",
         "LIVE_RELAY_PUSH_FAILED", "other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sub_reason);
        // The session id is the same in each case, so the tracker, the reported marks and the
        // evidence of the last case must go first. paths_ and cleared_ are not emptied, which is
        // why cleared_ is read from its end below.
        lg::reset_gateway_for_tests();
        receipts_.clear();
        events_.clear();
        removed_.clear();
        rows_.clear();
        // Truncates the log, so the last case's line about the same session is gone.
        std::ofstream(env_.media_log, std::ios::trunc) << "";
        t0_ = clock_->mono();
        start_session(kS);
        // A drive and a fork probe are registered so that the takedown has something to remove.
        // The checks after the verdict look at both.
        lg::cache_always_on_drive(kCam, lg::AlwaysOnDrive{.session_id = kS});
        lg::fork_probe_note_started(kS, kCam);
        if (c.cls.empty()) {
            std::string line = c.line;
            // Runs only for cases with a log line. Without the braces find would return npos and
            // replace would throw.
            line.replace(line.find("{}"), 2, kS);
            log_line(line);
            // The path is ready and yet the session fails: evidence of a failed push outweighs
            // readiness.
            set_path(std::string("live/") + kS, 200, {{"ready", true}});
        } else {
            // Registers a push entry whose status object nobody drives. The entry alone makes the
            // session count as one with a supervised push.
            auto shared = std::make_shared<lg::RelayPushShared>();
            lg::with_gateway([&](lg::LiveGatewayState& s) {
                s.relay_pushes[kS] = lg::RelayPushEntry{std::nullopt, shared};
            });
            // Notes the failure as a supervised push does on exit: a class plus one exit. This is
            // where the count of 1 in the expected detail comes from; a failure read from the log
            // leaves it at 0.
            lg::RelayLogScan exit;
            exit.push_class = c.cls;
            exit.exits = 1;
            lg::relay_evidence_note(kS, exit);
        }
        test::LogCapture log;
        // 8 s is the first health check, so a failure is judged at the first chance and needs no
        // second sighting.
        round_at(8s);
        ASSERT_EQ(receipts_.size(), 1u);
        const auto& r = receipts_[0];
        EXPECT_EQ(r.end_reason, "relay_push_failed");
        EXPECT_EQ(r.code, c.code);
        // For the supervised cases path_ready is expected false although paths_ still holds a
        // ready answer from the earlier cases, because such a session's path is not queried.
        const json want = {{"stage", "relay_health_probe"},
                           {"sub_reason", c.sub_reason},
                           {"sub_kind", c.sub_kind},
                           {"session_id", kS},
                           {"runonavailable_exits", c.cls.empty() ? 0 : 1},
                           {"path_ready", c.cls.empty()}};
        EXPECT_EQ(r.detail, want);
        ASSERT_EQ(events_with(c.code), 1u);
        EXPECT_EQ(events_.back().session_id, std::optional<std::string>(kS));
        // Taken down in full.
        EXPECT_FALSE(lg::tracker_is_active(kS));
        EXPECT_EQ(removed_, Ids{kS});
        EXPECT_EQ(cleared_.back(), kS);
        EXPECT_EQ(lg::always_on_drive(kCam), std::nullopt);
        // Asking an hour ahead shows that the fork probe was removed. At the current time an empty
        // list could also mean that it is not due yet.
        EXPECT_TRUE(lg::fork_probe_due(clock_->mono() + 1h).empty());
        EXPECT_EQ(lg::relay_push_status(kS), std::nullopt);
        EXPECT_EQ(log.count(std::string("live: 常开驱动会话 ") + kS +
                            " 转推探针落败，摘除驱动账（相机 " + kCam + "）"),
                  1u);
        EXPECT_EQ(log.count("转推探针落败：sub_reason=" + c.sub_reason + " sub_kind=" + c.sub_kind),
                  1u);
        // A later round finds nothing to judge.
        round_at(18s);
        // The session is no longer tracked, so the evidence still lying in the log leads to no
        // second receipt.
        EXPECT_EQ(receipts_.size(), 1u);
    }
}

TEST_F(RelaySessions, AReportedFailureIsNotJudgedAgainNorConfirmedNorSignalled) {
    start_session(kS);
    // Marks the failure as already reported before the first round. The log line and the ready
    // path that follow would otherwise give grounds for a verdict or a confirmation.
    lg::relay_health_note_reported(kS, lg::relay_class::kWhipPushFailed);
    log_line(std::string("ERR [path live/") + kS + "] WHIP error 500");
    set_path(std::string("live/") + kS, 200, {{"ready", true}});
    // 8 s is the first check, and 48 s lies past both the 25 s grace and the 45 s from which soft
    // signals may go out.
    for (int at : {8, 48}) round_at(std::chrono::seconds{at});
    EXPECT_TRUE(receipts_.empty());
    EXPECT_TRUE(pending(kS)) << "no confirmation";
    EXPECT_EQ(events_with("LIVE_STREAM_ABSENT"), 0u);
}

// The session and the failure note both date from t0_, so at the only round they are 601 s old,
// one second past the limit of 600 s.
TEST_F(RelaySessions, PushFailureOlderThanTenMinutesNoLongerJudged) {
    start_session(kS);
    lg::RelayLogScan exit;
    exit.push_class = lg::relay_class::kWhipPushFailed;
    exit.exits = 1;
    lg::relay_evidence_note(kS, exit);
    // The push entry makes this a session with a supervised push, as in the exit-class cases
    // above.
    auto shared = std::make_shared<lg::RelayPushShared>();
    lg::with_gateway([&](lg::LiveGatewayState& s) {
        s.relay_pushes[kS] = lg::RelayPushEntry{std::nullopt, shared};
    });
    // First check only at 601 s (no rounds before).
    round_at(601s);
    EXPECT_TRUE(receipts_.empty());
}

// Zero evidence: path ready, the push never seen. Before the grace the
// session is confirmed instead; after it, it fails once.
TEST_F(RelaySessions, ZeroEvidenceAfterTheGraceElseConfirmation) {
    test::LogCapture log;
    const std::string early = "aaaaaaaa-0000-4000-8000-00000000000e";
    start_session(kS);
    set_path(std::string("live/") + kS, 200, {{"ready", true}});
    // The check due at 8 s runs at this first round, so the next one falls at 30 s, the first
    // check after the 25 s grace.
    round_at(20s);
    EXPECT_TRUE(receipts_.empty()) << "20 s: within the grace";
    EXPECT_FALSE(pending(kS)) << "confirmed instead";
    // A confirmation is no final verdict: the same session fails one check later, once the grace
    // has run out.
    EXPECT_EQ(confirmed(), 1u);
    EXPECT_EQ(log.count(std::string("live: 会话 ") + kS +
                        " 中继确认成立（path ready＋转推探针零失败证据），计 verdicts_active"),
              1u);
    round_at(30s);
    ASSERT_EQ(receipts_.size(), 1u);
    EXPECT_EQ(receipts_[0].end_reason, "no_push_evidence");
    EXPECT_EQ(receipts_[0].code, "LIVE_RELAY_PUSH_FAILED");
    // sub_reason repeats the end reason here, and zero exits with a ready path is the whole
    // finding: the media server has the stream but nothing shows a push.
    EXPECT_EQ(receipts_[0].detail, (json{{"stage", "relay_health_probe"},
                                         {"sub_reason", "no_push_evidence"},
                                         {"sub_kind", "no_evidence"},
                                         {"session_id", kS},
                                         {"runonavailable_exits", 0},
                                         {"path_ready", true}}));
    EXPECT_EQ(log.count(std::string("live: 会话 ") + kS +
                        " 转推零证据裁决：path_ready=true 而转推步零证据满 25s"),
              1u);
    EXPECT_EQ(removed_, Ids{kS});
    EXPECT_FALSE(lg::tracker_is_active(kS));

    // A push the log shows started is evidence: no verdict.
    start_session(early);
    // This session starts when the clock stands at 30 s, so the rounds below meet it at the ages
    // 8, 18, 28 and 38 s. The last two lie past its grace, where a missing push would fail it.
    log_line("INF [path live/" + early + "] runOnAvailable command started");
    set_path("live/" + early, 200, {{"ready", true}});
    for (int at : {38, 48, 58, 68}) round_at(std::chrono::seconds{at});
    EXPECT_EQ(receipts_.size(), 1u);
    EXPECT_TRUE(lg::tracker_is_active(early));
    // Shows why the session was spared: the scanner turned the log line into a noted start.
    EXPECT_TRUE(lg::relay_step_ledger(early).push_started);
}

// The handshake can be learned in two ways. For a push run by the media server's hook it takes a
// started push and a reader on the path; for a supervised push the supervisor's running flag is
// enough.
TEST_F(RelaySessions, HandshakeNotedFromReadersOrARunningSupervisor) {
    const std::string sup = "aaaaaaaa-0000-4000-8000-00000000005a";
    start_session(kS);
    log_line(std::string("INF [path live/") + kS + "] runOnReady command started");
    // A reader is listed from the first round on, so what is lacking at 8 s is only the start of
    // the push.
    set_path(std::string("live/") + kS, 200,
             {{"ready", true}, {"readers", json::array({{{"type", "rtspSession"}}})}});
    start_session(sup);
    auto shared = std::make_shared<lg::RelayPushShared>();
    // Sets the flag a supervisor sets once its tool runs. No process is started here.
    shared->update([](lg::RelayPushStatus& s) { s.running = true; });
    lg::with_gateway([&](lg::LiveGatewayState& s) {
        s.relay_pushes[sup] = lg::RelayPushEntry{std::nullopt, shared};
    });
    lg::relay_step_note_started(sup);
    round_at(8s);
    EXPECT_FALSE(lg::relay_step_ledger(kS).push_started) << "the ready hook is not runOnAvailable";
    // The scanner picks up lines added between rounds, so the next check sees the start together
    // with the reader.
    log_line(std::string("INF [path live/") + kS + "] runOnAvailable command started");
    round_at(18s);
    EXPECT_TRUE(lg::relay_step_ledger(kS).push_handshake);
    // This session's readiness comes from the running flag, since its path is never asked for.
    EXPECT_TRUE(lg::relay_step_ledger(sup).push_handshake);
    EXPECT_EQ(path_gets_["live/" + sup], 0) << "a supervised push needs no path query";
    EXPECT_EQ(confirmed(), 2u) << "both ready: confirmed";
    EXPECT_TRUE(receipts_.empty());
}

TEST_F(RelaySessions, OverdueRelayConfirmationWithoutEvidence) {
    test::LogCapture log;
    start_session(kS);  // the media server never answers: readiness unknown
    // 119 s is one second short of the limit. The round there also runs a health check, so none is
    // due at 120 s, and the confirmation at that point depends on the age of the wait and not on a
    // new probe.
    for (int at : {8, 18, 119}) round_at(std::chrono::seconds{at});
    EXPECT_EQ(confirmed(), 0u);
    round_at(120s);
    EXPECT_EQ(confirmed(), 1u);
    EXPECT_EQ(log.count(std::string("live: 会话 ") + kS +
                        " 中继待确认账龄到期、无转推证据——无证据兜底确认"),
              1u);
    EXPECT_TRUE(receipts_.empty());
    // The confirmation settles the book only; the session goes on being tracked.
    EXPECT_TRUE(lg::tracker_is_active(kS));
}

TEST_F(RelaySessions, EndedSessionsTakenDownWithoutReceiptAndAFailedListJudgesNothing) {
    test::LogCapture log;
    const std::string gone = "aaaaaaaa-0000-4000-8000-0000000000e1";
    const std::string ended = "aaaaaaaa-0000-4000-8000-0000000000e2";
    start_session(kS, "starting");
    start_session(gone);
    start_session(ended);
    lg::cache_always_on_drive(kCam, lg::AlwaysOnDrive{.session_id = ended});
    // Index 1 is the row of gone, the second session started. It now stands for a session the
    // cloud no longer lists, while ended is listed with a final status. Both must lead to the same
    // takedown.
    rows_.erase(rows_.begin() + 1);
    set_status(ended, "ended");
    rows_.push_back({{"id", 5}, {"status", "active"}});  // junk rows are skipped

    // The failed round comes first, while two sessions are already over in the cloud. It must not
    // read the missing answer as an empty list, or it would take all three down.
    list_error_ = true;
    round_at(8s);
    EXPECT_EQ(lg::tracker_active_ids().size(), 3u) << "no list: nothing judged";
    EXPECT_TRUE(path_gets_.empty());

    list_error_ = false;
    // One second later the list works and the takedown happens at once; it does not wait for a
    // health check.
    round_at(9s);
    EXPECT_EQ(lg::tracker_active_ids(), Ids{kS});
    // The cloud is asked about the three tracked ids, including the one it has no row for. Its
    // absence from the answer is what ends it.
    EXPECT_EQ(asked_.back().size(), 3u);
    // Compared as a set, because the order of the takedowns is no part of the rule.
    std::set<std::string> removed(removed_.begin(), removed_.end());
    EXPECT_EQ(removed, (std::set<std::string>{gone, ended}));
    EXPECT_EQ(cleared_.size(), 2u);
    // The cloud already knows that these sessions are over, so no verdict is written back and no
    // event recorded.
    EXPECT_TRUE(receipts_.empty());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(lg::always_on_drive(kCam), std::nullopt);
    EXPECT_EQ(log.count("live: 常开驱动会话 " + ended + " 已终态，摘除驱动账（相机 " + kCam + "）"),
              1u);
}

// Sessions that end or fail before they were confirmed leave the verdict
// watch uncounted; only a tracked one is ever confirmed.
TEST_F(RelaySessions, EndedAndFailedSessionsLeaveTheVerdictWatchUncounted) {
    const std::string ended = "aaaaaaaa-0000-4000-8000-0000000000e3";
    const std::string failed = "aaaaaaaa-0000-4000-8000-0000000000e4";
    start_session(kS);
    start_session(ended);
    // A start that failed: watched for evidence, then no longer tracked.
    start_session(failed);
    // Leaves the session in the cloud list as active and in the book as pending, with only the
    // tracker entry gone.
    lg::tracker_note_stopped(failed);
    set_status(ended, "ended");
    // Called at t0_ without moving the clock: no health check is due, so what changes here comes
    // from comparing with the cloud. The result says whether that comparison took place.
    EXPECT_TRUE(run_running_sessions(env_)) << "reconciled";
    EXPECT_FALSE(pending(ended)) << "the cloud ended it";
    // At 120 s the waits of kS and failed are both overdue. The tracked one is counted as
    // confirmed, the other just dropped.
    round_at(120s);
    EXPECT_FALSE(pending(failed));
    EXPECT_EQ(confirmed(), 1u) << "the tracked session alone";
    EXPECT_FALSE(pending(kS));

    // With nothing tracked the stage still lets an old wait go.
    const std::string later = "aaaaaaaa-0000-4000-8000-0000000000e5";
    // This wait begins at 120 s on the clock, so it is overdue at exactly 240 s.
    live_report::watch_note_relay_pending("hub-1", later, *clock_);
    lg::tracker_note_stopped(kS);
    round_at(240s);
    EXPECT_FALSE(pending(later));
    EXPECT_EQ(confirmed(), 1u);
    list_error_ = true;
    // With a session tracked again the stage has an id to ask about, so the failing list comes
    // into play.
    lg::tracker_note_started(kS);
    EXPECT_FALSE(run_running_sessions(env_)) << "the list failed: not reconciled";
}

// ---- frame probes of camera forks ------------------------------------------

TEST_F(RelaySessions, ForkFrameProbeOutcomes) {
    const std::string fork = std::string("cam/") + kCam;
    // The path answer is sorted into three results: frames seen ends the probe quietly, a definite
    // lack of frames fails the session, and an answer that proves nothing keeps the probe. A count
    // that is missing or not an integer is a lack of frames, even 12.5, and a "ready" that is no
    // boolean reads as false.
    const struct {
        std::string name;
        std::optional<long> status;
        json body;
        std::optional<std::string> sub_reason;  // none: no verdict
        bool stays;                             // the probe is tried again
        // Null where the path does not exist, since there is no readiness to report.
        json path_ready;
    } cases[] = {
        {"bytes", 200, {{"ready", true}, {"bytesReceived", 48213}}, std::nullopt, false, nullptr},
        {"404", 404, {{"error", "path not found"}}, "fork_path_missing", false, nullptr},
        {"zero bytes", 200, {{"ready", true}, {"bytesReceived", 0}}, "fork_no_frames", false, true},
        {"no count", 200, {{"ready", "yes"}}, "fork_no_frames", false, false},
        {"float count", 200, {{"bytesReceived", 12.5}}, "fork_no_frames", false, false},
        {"500", 500, {{"error", "boom"}}, std::nullopt, true, nullptr},
        {"no answer", std::nullopt, nullptr, std::nullopt, true, nullptr},
        {"not json", 200, nullptr, std::nullopt, true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lg::reset_gateway_for_tests();
        receipts_.clear();
        events_.clear();
        paths_.clear();
        path_gets_.clear();
        rows_.clear();
        t0_ = clock_->mono();
        start_session(kS);
        not_pending(kS);
        lg::fork_probe_note_started(kS, kCam);
        // The "no answer" case has neither status nor body and so sets no path at all, while "not
        // json" has a status and stores unreadable text.
        if (c.status || !c.body.is_null()) set_path(fork, c.status, c.body);
        test::LogCapture log;
        // The probes are called directly with a time of their own. The clock stands still, and no
        // health check can mix into the counts.
        run_fork_probes(env_, rows_, t0_ + 24s);
        EXPECT_EQ(path_gets_[fork], 0) << "not due before 25 s";
        path_gets_.clear();
        run_fork_probes(env_, rows_, t0_ + 25s);
        EXPECT_EQ(path_gets_[fork], 1);
        // Asked for the very same instant, so a kept probe is due again at once, with no new
        // waiting time.
        EXPECT_EQ(!lg::fork_probe_due(t0_ + 25s).empty(), c.stays);
        if (!c.sub_reason) {
            EXPECT_TRUE(receipts_.empty());
            EXPECT_TRUE(lg::tracker_is_active(kS));
            // The two endings without a verdict differ in the log: a kept probe reports an unknown
            // byte count, a settled one the 48213 bytes and 25000 ms, the 25 s from the noted
            // start to the probe.
            if (c.stays)
                EXPECT_EQ(log.count(std::string("live: 会话 ") + kS + " 真帧探针无证据顺延（相机 " +
                                    kCam + " cam path bytesReceived=unknown），下轮再查"),
                          1u);
            else
                EXPECT_EQ(
                    log.count(std::string("live: 会话 ") + kS + " 真帧探针销账（相机 " + kCam +
                              " cam path bytesReceived=48213 "
                              "fork_online_after_claim_ms=25000），fork 已产帧、会话继续"),
                    1u);
            continue;
        }
        ASSERT_EQ(receipts_.size(), 1u);
        EXPECT_EQ(receipts_[0].end_reason, "start_failed");
        EXPECT_EQ(receipts_[0].code, "LIVE_SOURCE_NO_FORK");
        // bytes_received is 0 for the missing path and for counts that could not be used as well,
        // not only for a reported zero.
        EXPECT_EQ(receipts_[0].detail, (json{{"stage", "fork_frame_probe"},
                                             {"sub_reason", *c.sub_reason},
                                             {"session_id", kS},
                                             {"camera_id", kCam},
                                             {"bytes_received", 0},
                                             {"path_ready", c.path_ready}}));
        EXPECT_EQ(events_with("LIVE_SOURCE_NO_FORK"), 1u);
        EXPECT_FALSE(lg::tracker_is_active(kS));
        // removed_ is not emptied between cases, hence the look at its last entry.
        EXPECT_EQ(removed_.back(), kS);
    }
}

TEST_F(RelaySessions, ForkProbeOfASessionNotYetActiveIsDroppedWithoutVerdict) {
    start_session(kS, "starting");
    lg::fork_probe_note_started(kS, kCam);
    // The empty braces make a null body, so the reply is a 404 with unreadable text. For an active
    // session a 404 would mean fork_path_missing.
    set_path(std::string("cam/") + kCam, 404, {});
    // Runs the whole stage, so the session's status comes from the fetched list and not from an
    // argument.
    round_at(25s);
    // The probe is gone, not put off: it does not come back once the session turns active.
    EXPECT_TRUE(lg::fork_probe_due(clock_->mono()).empty());
    EXPECT_EQ(path_gets_[std::string("cam/") + kCam], 0);
    EXPECT_TRUE(receipts_.empty());
}

// ---- pending claims and the start watchdog ------------------------------------

TEST_F(RelaySessions, PendingClaimsAfterAFailedClaim) {
    test::LogCapture log;
    const std::string p10 = "p10", p30 = "p30", p700 = "p700";
    // The advances add up to the ages at the judgement: 670 + 20 + 10 = 700 s for p700, 20 + 10 =
    // 30 s for p30 and 10 s for p10.
    live_report::watch_note_pending_claim("hub-1", p700, *clock_);
    clock_->advance(670s);
    live_report::watch_note_pending_claim("hub-1", p30, *clock_);
    clock_->advance(20s);
    live_report::watch_note_pending_claim("hub-1", p10, *clock_);
    clock_->advance(10s);
    const auto now = clock_->mono();
    // The claim at exactly 30 s is closed, so the grace ends on that second and not after it.
    judge_pending_claims(env_, "claim_proof_invalid", 3, "LIVE_CLAIM_FETCH_FAILED", now);
    ASSERT_EQ(receipts_.size(), 1u);
    EXPECT_EQ(receipts_[0].session, p30);
    EXPECT_EQ(receipts_[0].end_reason, "claim_fetch_failed");
    EXPECT_EQ(receipts_[0].code, "LIVE_CLAIM_FETCH_FAILED");
    EXPECT_EQ(receipts_[0].detail, (json{{"stage", "claim"},
                                         {"sub_reason", "claim_proof_invalid"},
                                         {"claim_fetch_fail_streak", 3},
                                         {"hub_row_id", "hub-1"}}));
    const auto left = book().pending_claims;
    ASSERT_EQ(left.size(), 1u) << "30 s: closed; 700 s: dropped; 10 s: waits";
    EXPECT_EQ(left[0].session_id, p10);
    EXPECT_EQ(log.count("live: 会话 p30 信号待领过宽限仍领取失败（sub_reason=claim_proof_invalid "
                        "连败 3 轮），尝试落 failed＋LIVE_CLAIM_FETCH_FAILED"),
              1u);
    // The claim that got too old is let go silently, with neither a receipt nor a log line.
    EXPECT_EQ(log.count("p700"), 0u);
    EXPECT_TRUE(removed_.empty() && cleared_.empty()) << "nothing was started";
}

TEST_F(RelaySessions, StartWatchdogFailsStartingSessionsOnly) {
    test::LogCapture log;
    const std::string starting = "w-starting", active = "w-active", missing = "w-missing",
                      young = "w-young";
    // Claimed at the same instant, so the three fall due together; young follows 119 s later.
    // missing gets no row in the cloud's answer.
    for (const auto& id : {starting, active, missing}) {
        live_report::watch_note_claimed("hub-1", id, *clock_);
        lg::tracker_note_started(id);
    }
    lg::cache_always_on_drive(kCam, lg::AlwaysOnDrive{.session_id = starting});
    rows_ = {{{"id", starting}, {"status", "starting"}},
             {{"id", active}, {"status", "active"}},
             {{"id", young}, {"status", "starting"}},
             {{"id", 9}, {"status", "starting"}}};
    clock_->advance(119s);
    live_report::watch_note_claimed("hub-1", young, *clock_);
    // At 119 s nobody has waited the full 120 s, and the cloud is spared a call.
    run_start_watchdog(env_);
    EXPECT_TRUE(asked_.empty()) << "nobody due: no list call";

    // Now the first three are at exactly 120 s and due, while young has waited one second.
    clock_->advance(1s);
    list_error_ = true;
    run_start_watchdog(env_);
    EXPECT_TRUE(receipts_.empty());
    // A session dropped on a failed list could never be failed later, so the watch must keep all
    // four until an answer arrives.
    EXPECT_EQ(book().watch.size(), 4u) << "a failed list keeps them watched";
    EXPECT_EQ(log.count("live: 看门狗对账查询失败（下轮再试）: list down"), 1u);

    list_error_ = false;
    run_start_watchdog(env_);
    std::set<std::string> asked(asked_.back().begin(), asked_.back().end());
    // Only due sessions are asked about. The answer holds young's row with status starting all the
    // same, and that must not fail it.
    EXPECT_EQ(asked, (std::set<std::string>{starting, active, missing}));
    ASSERT_EQ(receipts_.size(), 1u);
    EXPECT_EQ(receipts_[0].session, starting);
    EXPECT_EQ(receipts_[0].end_reason, "start_failed");
    EXPECT_EQ(receipts_[0].code, "LIVE_START_TIMEOUT");
    // waited_secs is the time since the claim, here 119 + 1 seconds.
    EXPECT_EQ(receipts_[0].detail, (json{{"watchdog", "hub_local"}, {"waited_secs", 120}}));
    const auto after = book();
    EXPECT_EQ(after.rows.at("hub-1").watchdog_timeouts, 1u);
    // Finding the session active ends the watch but counts as no confirmation; that is left to the
    // running-session stage.
    EXPECT_EQ(after.rows.at("hub-1").verdicts_active, 0u);
    ASSERT_EQ(after.watch.size(), 1u) << "active and missing leave the watch without receipt";
    EXPECT_TRUE(after.watch.contains(young));
    EXPECT_FALSE(lg::tracker_is_active(starting));
    // Only the failed session has its live requests cleared; active stays tracked and is not
    // touched.
    EXPECT_EQ(cleared_, Ids{starting});
    EXPECT_TRUE(lg::tracker_is_active(active));
    // The watchdog removes no path, evicts no drive and records no event.
    EXPECT_TRUE(removed_.empty());
    EXPECT_TRUE(lg::always_on_drive(kCam).has_value());
    EXPECT_TRUE(events_.empty());
    EXPECT_EQ(
        log.count("live: 会话 w-starting 领取后超 120s 未落回执，看门狗自裁（LIVE_START_TIMEOUT）"),
        1u);
}

// Checks the pure mapping without a fixture, since no gateway state is involved. sub_kind is finer
// than the code: whip_push_failed and tls_verify_failed share a code but tell http from tls, while
// most of the other reasons fall under "other".
TEST(RelayVerdictTexts, PushFailureCodeTableAndShownValues) {
    const struct {
        std::string_view sub_reason, code, kind;
    } table[] = {
        {"no_push_evidence", "LIVE_RELAY_PUSH_FAILED", "no_evidence"},
        {"whip_push_failed", "LIVE_WHIP_PUBLISH_FAILED", "http"},
        {"tls_verify_failed", "LIVE_WHIP_PUBLISH_FAILED", "tls"},
        {"hook_exec_failed", "LIVE_WHIP_PUBLISH_FAILED", "other"},
        {"push_connect_failed", "LIVE_WHIP_PUBLISH_FAILED", "other"},
        {"run_on_ready_failed", "LIVE_WHIP_PUBLISH_FAILED", "other"},
        {"spawn_failed", "LIVE_WHIP_PUBLISH_FAILED", "other"},
        {"muxer_missing", "LIVE_RELAY_PUSH_FAILED", "other"},
        {"dtls_handshake_failed", "LIVE_RELAY_PUSH_FAILED", "other"},
        {"push_error", "LIVE_RELAY_PUSH_FAILED", "other"},
    };
    for (const auto& t : table) {
        const auto c = push_failure_codes(t.sub_reason);
        EXPECT_EQ(c.fail_code, t.code) << t.sub_reason;
        EXPECT_EQ(c.sub_kind, t.kind) << t.sub_reason;
    }
    // The same spelling stands in the soft-signal texts, such as path_ready=Some(false), so a
    // change here alters those messages too.
    EXPECT_EQ(some_or_none(std::optional<bool>(true)), "Some(true)");
    EXPECT_EQ(some_or_none(std::optional<bool>(false)), "Some(false)");
    EXPECT_EQ(some_or_none(std::optional<bool>()), "None");
}

}  // namespace
}  // namespace plenwarth::cloud::live_relay
