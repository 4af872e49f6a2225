// The diagnostic upload round, the bundle-request poll and the bundle answers
// against the fake cloud over HTTPS, with the queue in a sandboxed log folder.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "cloudsync/diag_task.hpp"
#include "fakecloud/fake_diag.hpp"
#include "live/live_report.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::diag_report {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::FakeDiag;
using test::FakeResponse;

// Runs diagnostic upload rounds, bundle-request polls and bundle answers, and checks what they
// leave in the queue files, the hub state, the log and the health snapshot. A test queues events
// on disk through add, may script the fake's next reply, calls the routine directly and reads the
// queue back. Queue and counters live in the sandboxed log folder, pending bundle requests in the
// hub state, and the failure streak in live_report, which outlives a fixture. BundleTest builds on
// the same fixture with a log file and two requests already pending.
class DiagUploadTest : public test::SandboxTest {
protected:
    DiagUploadTest() {
        // These resets act on state outside the fixture, so a failure streak left by an earlier
        // test would otherwise be counted here.
        live_report::reset_for_tests();
        reset_context_for_tests();
        HubConfig cfg;
        cfg.hub.hub_id = "hub-local-1";
        cfg.cloud.enabled = true;
        cfg.cloud.supabase_anon_key = "anon-key";
        cfg.cloud.organization_id = "org-1";
        cfg.cloud.hub_row_id = "row-1";
        // Members are initialised before this body runs, so the fake already has an address and
        // the clock exists, although both are declared further down.
        cfg.cloud.api_base = cloud_.base_url();
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
    }
    ~DiagUploadTest() override {
        live_report::reset_for_tests();
        reset_context_for_tests();
    }

    // Appends one error event to the queue on disk and returns its number: add("A") stores the
    // message "failed A". In a fresh folder the numbers start at 1, which the expected lists below
    // rely on.
    std::uint64_t add(std::string code) {
        return record_event_in(log_dir(), DiagEventInput::error("print", code, "failed " + code),
                               "trevolan", *clock_)
            .value();
    }
    // Loads the saved state and adds a row to it instead of writing a new one, so whatever else
    // the state holds after add is kept. The date lies well before the manual clock's day, and a
    // fully acknowledged round reports it as "1 rollups".
    void add_yesterday_counter() {
        auto st = load_state_in(log_dir());
        st.daily.push_back({"2000-01-01", "usb:1", 4, 1});
        ASSERT_TRUE(save_state_in(log_dir(), st));
    }
    // Reads the file again on each call, so it shows what a round really wrote back.
    std::vector<std::uint64_t> queued() {
        std::vector<std::uint64_t> out;
        for (const auto& e : read_queue_in(log_dir())) out.push_back(e.seq);
        return out;
    }
    // An event without a code appears as an empty string instead of being skipped, so the length
    // still equals the queue's.
    std::vector<std::string> queued_codes() {
        std::vector<std::string> out;
        for (const auto& e : read_queue_in(log_dir())) out.push_back(e.error_code.value_or(""));
        return out;
    }

    // Declared first because diag_ is built on it; members are destroyed in reverse order, so the
    // fake cloud also outlives diag_ and state_.
    FakeCloud cloud_;
    FakeDiag diag_{cloud_, {.key = "anon-key"}};
    // OpenSSL takes its default trust roots from this variable, which lets the client accept the
    // fake's HTTPS certificate.
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    // Shared with the hub state, so advancing it in a test moves the time that the rounds see.
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    test::LogCapture log_;
};

TEST_F(DiagUploadTest, ReplyTableDecidesQueueStateOutcomeAndHealth) {
    // The change from x to y at 150 makes the cut visible: 200 characters are 150 x and 50 y.
    const std::string long_body = std::string(150, 'x') + std::string(100, 'y');  // 250 characters
    std::string cjk;
    // Each of these characters takes three bytes in UTF-8, so the text is 750 bytes and its first
    // 200 characters are 600 bytes. A cut at 200 bytes would split a character, as 200 is not a
    // multiple of 3.
    for (int i = 0; i < 250; ++i) cjk += "错";
    struct Row {
        const char* why;
        // Left at its default, it means that nothing is scripted and the fake answers in its own
        // way.
        FakeResponse reply;
        std::vector<std::uint64_t> queue_after;
        std::size_t counters_after;
        std::string line;  // the round's log line
        // Zero also stands for a successful round, in which case a last success time is expected.
        std::uint64_t streak;
    };
    // Every row starts with events 1, 2 and 3 and one counter. In the second row 1 is acknowledged
    // and 3 rejected, so both leave and 2 stays; -1 and "x" match nothing. The counter entry there
    // has a number as its date, so it names no counter, the counter stays, and the round counts as
    // failed although events were removed.
    const std::vector<Row> rows{
        {"everything acknowledged", {}, {}, 0, "info 诊断上报：flushed 3 events, 1 rollups", 0},
        {"odd numbers ignored; rejected leave too; no counter named",
         FakeResponse::json(200, {{"acked_seqs", {1, -1, "x"}},
                                  {"rejected_seqs", {3}},
                                  {"acked_rollups", {{{"date", 5}}}}}),
         {2},
         1,
         "warning 诊断上报失败，队列保留下轮再试: 诊断上报回执未点名任何日计数，保留下轮再试",
         1},
        {"counter named by deviceKey alone",
         FakeResponse::json(
             200, {{"acked_seqs", {1, 2, 3}},
                   {"acked_rollups", {{{"date", "2000-01-01"}, {"deviceKey", "usb:1"}}}}}),
         {},
         0,
         "info 诊断上报：flushed 3 events, 1 rollups",
         0},
        {"not JSON",
         {200, "ok", "text/plain", {}},
         {1, 2, 3},
         1,
         "warning 诊断上报失败，队列保留下轮再试: 诊断上报回执缺少 "
         "acked_seqs，事件队列保留下轮再试",
         1},
        {"nothing acknowledged",
         FakeResponse::json(200, {{"acked_seqs", json::array()}, {"rejected_seqs", json::array()}}),
         {1, 2, 3},
         1,
         "warning 诊断上报失败，队列保留下轮再试: 诊断上报回执未确认任何事件，队列保留下轮再试",
         1},
        {"refused, first 200 characters",
         {403, long_body, "text/plain", {}},
         {1, 2, 3},
         1,
         "warning 诊断上报失败，队列保留下轮再试: 诊断上报被拒 403 Forbidden: " +
             long_body.substr(0, 200),
         1},
        {"refused, characters not bytes",
         {500, cjk, "text/plain", {}},
         {1, 2, 3},
         1,
         "warning 诊断上报失败，队列保留下轮再试: 诊断上报被拒 500 Internal Server Error: " +
             cjk.substr(0, 600),
         1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Removing the folder drops the queue and its saved state together, so numbering starts at
        // 1 again for this row.
        std::filesystem::remove_all(log_dir());
        // Without this the streak would add up over the failing rows, and the expected value of 1
        // would hold just for the first of them.
        live_report::reset_for_tests();
        add("A");
        add("B");
        add("C");
        add_yesterday_counter();
        // The default reply is status 200 with an empty body, so the first row skips scripting and
        // gets the fake's full acknowledgement. The "not JSON" row is also a 200 but has a body,
        // so it is scripted.
        if (row.reply.status != 200 || !row.reply.body.empty()) diag_.script_upload(row.reply);
        // A capture of its own for each row, because two rows expect the same success line and a
        // shared one would count it twice.
        test::LogCapture row_log;
        flush_pending(state_);
        EXPECT_EQ(queued(), row.queue_after);
        EXPECT_EQ(load_state_in(log_dir()).daily.size(), row.counters_after);
        EXPECT_EQ(row_log.count(row.line), 1U) << testing::PrintToString(row_log.lines());
        const auto health = live_report::snapshot(*clock_).diag;
        EXPECT_EQ(health.flush_fail_streak, row.streak);
        EXPECT_EQ(health.queue_depth, row.queue_after.size());
        // This can be tied to the streak because the report was reset at the top of the loop; an
        // earlier row's success time would otherwise remain.
        EXPECT_EQ(health.last_flush_ok_at.has_value(), row.streak == 0);
    }
    // The body went out as the machine API expects it.
    const auto sent = diag_.upload_requests().back();
    EXPECT_EQ(sent.header("authorization"), "Bearer anon-key");
    // The header carries the cloud's row id, not the local hub id; the event payload below carries
    // both.
    EXPECT_EQ(sent.header("x-hub-id"), "row-1");
    const json body = sent.json();
    EXPECT_EQ(body["os"], "linux");
    EXPECT_EQ(body["events"][0]["payload"],
              (json{{"hub_local_id", "hub-local-1"}, {"hub_row_id", "row-1"}}));
}

TEST_F(DiagUploadTest, FiveFailuresThenRecoveryGiveOneErrorLineAndARecoveryEvent) {
    add("A");
    // Five scripted refusals for six rounds: rounds 1 to 5 fail, and round 6 gets the fake's own
    // answer and succeeds.
    for (int i = 0; i < 5; ++i) diag_.script_upload({503, "busy", "text/plain", {}});
    for (int round = 1; round <= 6; ++round) flush_pending(state_);
    // The failure is told when it starts, at its third round, and when it ends.
    EXPECT_EQ(log_.matching("warning 诊断上报失败，队列保留下轮再试: 诊断上报被拒 503").size(), 1U);
    EXPECT_EQ(log_.matching("info 诊断上报已恢复").size(), 1U);
    EXPECT_EQ(
        log_.matching(
                "error 诊断上报连续 3 轮失败（队列积压 1 条），通道故障持续中: 诊断上报被拒 503")
            .size(),
        1U);
    EXPECT_EQ(log_.count("info 诊断上报：flushed 1 events, 0 rollups"), 1U);
    // Event A left in the sixth round, so the recovery notice is the one entry now queued. Its
    // text says 0 remain because it counts the queue without itself.
    const auto q = read_queue_in(log_dir());
    ASSERT_EQ(q.size(), 1U);
    EXPECT_EQ(q[0].error_code, "DIAG_CHANNEL_RECOVERED");
    EXPECT_EQ(q[0].level, "warning");
    EXPECT_EQ(q[0].message,
              "诊断上报通道恢复：此前连续 5 轮上报失败，现已恢复（本轮后队列剩余 0 条）");
    // An empty round neither breaks nor extends a streak.
    std::filesystem::remove_all(log_dir());
    // The recovery set the streak back to 0, and the folder was just removed, so these two
    // refusals with B queued give a streak of exactly 2.
    diag_.script_upload({503, "", "text/plain", {}});
    diag_.script_upload({503, "", "text/plain", {}});
    add("B");
    flush_pending(state_);
    flush_pending(state_);
    // Empties the queue without an upload, so the next round has nothing to send while the streak
    // still stands at 2.
    remove_acked_in(log_dir(), queued()).value();
    const auto before = diag_.uploads().size();
    flush_pending(state_);
    EXPECT_EQ(diag_.uploads().size(), before);  // no request
    EXPECT_EQ(live_report::diag_flush_fail_streak(), 2U);
}

TEST_F(DiagUploadTest, TheBackEndsPauseLastsHalfAnHourOnTheClock) {
    add("A");
    // The reply switches reporting off and also acknowledges event 1. The switch takes precedence,
    // so the event stays queued.
    diag_.script_upload(
        FakeResponse::json(200, {{"reporting_enabled", false}, {"acked_seqs", {1}}}));
    // Set now but not fetched until the pause is over. The entry has no hours, and the request
    // read from it at the end has 24.
    diag_.set_bundle_reply(FakeResponse::json(200, {{"requests", {{{"id", "r1"}}}}}));
    flush_pending(state_);
    EXPECT_EQ(queued(), (std::vector<std::uint64_t>{1}));  // nothing removed
    EXPECT_EQ(log_.count("info 服务端已关闭诊断上报，停发并在 30 分钟后自动复查（队列保留）"), 1U);
    EXPECT_TRUE(log_.matching("诊断上报：").empty());
    EXPECT_TRUE(live_report::snapshot(*clock_).diag.reporting_disabled);
    // A pause asked for by the back end is not a failure, so it must not start a streak.
    EXPECT_EQ(live_report::diag_flush_fail_streak(), 0U);

    const auto requests = cloud_.requests().size();
    // One second short of the 30 minutes (1800 s): neither an upload nor a poll may reach the
    // cloud yet.
    clock_->advance(1799s);
    flush_pending(state_);
    poll_bundle_requests(state_);
    EXPECT_EQ(cloud_.requests().size(), requests);
    EXPECT_TRUE(pending_bundles(state_).empty());

    // 1799 + 1 = 1800 s, so the pause ends at the limit itself and not a second after it.
    clock_->advance(1s);
    // The scripted reply was used up by the first round, so this one gets the fake's full
    // acknowledgement and empties the queue.
    flush_pending(state_);
    EXPECT_EQ(log_.count("info 诊断上报停发闩到期，解闩复查服务端开关"), 1U);
    EXPECT_TRUE(queued().empty());
    EXPECT_FALSE(live_report::snapshot(*clock_).diag.reporting_disabled);
    poll_bundle_requests(state_);
    EXPECT_EQ(pending_bundles(state_), (std::vector<BundleRequest>{{"r1", 24, {}, {}}}));
}

TEST_F(DiagUploadTest, AProducerAppendingDuringADelayedRoundLosesNothing) {
    for (int i = 0; i < 3; ++i) add("OLD");
    // Holds the first upload open for 400 ms, which gives the producer time to append while the
    // round waits for its answer.
    cloud_.set_fault(FakeDiag::kUploadRoute, {.delay = 400ms, .times = 1});
    std::jthread producer([&] {
        // Appending starts once the fake has seen a request, so the events being sent have been
        // chosen by then and the new ones cannot be among them.
        ASSERT_TRUE(test::eventually(
            [&] { return !diag_.upload_requests().empty() || !cloud_.requests().empty(); }));
        for (int i = 0; i < 5; ++i) add("NEW");
    });
    flush_pending(state_);
    // All five appends must be finished before the queue is read, or the count would depend on
    // timing.
    producer.join();
    // Whatever the interleaving, the three sent events left and the five new ones stayed.
    EXPECT_EQ(queued_codes(), std::vector<std::string>(5, "NEW"));
    EXPECT_EQ(log_.count("info 诊断上报：flushed 3 events, 0 rollups"), 1U);
}

TEST_F(DiagUploadTest, ATokenThatCannotBeAHeaderSendsNothing) {
    // A line break cannot stand in an HTTP header value, so the round has to fail before it opens
    // a connection.
    state_->config.write([](HubConfig& c) { c.cloud.supabase_anon_key = "bad\ntoken"; });
    add("A");
    flush_pending(state_);
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_EQ(log_.count("warning 诊断上报失败，队列保留下轮再试: 通道凭证头非法"), 1U);
    EXPECT_EQ(queued().size(), 1U);
}

// Three polls: the first fills the list with b1, the 500 leaves b1 in place, and the empty answer
// clears it. An empty list is a valid answer, while an error says nothing about what is pending.
TEST_F(DiagUploadTest, PollReplacesThePendingListOnlyOnSuccess) {
    diag_.set_bundle_reply(FakeResponse::json(
        200, {{"bundle_requests", {{{"id", "b1"}, {"hours", 72}, {"note", "n"}}}}}));
    poll_bundle_requests(state_);
    EXPECT_EQ(pending_bundles(state_), (std::vector<BundleRequest>{{"b1", 72, "n", {}}}));
    diag_.set_bundle_reply({500, "x", "text/plain", {}});
    poll_bundle_requests(state_);
    EXPECT_EQ(pending_bundles(state_).size(), 1U);
    diag_.set_bundle_reply(FakeResponse::json(200, {{"bundle_requests", json::array()}}));
    poll_bundle_requests(state_);
    EXPECT_TRUE(pending_bundles(state_).empty());
}

class BundleTest : public DiagUploadTest {
protected:
    // Puts the requests straight into the state instead of polling for them, so the fake's request
    // log starts empty and the tests can count requests from zero.
    void SetUp() override {
        std::filesystem::create_directories(log_dir());
        // The stream is a temporary and closes at the end of the statement, so the text is on disk
        // before a test runs. The first line has an error word and a token to mask, the second has
        // neither.
        std::ofstream(log_dir() / "hub.log") << "ERROR printer token=abc123\nplain\n";
        state_->bundle_requests.set({{"r1", 72, {}, {}}, {"r2", 24, {}, {}}});
    }
    std::vector<std::string> pending_ids() {
        std::vector<std::string> out;
        for (const auto& r : pending_bundles(state_)) out.push_back(r.id);
        return out;
    }
};

TEST_F(BundleTest, ApproveUploadsTheSanitisedSegmentAndRemovesTheRequest) {
    ASSERT_TRUE(respond_bundle(state_, "r1", true));
    ASSERT_EQ(diag_.uploads().size(), 1U);
    const json up = diag_.uploads()[0]["bundle_upload"];
    EXPECT_EQ(up["request_id"], "r1");
    // The 72 comes from r1's own hours. The line "plain" is left out because it is no diagnostic,
    // error or warning line, and the token's value is masked.
    EXPECT_EQ(up["content_text"],
              "[diag segment: last 72h requested; extracted diag/ERROR/WARN lines, newest 2000 "
              "max]\nERROR printer token=***");
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"r2"}));
}

TEST_F(BundleTest, ARefusedUploadKeepsTheRequest) {
    diag_.script_upload({403, "no", "text/plain", {}});
    auto r = respond_bundle(state_, "r1", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "诊断包上传被拒 403 Forbidden");
    // Both ids in their old order: a refused upload leaves the request open for another answer.
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(BundleTest, DeclineWhileOfflineStillSucceedsAndRemoves) {
    // The fake records the request and then drops the connection, so the hub gets no answer.
    // Declining must still work for the user.
    cloud_.set_fault(FakeDiag::kUploadRoute, {.drop = true});
    ASSERT_TRUE(respond_bundle(state_, "r2", false));
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"r1"}));
    const auto reqs = cloud_.requests();
    ASSERT_EQ(reqs.size(), 1U);
    EXPECT_EQ(reqs[0].json(), (json{{"bundle_decline", {{"request_id", "r2"}}}}));
}

TEST_F(BundleTest, WithoutAContextAnAnswerIsLocalAndASelfBundleIsRefused) {
    // With the cloud off, approving still closes the request locally, but a self bundle exists
    // just to be sent, so it returns an error instead.
    state_->config.write([](HubConfig& c) { c.cloud.enabled = false; });
    ASSERT_TRUE(respond_bundle(state_, "r1", true));
    EXPECT_EQ(log_.count("info 诊断包请求 r1 已回应 approved=true（纯本地模式，未出网）"), 1U);
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"r2"}));
    auto self = send_self_bundle(state_);
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error(),
              "这台电脑还没连上云端，诊断发不出去。先确认 Plenwarth 已配对联网再试。");
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(BundleTest, ASelfBundleGoesUnderAFreshSelfId) {
    ASSERT_TRUE(send_self_bundle(state_));
    ASSERT_TRUE(send_self_bundle(state_));
    const auto ups = diag_.uploads();
    ASSERT_EQ(ups.size(), 2U);
    const std::string id = ups[0]["bundle_upload"]["request_id"];
    EXPECT_TRUE(id.starts_with("self-"));
    // Five characters of "self-" and 32 hexadecimal digits make 37.
    EXPECT_EQ(id.size(), 37U);
    // The search starts at 5 because the prefix itself has characters that are not hexadecimal.
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    EXPECT_NE(ups[1]["bundle_upload"]["request_id"], id);
    EXPECT_TRUE(ups[0]["bundle_upload"]["content_text"].get<std::string>().find("last 24h") !=
                std::string::npos);
    EXPECT_EQ(log_.count("info 自助诊断包已发送（request_id=" + id + "）"), 1U);
    EXPECT_EQ(pending_ids().size(), 2U);  // never enters the list
}

}  // namespace
}  // namespace plenwarth::diag_report
