// Delivery of the outbox to the fake ingest endpoint over HTTPS.
#include <fmt/format.h>

#include <fstream>
#include <numeric>

#include "integration/jobs/wes_fixture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::wes::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using plenwarth::test::FakeResponse;
using plenwarth::test::FakeWes;

using WesFlushTest = WesTest;

// Each row queues one event, scripts one reply and checks two things: whether the event left the
// outbox and which warning was logged. An event leaves on a boolean ok of true or a boolean
// permanent of true; text such as "true" counts as neither.
TEST_F(WesFlushTest, TheReceiptDecidesWhetherTheEventLeaves) {
    // The make-up tells the two cuts apart: the first 200 characters are all "a", while the first
    // 300 end in 50 "b". Using the wrong limit for either message would change the expected text.
    const std::string long_text = std::string(250, 'a') + std::string(750, 'b');  // 1000
    std::string cjk;
    // The character takes three bytes in UTF-8, so this reply is 750 bytes long. A cut at 200
    // bytes would fall inside the 67th character, whereas the expected text keeps 200 whole ones,
    // or 600 bytes.
    for (int i = 0; i < 250; ++i) cjk += "错";
    std::string cjk200;
    for (int i = 0; i < 200; ++i) cjk200 += "错";
    const auto receipt = [](json r) { return FakeWes::receipt(std::move(r)); };
    const auto body_of = [](const FakeResponse& r) { return r.body; };
    struct Row {
        const char* why;
        FakeResponse reply;
        bool removed;
        std::string line;  // the flush's one warning; empty: none
    };
    // Named because its row also quotes the body in the expected warning.
    const FakeResponse not_ok = receipt({{"ok", false}});
    // The accepting result stands second, so the event would leave if the flush looked for any ok
    // in the list.
    const FakeResponse second_ok = FakeResponse::json(
        200, {{"data", {{"results", json::array({{{"ok", false}}, {{"ok", true}}})}}}});
    const std::vector<Row> rows{
        {"taken", receipt({{"ok", true}}), true, ""},
        {"refused for good, with its reason",
         receipt({{"ok", false}, {"permanent", true}, {"message", "重复事件"}}), true,
         "warning WES 事件被摄入单点永久拒绝（按已处理清行）: 重复事件"},
        {"refused for good, reason not a string",
         receipt({{"ok", false}, {"permanent", true}, {"message", 5}}), true,
         "warning WES 事件被摄入单点永久拒绝（按已处理清行）: "},
        {"not taken, permanent absent", not_ok, false,
         "warning WES 事件补传失败（保留 outbox 下轮再传）: 摄入单点回执未确认已达: " +
             body_of(not_ok)},
        {"permanent as text", receipt({{"ok", false}, {"permanent", "true"}}), false,
         "摄入单点回执未确认已达"},
        {"ok as text", receipt({{"ok", "true"}}), false, "摄入单点回执未确认已达"},
        {"only the first result counts", second_ok, false, "摄入单点回执未确认已达"},
        {"no data", FakeResponse::json(200, {{"results", json::array({{{"ok", true}}})}}), false,
         "摄入单点回执未确认已达"},
        {"empty results", FakeResponse::json(200, {{"data", {{"results", json::array()}}}}), false,
         "摄入单点回执未确认已达"},
        {"2xx not JSON: first 200 characters",
         {200, long_text, "text/plain", {}},
         false,
         "warning WES 事件补传失败（保留 outbox 下轮再传）: 摄入单点回执未确认已达: " +
             long_text.substr(0, 200)},
        {"characters, not bytes",
         {202, cjk, "text/plain", {}},
         false,
         "warning WES 事件补传失败（保留 outbox 下轮再传）: 摄入单点回执未确认已达: " + cjk200},
        {"refused: status, phrase and first 300 characters",
         {404, long_text, "text/plain", {}},
         false,
         "warning WES 事件补传失败（保留 outbox 下轮再传）: 摄入单点被拒 404 Not Found: " +
             long_text.substr(0, 300)},
        {"server error",
         {500, "down", "text/plain", {}},
         false,
         "warning WES 事件补传失败（保留 outbox 下轮再传）: 摄入单点被拒 500 Internal Server "
         "Error: down"},
        {"a status without a phrase",
         {599, "x", "text/plain", {}},
         false,
         "warning WES 事件补传失败（保留 outbox 下轮再传）: 摄入单点被拒 599 <unknown status "
         "code>: x"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Drops the event that an untaken row leaves behind, so that the next row again starts
        // with exactly one.
        std::filesystem::remove_all(outbox());
        enqueue(1);
        wes_.script_ingest({row.reply});
        plenwarth::test::LogCapture log;
        wes_flush_outbox(client(), target());
        EXPECT_EQ(read_outbox_in(outbox()).empty(), row.removed);
        // This text is shared by the refusal and the retry warnings, so one search finds either
        // and an unexpected second line breaks the count.
        const auto lines = log.matching("WES 事件");
        if (row.line.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_EQ(lines.size(), 1u);
            // An expected text with the level in front is compared as the whole line; one without
            // it only has to occur somewhere in the line.
            if (row.line.starts_with("warning "))
                EXPECT_EQ(lines[0], row.line);
            else
                EXPECT_NE(lines[0].find(row.line), std::string::npos) << lines[0];
        }
    }
}

// Two devices, one without a job, show that events are not merged into one request even when they
// leave in the same flush.
TEST_F(WesFlushTest, EachEventGoesAsOneRequestWithSortedKeysAndTheHubHeaders) {
    enqueue(1, "dev-1", std::nullopt);
    enqueue(1, "dev-2", "job-9");
    // Trailing slashes of the base are dropped: one "/" before the path.
    wes_flush_outbox(client(), IngestTarget{cloud_.base_url() + "//", "row-1"});
    const auto reqs = wes_.ingest_requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].target, "/api/wms/wes/hub-device-events");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer anon-key");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("x-hub-id"), "row-1");
    // Compared as text because comparing parsed objects would hide the key order. A missing job is
    // sent as an explicit null, and the organisation is the "org-0" stored with the event, not the
    // client's "org-1".
    EXPECT_EQ(
        reqs[0].body,
        R"({"device_id":"dev-1","device_seq":1,"event_code":"progress","job_id":null,"occurred_at":"2026-03-01T08:05:09.123Z","organization_id":"org-0","payload":{"step":0}})");
    EXPECT_EQ(reqs[1].json()["job_id"], "job-9");
    EXPECT_TRUE(read_outbox_in(outbox()).empty());
}

// Of 150 events the first flush sends 1 to 100 and leaves 101 to 150 for the second. The final
// comparison with 1 to 150 rules out gaps, repeats and a changed order.
TEST_F(WesFlushTest, AHundredAtATimeInOutboxOrder) {
    enqueue(150);
    wes_flush_outbox(client(), target());
    EXPECT_EQ(wes_.ingest_requests().size(), 100u);
    EXPECT_EQ(waiting_seqs().size(), 50u);
    EXPECT_EQ(waiting_seqs().front(), 101u);
    wes_flush_outbox(client(), target());
    EXPECT_EQ(wes_.ingest_requests().size(), 150u);
    EXPECT_TRUE(waiting_seqs().empty());
    std::vector<std::uint64_t> want(150);
    std::iota(want.begin(), want.end(), 1);
    EXPECT_EQ(sent_seqs(), want);
}

// Events 1 and 2 are accepted and 3 gets the 500, so 4 and 5 are not tried. The two accepted ones
// are still removed, although the flush ended in a failure.
TEST_F(WesFlushTest, AFailureStopsTheFlushAndTheNextOneStartsThere) {
    enqueue(5);
    wes_.script_ingest({FakeWes::receipt({{"ok", true}}), FakeWes::receipt({{"ok", true}}),
                        FakeResponse{500, "down", "text/plain", {}}});
    plenwarth::test::LogCapture log;
    wes_flush_outbox(client(), target());
    // The fake records a request whatever it answers, so the refused 3 is listed here and again
    // after the second flush.
    EXPECT_EQ(sent_seqs(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_EQ(waiting_seqs(), (std::vector<std::uint64_t>{3, 4, 5}));
    EXPECT_EQ(log.count("WES 事件补传失败"), 1u);
    // The three scripted replies are used up, and the fake now accepts what it gets.
    wes_flush_outbox(client(), target());
    EXPECT_EQ(sent_seqs(), (std::vector<std::uint64_t>{1, 2, 3, 3, 4, 5}));
    EXPECT_TRUE(waiting_seqs().empty());
}

// When the very first event is refused there is nothing to remove, so the outbox file must be left
// as it is instead of being rewritten with the same events.
TEST_F(WesFlushTest, AFirstFailureAcknowledgesNothing) {
    enqueue(2);
    // A line that only a rewrite would drop shows whether the file was touched.
    {
        std::ofstream out(outbox() / kOutboxFile, std::ios::app);
        out << "not an event\n";
    }
    wes_.script_ingest({FakeResponse{503, "busy", "text/plain", {}}});
    wes_flush_outbox(client(), target());
    EXPECT_EQ(wes_.ingest_requests().size(), 1u);
    EXPECT_NE(plenwarth::test::read_all(outbox() / kOutboxFile).find("not an event"),
              std::string::npos);
}

// The warning names the batch of 100, not the 250 events waiting. Of the three flushes only the
// middle one has a target; it sends 100 and leaves 150.
TEST_F(WesFlushTest, NoTargetWarnsOnceWithTheBatchSizeAndKeepsEverything) {
    enqueue(250);
    plenwarth::test::LogCapture log;
    wes_flush_outbox(client(), std::nullopt);
    wes_flush_outbox(client(), target());      // the condition clears ...
    wes_flush_outbox(client(), std::nullopt);  // ... and returns: no second warning
    EXPECT_EQ(
        log.matching("摄入单点未配置"),
        (std::vector<std::string>{"warning WES outbox 待发 100 条：摄入单点未配置（cloud.api_base "
                                  "未下发/未校验通过），保留待发、不直写旁路"}));
    EXPECT_EQ(wes_.ingest_requests().size(), 100u);
    EXPECT_EQ(waiting_seqs().size(), 150u);
}

// The flag marks that the condition was met, not that a line was written. If it depended on the
// log level, the warning would appear later, once the level was lowered.
TEST_F(WesFlushTest, TheNoTargetFlagIsSetEvenWhenWarningsAreFilteredOut) {
    enqueue(1);
    {
        plenwarth::test::LogCapture quiet(spdlog::level::err);
        wes_flush_outbox(client(), std::nullopt);
        EXPECT_TRUE(quiet.lines().empty());
    }
    EXPECT_TRUE(no_ingest_target_logged().load());
    plenwarth::test::LogCapture log;
    wes_flush_outbox(client(), std::nullopt);
    EXPECT_EQ(log.count("摄入单点未配置"), 0u);
}

// The outbox is looked at before the target, so a missing target is no reason to warn while
// nothing waits.
TEST_F(WesFlushTest, AnEmptyOutboxSendsAndLogsNothing) {
    plenwarth::test::LogCapture log;
    wes_flush_outbox(client(), target());
    wes_flush_outbox(client(), std::nullopt);
    EXPECT_TRUE(wes_.ingest_requests().empty());
    EXPECT_TRUE(log.lines().empty());
    // Reading an outbox that does not exist must not create its file.
    EXPECT_FALSE(std::filesystem::exists(outbox() / kOutboxFile));
}

TEST_F(WesFlushTest, AHeaderRefusalSendsNothing) {
    struct Row {
        std::string key;
        std::string hub;
        const char* error;
    };
    // The rows put a line feed in the hub id, a line feed in the key and the DEL character 0x7f at
    // the end of the hub id. Each message says which of the two headers was refused.
    for (const auto& row :
         {Row{"anon-key", "row\n1", "Hub 身份头非法"}, Row{"anon\nkey", "row-1", "通道凭证头非法"},
          Row{"anon-key", std::string("row\x7f", 4), "Hub 身份头非法"}}) {
        SCOPED_TRACE(row.error);
        std::filesystem::remove_all(outbox());
        enqueue(2);
        plenwarth::test::LogCapture log;
        // This entry point takes the folder and the key directly, so the malformed key reaches the
        // header check without passing through a client.
        wes_flush_outbox_in(outbox(), row.key, IngestTarget{cloud_.base_url(), row.hub});
        EXPECT_TRUE(wes_.ingest_requests().empty());
        // Two events wait but one warning is expected: the refusal ends the flush instead of being
        // repeated for each event.
        EXPECT_EQ(
            log.matching("WES 事件补传失败"),
            (std::vector<std::string>{
                std::string("warning WES 事件补传失败（保留 outbox 下轮再传）: ") + row.error}));
        EXPECT_EQ(waiting_seqs().size(), 2u);
    }
    // A tab is allowed.
    wes_flush_outbox_in(outbox(), "anon-key", IngestTarget{cloud_.base_url(), "row\t1"});
    // These are the two events the last row left behind, so the count also confirms that the
    // refused rows sent nothing.
    EXPECT_EQ(wes_.ingest_requests().size(), 2u);
}

TEST_F(WesFlushTest, AnAnswerPastTheLimitIsARequestFailure) {
    enqueue(2);
    // The reply is held for 3 s against a limit of 300 ms. The delay applies once, so a flush that
    // went on to event 2 would have it accepted, and the outbox would no longer hold both.
    cloud_.set_fault(FakeWes::kIngestRoute, {.delay = 3s, .times = 1});
    plenwarth::test::LogCapture log;
    wes_flush_outbox(client(), target(), IngestOptions{.timeout = 300ms});
    const auto lines = log.matching("WES 事件补传失败");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("摄入单点请求失败: "), std::string::npos) << lines[0];
    EXPECT_EQ(waiting_seqs(), (std::vector<std::uint64_t>{1, 2}));
}

// Sending and removing are separate steps, so an event can be delivered and still wait. The
// receiver then gets it twice; the outbox prefers a repeat to a loss.
TEST_F(WesFlushTest, AFailedAcknowledgementIsLoggedAndTheEventsComeAgain) {
    enqueue(2);
    // The outbox's temporary file cannot be made: the acknowledgement fails.
    std::filesystem::create_directories(outbox() / "wes-outbox.jsonl.tmp" / "x");
    plenwarth::test::LogCapture log;
    wes_flush_outbox(client(), target());
    // The text stops at the colon because the system's own reason follows it.
    EXPECT_EQ(log.count("warning WES outbox ack 清行失败: 写 WES outbox 失败: "), 1u);
    EXPECT_EQ(waiting_seqs(), (std::vector<std::uint64_t>{1, 2}));
    std::filesystem::remove_all(outbox() / "wes-outbox.jsonl.tmp");
    wes_flush_outbox(client(), target());
    // Both events were accepted in the first flush too; they repeat because their removal failed.
    EXPECT_EQ(sent_seqs(), (std::vector<std::uint64_t>{1, 2, 1, 2}));
    EXPECT_TRUE(waiting_seqs().empty());
}

}  // namespace
}  // namespace plenwarth::wes::test
