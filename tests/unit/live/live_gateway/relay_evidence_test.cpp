// Push evidence: line classification, the log scan, the step ledger and the
// verdicts drawn from the evidence.
#include "live/live_gateway/relay_evidence.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "live/live_gateway/gateway_state.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::live_gateway {
namespace {

using namespace std::chrono_literals;
using Class = std::optional<std::string_view>;
namespace rc = relay_class;

// Runs each test on empty gateway state and a clock that moves when told to. State and clock are
// process-wide, so the destructor resets both for the tests that follow.
class RelayEvidence : public ::testing::Test {
protected:
    RelayEvidence() {
        reset_gateway_for_tests();
        // clock_ is already built here, because default member initializers run before the
        // constructor body.
        set_gateway_clock(clock_);
    }
    ~RelayEvidence() override {
        reset_gateway_for_tests();
        set_gateway_clock(system_clock());
    }
    // The gateway reads the same clock, so a time it stamped equals now() until the test advances
    // the clock.
    MonoTime now() const { return clock_->mono(); }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST(RelayClassify, RulesInOrder) {
    // The first matching rule wins, so the order matters: "fork/exec x: error dtls" is a hook
    // failure and not a DTLS one, and a whip line about a certificate is a TLS failure and not a
    // push one. The generic push error comes last. A whip line without a failure word has no
    // class. Case is ignored, and bytes that are not UTF-8 do not stop the match.
    const struct {
        std::string_view line;
        Class want;
    } cases[] = {
        {"[whip @ 0x1] Unknown Muxer 'whip'", rc::kMuxerMissing},
        {"Unable to find a suitable output format for 'https://r'", rc::kMuxerMissing},
        {"no such muxer", rc::kMuxerMissing},
        {"fork/exec /usr/bin/ffmpeg: permission denied", rc::kHookExecFailed},
        {"fork/exec x: error dtls", rc::kHookExecFailed},
        {"[whip @ https://r/live/x/whip] sending offer", std::nullopt},
        {"[whip @ https://r/live/x/whip] ERROR sending offer", rc::kWhipPushFailed},
        {"[whip] DTLS handshake error", rc::kDtlsHandshakeFailed},
        {"whip failed: certificate verify failed", rc::kTlsVerifyFailed},
        {"error:0A000086:SSL routines::certificate verify failed", rc::kTlsVerifyFailed},
        {"SSL routines unknown", rc::kTlsVerifyFailed},
        {"runOnReady command exited with code 1", rc::kRunOnReadyFailed},
        {"run_on_ready timed out", rc::kRunOnReadyFailed},
        {"Could not write header (incorrect codec parameters ?)", rc::kPushConnectFailed},
        {"tcp: Connection refused error", rc::kPushConnectFailed},
        {"connection timed out", rc::kPushConnectFailed},
        {"something unknown happened", rc::kPushError},
        {"exit status 3", rc::kPushError},
        {"", std::nullopt},
        {"frame=  30 fps= 30 q=-1.0 size=N/A", std::nullopt},
        {"\xff\xfe ERROR \xc3", rc::kPushError},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_stream_error_line(c.line), c.want) << c.line;
}

TEST(RelayScan, ABuiltLogWindow) {
    const std::string s = "0f0e0d0c-0b0a-4909-8807-060504030201";
    const std::string other = "11111111-0b0a-4909-8807-060504030201";
    // Eight lines, of which the second, third and last name this session's path exactly. The fifth
    // has the right id under LIVE in capitals, the sixth names no session and the seventh belongs
    // to another one.
    const std::string log = "2024/01/01 INF [path live/" + other +
                            "] runOnAvailable command started\n"
                            "2024/01/01 INF [path live/" +
                            s +
                            "] runOnAvailable command started\r\n"
                            "2024/01/01 INF [path live/" +
                            s +
                            "] runOnAvailable command exited (exit status 1)\n"
                            "[whip @ https://r/live/" +
                            s +
                            "/whip] Connection refused\n"
                            "[path LIVE/" +
                            s +
                            "] runOnAvailable command exited (exit status 1)\n"
                            "dtls timeout while waiting\n"
                            "[path live/" +
                            other +
                            "] unknown muxer\n"
                            "[path live/" +
                            s + "] runOnAvailable command exited (exit status 1)";  // no "\n"
    auto scan = scan_relay_log_text(log, s, 777);
    // The offset passed in comes back unchanged; the text scan does not work out a position of its
    // own.
    EXPECT_EQ(scan.log_offset, 777u);
    EXPECT_TRUE(scan.push_started);
    EXPECT_EQ(scan.exits, 2u) << "the needle's case is exact; the last line counts";
    // The third line, an exit with status 1, comes before the refused whip connection, so the
    // generic class is kept although a more specific one follows.
    EXPECT_EQ(scan.push_class, rc::kPushError) << "the first classified line of the session";
    EXPECT_TRUE(scan.dtls_handshake_failed) << "flags come from any line";
    EXPECT_TRUE(scan.muxer_missing);
    EXPECT_FALSE(scan.tls_verify_failed);

    // This id occurs nowhere in the log, so it has no exits and no class. The flags are still set,
    // which is why a flag alone does not prove that this session failed.
    auto quiet = scan_relay_log_text(log, "22222222-0b0a-4909-8807-060504030201", 1);
    EXPECT_EQ(quiet.exits, 0u);
    EXPECT_FALSE(quiet.push_class);
    EXPECT_TRUE(quiet.muxer_missing) << "a session-less failure shows in every session's window";
}

TEST(RelayScan, ReadsFromTheCursorOfARealFile) {
    test::TempDir dir;
    const auto path = dir.path() / "mediamtx.log";
    {
        std::ofstream f(path, std::ios::binary);
        f << "[path live/abc] runOnAvailable command started\n";
    }
    // The returned offset is the length of the file, and the caller passes it to the next scan.
    // The line appended below is then the whole window, so the start is not seen twice.
    auto first = scan_relay_log_at(path, "abc", 0);
    EXPECT_TRUE(first.push_started);
    {
        std::ofstream f(path, std::ios::binary | std::ios::app);
        f << "[path live/abc] runOnAvailable command exited (exit status 1)\n";
    }
    auto second = scan_relay_log_at(path, "abc", first.log_offset);
    EXPECT_FALSE(second.push_started) << "the cursor skips what was scanned";
    EXPECT_EQ(second.exits, 1u);
    // A cursor beyond the end yields nothing but moves back to the current end of the file, so the
    // following scan picks up new lines again.
    auto cut = scan_relay_log_at(path, "abc", second.log_offset + 100);
    EXPECT_EQ(cut, RelayLogScan{.log_offset = second.log_offset}) << "a cut file: empty window";
    EXPECT_EQ(scan_relay_log_at(dir.path() / "none.log", "abc", 5), RelayLogScan{});
}

TEST(RelayIssue, RulesInOrder) {
    const MonoTime t{};
    // Builds one piece of evidence; the letters m, t and d set the muxer, TLS and DTLS flags.
    // updated_at is filled in each time, because evidence without it gives no verdict whatever
    // else it holds.
    auto ev = [&](Class cls, std::uint32_t exits, std::string_view flags = "") {
        RelayEvidenceAcc e;
        e.updated_at = t;
        e.first_class = cls;
        e.exits = exits;
        e.muxer_missing = flags.find('m') != flags.npos;
        e.tls_verify_failed = flags.find('t') != flags.npos;
        e.dtls_handshake_failed = flags.find('d') != flags.npos;
        return e;
    };
    // A hook or spawn failure wins over all flags. Then come muxer, TLS and DTLS, where the
    // session's own class is enough but a flag needs at least one exit, since flags can stem from
    // other sessions' lines. A generic class, or none, takes two exits to become a run-on-ready
    // failure; a single exit gives no verdict.
    const struct {
        RelayEvidenceAcc e;
        Class want;
    } cases[] = {
        {ev(rc::kHookExecFailed, 0, "mtd"), rc::kHookExecFailed},
        {ev(rc::kSpawnFailed, 1), rc::kSpawnFailed},
        {ev(rc::kMuxerMissing, 0), rc::kMuxerMissing},
        {ev(std::nullopt, 0, "m"), std::nullopt},
        {ev(std::nullopt, 1, "m"), rc::kMuxerMissing},
        {ev(rc::kTlsVerifyFailed, 0), rc::kTlsVerifyFailed},
        {ev(std::nullopt, 1, "td"), rc::kTlsVerifyFailed},
        {ev(std::nullopt, 1, "d"), rc::kDtlsHandshakeFailed},
        {ev(std::nullopt, 0, "d"), std::nullopt},
        {ev(rc::kDtlsHandshakeFailed, 0), rc::kDtlsHandshakeFailed},
        {ev(rc::kWhipPushFailed, 0), rc::kWhipPushFailed},
        {ev(rc::kPushConnectFailed, 5), rc::kPushConnectFailed},
        {ev(rc::kPushError, 1), std::nullopt},
        {ev(rc::kPushError, 2), rc::kRunOnReadyFailed},
        {ev(rc::kRunOnReadyFailed, 1), std::nullopt},
        {ev(std::nullopt, 2), rc::kRunOnReadyFailed},
        {ev(std::nullopt, 1), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_push_issue(c.e, t), c.want)
            << (c.e.first_class ? *c.e.first_class : "-") << " exits " << c.e.exits;

    // Evidence ages: a verdict holds up to and including 600 s after the last update and is gone
    // one millisecond later.
    const auto e = ev(std::nullopt, 2);
    EXPECT_EQ(relay_push_issue(e, t + 600s), rc::kRunOnReadyFailed) << "600 s still counts";
    EXPECT_EQ(relay_push_issue(e, t + 600s + 1ms), std::nullopt);
    // Nine exits would be plenty, but without an update time there is no age to judge, so there is
    // no verdict.
    EXPECT_EQ(relay_push_issue(RelayEvidenceAcc{.exits = 9}, t), std::nullopt) << "never updated";
}

TEST(RelayIssue, NoPushEvidenceAfterTheGrace) {
    const MonoTime since{};
    const RelayEvidenceAcc empty;
    // The grace is 25 s with the limit included: nothing is reported at 24 s, and the lack of
    // evidence counts from 25 s on.
    EXPECT_FALSE(relay_no_push_evidence(empty, true, since, since + 24s));
    EXPECT_TRUE(relay_no_push_evidence(empty, true, since, since + 25s));
    EXPECT_FALSE(relay_no_push_evidence(empty, std::nullopt, since, since + 25s))
        << "only a definite ready counts";
    EXPECT_FALSE(relay_no_push_evidence(empty, false, since, since + 25s));
    // Without a start time the grace cannot be measured, so nothing is reported.
    EXPECT_FALSE(relay_no_push_evidence(empty, true, std::nullopt, since + 25s));
    // A push seen to start is evidence, and so is any update time, even when no class or exit is
    // recorded with it.
    EXPECT_FALSE(
        relay_no_push_evidence(RelayEvidenceAcc{.push_started = true}, true, since, since + 25s));
    EXPECT_FALSE(
        relay_no_push_evidence(RelayEvidenceAcc{.updated_at = since}, true, since, since + 25s));
}

TEST_F(RelayEvidence, NotesAccumulateAndOnlySubstantiveOnesUpdate) {
    // A start is remembered but leaves updated_at empty, so it cannot keep an old failure fresh.
    auto e = relay_evidence_note("s", RelayLogScan{.push_started = true});
    EXPECT_TRUE(e.push_started);
    EXPECT_FALSE(e.updated_at) << "started alone is no update";
    // Moves off the starting time, so the next check shows that the stamp is taken when the note
    // is made.
    clock_->advance(2s);
    e = relay_evidence_note("s", RelayLogScan{.push_class = rc::kPushError, .exits = 1});
    EXPECT_EQ(e.updated_at, now());
    // Notes merge: exits add up, 1 + 2 = 3, and flags stay set once seen, as does the start, which
    // this scan does not repeat. The class of the first note is kept.
    e = relay_evidence_note(
        "s",
        RelayLogScan{.push_class = rc::kWhipPushFailed, .exits = 2, .tls_verify_failed = true});
    EXPECT_EQ(e.first_class, rc::kPushError) << "the first class stays";
    EXPECT_EQ(e.exits, 3u);
    EXPECT_TRUE(e.tls_verify_failed);
    EXPECT_TRUE(e.push_started);
}

TEST_F(RelayEvidence, LedgerStepsAreSetOnceAndLoggedOnce) {
    test::LogCapture log;
    EXPECT_EQ(relay_step_ledger("s"), RelayStepLedger{});
    // Looks into the shared state itself, because the ledger returned above would be empty whether
    // or not the lookup had inserted an entry.
    EXPECT_TRUE(with_gateway([](LiveGatewayState& st) { return st.relay_steps.empty(); }))
        << "reading creates nothing";
    relay_step_note_armed("s");
    const auto armed = now();
    // The clock moves so that the second call would leave a different time. The first one must
    // stand, and the second call must not log either.
    clock_->advance(1s);
    relay_step_note_armed("s");
    EXPECT_EQ(relay_step_ledger("s").push_armed, armed);
    EXPECT_EQ(
        log.count("live: relay_step session=s step=push_armed（path 已配置 runOnReady 转推）"), 1u);

    // Each scan with exits logs the new running total, 3 and then 3 + 2 = 5. The failure class is
    // taken from the first scan alone, so the whip class of the second is neither stored nor
    // logged.
    relay_step_note_scan("s", RelayLogScan{.push_class = rc::kPushError, .exits = 3});
    relay_step_note_scan(
        "s", RelayLogScan{.push_class = rc::kWhipPushFailed, .exits = 2, .push_started = true});
    const auto l = relay_step_ledger("s");
    EXPECT_EQ(l.exits_total, 5u);
    EXPECT_EQ(l.push_failed, rc::kPushError);
    EXPECT_EQ(l.push_started, now());
    EXPECT_EQ(log.count("step=push_exit exits_total=3（"), 1u);
    EXPECT_EQ(log.count("step=push_exit exits_total=5（"), 1u);
    EXPECT_EQ(log.count("step=push_failed class=push_error（首个转推错误分类）"), 1u);
    // The shorter text would also match a line with another class, so this count rules out a
    // second failure line.
    EXPECT_EQ(log.count("step=push_failed"), 1u);
    EXPECT_EQ(log.count("step=push_started（mediamtx.log 实证 runOnAvailable 已启动）"), 1u);
    // The step was already noted by the scan above. Both ways of noting a start share one entry,
    // so whichever comes second is silent.
    relay_step_note_started("s");
    EXPECT_EQ(log.count("step=push_started"), 1u) << "already started";
    relay_step_note_handshake("s");
    relay_step_note_handshake("s");
    EXPECT_EQ(log.count("step=push_handshake（转推活体在位、判已建立）"), 1u);

    // The reported class is kept apart from the steps: the failures noted above do not fill it,
    // and it stays empty until a report is noted.
    EXPECT_FALSE(relay_health_reported("s"));
    relay_health_note_reported("s", rc::kNoPushEvidence);
    EXPECT_EQ(relay_health_reported("s"), rc::kNoPushEvidence);
}

}  // namespace
}  // namespace plenwarth::live_gateway
