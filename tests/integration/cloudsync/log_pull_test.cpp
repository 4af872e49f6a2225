// The remote log pull against the fake cloud over HTTPS: real log files in a
// sandboxed HOME, the segment gunzipped from the fake's object store, every
// failure stage with its receipt and event, the poll's own failures, the
// wake-up over the realtime channel and the processing deadline.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/json_io.hpp"
#include "base/utf8.hpp"
#include "cloudsync/log_pull_task.hpp"
#include "cloudsync/supervised.hpp"
#include "cloudsync/sync_table_signal.hpp"
#include "config/brand_domains.hpp"
#include "fakecloud/fake_diag.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::log_pull {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeCloud;
using test::FakeDiag;
using test::FakeResponse;

// Takes remote log pulls through claiming, collecting, redacting, uploading and confirming, and
// checks the stored object, the receipts at the fake cloud and the events in the diagnostic queue.
// The fixture writes two log files around a window from 08:00 to 09:00 and binds one hub row. Most
// tests set the pending answer and any fault, then call round, which polls on a second thread
// while the test thread moves the manual clock. The record of poll failures outlives a fixture, so
// it is reset before and after each test. The last two tests run their own threads to check the
// deadline and the wake-up by signal.
constexpr const char* kRow = "a b/c";
constexpr const char* kProof = "proof-1";

// Unpacks a whole gzip member in one call and gives a marker text on failure, so that a comparison
// with the expected segment fails readably.
std::string gunzip(const std::string& gz) {
    // Zeroed fields make zlib use its default allocation functions.
    z_stream zs{};
    // 15 is the largest window size, and adding 16 makes zlib accept the gzip format alone, so a
    // bare zlib stream would fail.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
    // A fixed guess at the unpacked size: 500 packed bytes give room for 11,024. Text that does
    // not fit ends in the marker, not in a shortened result.
    std::string out(gz.size() * 20 + 1024, '\0');
    // The cast is there because zlib's input pointer is not const by default; inflate just reads
    // from it.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    zs.avail_in = static_cast<uInt>(gz.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // With Z_FINISH a single call must reach the end of the stream, and Z_STREAM_END also means
    // that the checksum and length in the trailer matched.
    const int rc = inflate(&zs, Z_FINISH);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    return rc == Z_STREAM_END ? out : std::string("<bad gzip>");
}

// Builds one entry of the pending answer. The default end has half a second on purpose: the claim
// event keeps the fraction, while the segment's header line shows whole seconds.
json pull(const std::string& id, const std::string& start = "2026-12-16T08:00:00Z",
          const std::string& end = "2026-12-16T09:00:00.5Z", std::uint64_t cap = 1 << 20) {
    return {{"id", id}, {"window_start", start}, {"window_end", end}, {"max_segment_bytes", cap}};
}

class LogPullTest : public test::SandboxTest {
protected:
    LogPullTest() {
        // Failures are reported once per run, so a run left over from an earlier test would
        // suppress the events expected here.
        reset_poll_failures_for_tests();
        cloud_.set_credentials({.key = "anon-key"});
        HubConfig cfg;
        cfg.hub.hub_id = "hub-local-1";
        cfg.cloud = cloud_.section({.hub_row_id = kRow, .enabled = true});
        state_ = HubState::with_base_dir(std::move(cfg), home() / "data", clock_);
        // Needs state_ from the line above, and the log folder must exist before the files below
        // are written, as an output stream creates no folders.
        add_binding(kRow, cloud_.base_url());
        std::filesystem::create_directories(log_dir());
        // Local time is UTC here, so the log's stamps are the window's.
        write_log("hub.log.1",
                  "2026-12-16 07:59:59 INFO before the window\n"
                  "2026-12-16 08:00:05 INFO old rotated line\r\n");
        // Three lines inside the window each carry something to redact: a hub token, a card number
        // with a database password, and a JWT. The fourth is half an hour too late and must be
        // left out. One line ends in CR LF to check that the CR is dropped.
        write_log("hub.log",
                  "2026-12-16 08:10:00 INFO 开始 hub_token=abcdef123 ok\n"
                  "2026-12-16 08:20:00 WARN card 4111 1111 1111 1111 at db "
                  "postgres://app:s3cret@db/x\r\n"
                  "2026-12-16 08:30:00 INFO jwt eyJhbGciOi.ABCDEFGHI.123456789 done\n"
                  "2026-12-16 09:30:00 INFO after the window\n");
    }
    ~LogPullTest() override {
        reset_poll_failures_for_tests();
        tzset();
    }

    // Adds an active binding whose names all derive from the row id. Its proof is the one the fake
    // was set up with, and a different api_base or brand lets a test make the base address
    // impossible to derive.
    void add_binding(const std::string& row, const std::string& api_base,
                     const std::string& brand = "trevolan") {
        BindingEntry e;
        e.local_key = row;
        e.hub_row_id = row;
        e.origin = "https://site-" + row;
        e.brand = brand;
        e.org_id = "org-" + row;
        e.device_token_hash = kProof;
        e.api_base = api_base;
        e.state = BindingState::Active;
        ASSERT_TRUE(state_->bindings.write([&](BindingsStore& s) { return s.upsert(e); }));
    }
    // Replaces the whole file. Binary mode writes the line ends as given.
    void write_log(const std::string& name, const std::string& text) {
        std::ofstream(log_dir() / name, std::ios::binary) << text;
    }
    // One round to its end, with the clock moved a second at a time while
    // the pull sleeps between completion attempts (its deadline is the only
    // other wait on the clock).
    void round(std::chrono::seconds timeout = 300s) {
        // Declared before the thread, so it is destroyed after the thread has been joined and the
        // last write to it has somewhere to go.
        std::atomic<bool> done{false};
        std::jthread t([&] {
            poll_targets(pull_env(state_), upgrade::upgrade_targets(state_), std::nullopt, timeout,
                         {});
            done = true;
        });
        // Sleeps at least 1 ms per step, so a stuck round is given about 20 s of real time or a
        // little more before the check below fails.
        for (int i = 0; i < 20000 && !done; ++i) {
            // One wait belongs to the deadline, and a second means that the pull is sleeping
            // between attempts. Moving the clock for the deadline alone would use up the timeout
            // during normal work.
            if (clock_->pending_waits() >= 2) clock_->advance(1s);
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(done.load());
    }
    // The pull reports into the same queue as the diagnostic upload, so its events are read from
    // there.
    std::vector<StoredDiagEvent> events() { return diag_report::read_queue_in(log_dir()); }
    std::vector<std::string> codes() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.error_code.value_or(""));
        return out;
    }

    FakeCloud cloud_;
    FakeDiag diag_{cloud_, {.key = "anon-key", .device_proof = kProof}};
    test::ScopedEnv ca_{"SSL_CERT_FILE", FakeCloud::ca_file().string()};
    // The log's stamps carry no zone and are read as local time, so a fixed zone keeps the results
    // the same on any machine.
    test::ScopedEnv tz_{"TZ", "UTC"};
    // Called for its effect, with 0 as the stored value. Members are initialised in order of
    // declaration, so this runs after TZ is set and before the state is built.
    int tzset_ = (tzset(), 0);
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::shared_ptr<HubState> state_;
    test::LogCapture log_;
};

TEST_F(LogPullTest, APullIsCollectedRedactedUploadedAndConfirmed) {
    diag_.set_pending(kRow, FakeResponse::json(200, {{"pulls", {pull("p1")}}}));
    poll_log_pull_once(state_, {});

    // Every request named the row, percent-encoded on the wire.
    for (const auto& r : cloud_.requests()) {
        // The PUT goes to the address named in the grant, not to the hub's API, so the path check
        // does not apply to it.
        if (r.route == FakeDiag::kPutRoute) continue;
        // The space becomes %20 and the slash %2F. A bare slash would split the row id into two
        // path segments and address something else.
        EXPECT_NE(r.target.find("/api/plenwarths/a%20b%2Fc/log-pulls/"), std::string::npos)
            << r.target;
    }
    EXPECT_EQ(diag_.grants(), (std::vector<json>{{{"request_id", "p1"}}}));

    const auto puts = diag_.puts();
    ASSERT_EQ(puts.size(), 1U);
    EXPECT_EQ(puts[0].header("content-type"), "application/gzip");
    // The store is addressed by the granted URL alone, so the hub's own credentials must not
    // travel with the upload.
    for (const char* h : {"authorization", "x-hub-id", "x-hub-row-id", "x-hub-device-proof"})
        EXPECT_FALSE(puts[0].header(h)) << h;

    const std::string gz = *diag_.object("seg-p1");
    const std::string raw = gunzip(gz);
    // The rotated file comes first, so the lines are in order of time. 07:59:59 and 09:30:00 fall
    // outside the window, so "actual" runs from the first kept line, 08:00:05, to the last,
    // 08:30:00.
    EXPECT_EQ(raw,
              "# trevolan-hub-log-segment v1 range=2026-12-16T08:00:00Z..2026-12-16T09:00:00Z "
              "actual=2026-12-16T08:00:05Z..2026-12-16T08:30:00Z truncated=false partial=false "
              "redaction=v1\n"
              "2026-12-16 08:00:05 INFO old rotated line\n"
              "2026-12-16 08:10:00 INFO 开始 hub_token=[redacted] ok\n"
              "2026-12-16 08:20:00 WARN card [redacted] at db postgres://app:[redacted]@db/x\n"
              "2026-12-16 08:30:00 INFO jwt [redacted] done");

    const auto done = diag_.completions();
    ASSERT_EQ(done.size(), 1U);
    const json& c = done[0];
    // Hash and bytes_gz describe the packed object as stored, while bytes_raw counts the text
    // including its header line.
    EXPECT_EQ(c["sha256"], sha256_hex(gz));
    EXPECT_EQ(c["bytes_gz"], gz.size());
    EXPECT_EQ(c["bytes_raw"], raw.size());
    EXPECT_EQ(c["object_key"], "seg-p1");
    EXPECT_EQ(c["actual_start"], "2026-12-16T08:00:05Z");
    EXPECT_EQ(c["actual_end"], "2026-12-16T08:30:00Z");
    EXPECT_EQ(c["hub_tz"], "+00:00");
    EXPECT_EQ(c["hub_now"], "2023-11-14T22:13:20Z");  // the manual clock's start, local = UTC
    EXPECT_EQ(c["redaction_version"], 1);

    EXPECT_EQ(codes(), (std::vector<std::string>{"LOG_PULL_CLAIMED", "LOG_PULL_COMPLETED"}));
    const auto ev = events();
    // Here the end keeps its .500, unlike in the segment's header.
    EXPECT_EQ(ev[0].message,
              "window_start=2026-12-16T08:00:00+00:00 window_end=2026-12-16T09:00:00.500+00:00");
    EXPECT_EQ(ev[0].level, "error");  // "info" is queued as "error"
    EXPECT_EQ(ev[0].job_id, "p1");
    EXPECT_EQ(ev[0].step, "hub_log_pull");
    // The first completion request was accepted, so there was one attempt.
    EXPECT_EQ(ev[1].message,
              fmt::format("bytes_raw={} bytes_gz={} attempts=1", raw.size(), gz.size()));
    EXPECT_TRUE(diag_.failures().empty());
}

TEST_F(LogPullTest, EveryFailureStageEndsInItsReceiptAndEvent) {
    struct Row {
        const char* why;
        // A function and not a ready-made fault, because it has to run after the loop has cleared
        // the previous row's faults.
        std::function<void()> arrange;
        json pull;
        std::optional<json> receipt;  // the failure receipt's body, none when none is sent
        // The claim event is the same in all rows, so the loop checks it and takes it off before
        // comparing with this list.
        std::vector<std::string> events_after_claim;
        std::size_t completions;  // completion requests made
    };
    const std::string small_gz_limit = "10";
    // The rows cover collecting, redacting, the grant, the PUT, the completion and the receipt. A
    // 503 is tried three times and then reported as failed, a 429 is tried again and succeeds, and
    // a 409 is the cloud's final word, so no failure receipt follows it.
    const std::vector<Row> rows{
        {"empty window",
         [] {},
         pull("e", "2000-01-01T00:00:00.123Z", "2000-01-01T01:00:00Z"),
         json{{"request_id", "e"},
              {"fail_code", "NO_LOG_IN_WINDOW"},
              {"fail_detail",
               {{"window_start", "2000-01-01T00:00:00.123Z"},
                {"window_end", "2000-01-01T01:00:00Z"}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"residue left after redaction",
         [&] { write_log("hub.log", "2026-12-16 08:10:00 INFO upstream bearer abc123, retry\n"); },
         pull("r"),
         json{{"request_id", "r"},
              {"fail_code", "REDACTION_FAILED"},
              {"fail_detail", {{"check", "脱敏后仍检出残留敏感形: bearer"}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"grant refused",
         [&] { cloud_.set_fault(FakeDiag::kGrantRoute, {.status = 500}); },
         pull("gs"),
         json{{"request_id", "gs"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "grant_status"}, {"status", 500}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"grant without object_key",
         [&] {
             // The grant has an upload address but no object key, so it cannot be used, although
             // its status is 200.
             diag_.set_grant(
                 FakeResponse::json(200, {{"upload_url", cloud_.base_url() + "/objects/k"}}));
         },
         pull("gp"),
         json{{"request_id", "gp"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "grant_parse"}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"grant limit one byte short",
         [&] {
             // A gzip file has at least 18 bytes of header and trailer, so a limit of 10 is
             // exceeded whatever the log contains.
             diag_.set_grant(
                 FakeResponse::json(200, {{"upload_url", cloud_.base_url() + "/objects/k"},
                                          {"object_key", "k"},
                                          {"max_gz_bytes", 10}}));
         },
         pull("gl"),
         std::nullopt /* checked below */,
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"grant to a plain http store",
         [&] {
             // An address without TLS is refused while the grant is read, so the log is not sent
             // there.
             diag_.set_grant(FakeResponse::json(
                 200, {{"upload_url", "http://store.example/objects/k"}, {"object_key", "k"}}));
         },
         pull("gh"),
         json{{"request_id", "gh"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "grant_parse"}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"PUT refused",
         [&] { cloud_.set_fault(FakeDiag::kPutRoute, {.status = 500}); },
         pull("ps"),
         json{{"request_id", "ps"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "put"}, {"status", 500}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"PUT dropped",
         [&] { cloud_.set_fault(FakeDiag::kPutRoute, {.drop = true}); },
         pull("pd"),
         json{{"request_id", "pd"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "put"}, {"error_class", "send"}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"completion 503 three times",
         [&] { cloud_.set_fault(FakeDiag::kCompleteRoute, {.status = 503, .times = 3}); },
         pull("c3"),
         json{{"request_id", "c3"},
              {"fail_code", "COMPLETE_FAILED"},
              {"fail_detail", {{"stage", "complete"}, {"attempts", 3}, {"last", "status=503"}}}},
         {"LOG_PULL_COMPLETE_FAILED"},
         3},
        {"completion 409 is final",
         [&] { cloud_.set_fault(FakeDiag::kCompleteRoute, {.status = 409, .times = 1}); },
         pull("c9"),
         std::nullopt,
         {"LOG_PULL_COMPLETE_REJECTED"},
         1},
        {"completion 429 is tried again",
         [&] { cloud_.set_fault(FakeDiag::kCompleteRoute, {.status = 429, .times = 1}); },
         pull("c4"),
         std::nullopt,
         {"LOG_PULL_COMPLETED"},
         2},
        {"receipt refused",
         [&] {
             // The first fault makes a failure receipt necessary and the second refuses that
             // receipt, so the event names the receipt and not the stage.
             cloud_.set_fault(FakeDiag::kGrantRoute, {.status = 500});
             cloud_.set_fault(FakeDiag::kFailRoute, {.status = 500});
         },
         pull("rf"),
         std::nullopt,
         {"LOG_PULL_RECEIPT_FAILED"},
         0},
        // Answers whose body breaks off after the head: the head decides.
        {"grant granted, its body cut",
         [&] { cloud_.set_fault(FakeDiag::kGrantRoute, {.truncate_body = true}); },
         pull("gc"),
         json{{"request_id", "gc"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "grant_parse"}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"grant refused, its body cut",
         [&] { cloud_.set_fault(FakeDiag::kGrantRoute, {.status = 500, .truncate_body = true}); },
         pull("gr"),
         json{{"request_id", "gr"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "grant_status"}, {"status", 500}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
        {"PUT stored, its answer cut",
         [&] { cloud_.set_fault(FakeDiag::kPutRoute, {.truncate_body = true}); },
         pull("pc"),
         std::nullopt,
         {"LOG_PULL_COMPLETED"},
         1},
        {"completion accepted, its answer cut",
         [&] { cloud_.set_fault(FakeDiag::kCompleteRoute, {.truncate_body = true}); },
         pull("cc"),
         std::nullopt,
         {"LOG_PULL_COMPLETED"},
         1},
        {"receipt taken, its answer cut",
         [&] {
             // The receipt's status line says 200 before the body breaks off. That counts as
             // delivered, so the event is the ordinary stage failure.
             cloud_.set_fault(FakeDiag::kGrantRoute, {.status = 500});
             cloud_.set_fault(FakeDiag::kFailRoute,
                              {.status = 200, .body = R"({"ok":true})", .truncate_body = true});
         },
         pull("rc"),
         json{{"request_id", "rc"},
              {"fail_code", "UPLOAD_FAILED"},
              {"fail_detail", {{"stage", "grant_status"}, {"status", 500}}}},
         {"LOG_PULL_STAGE_FAILED"},
         0},
    };
    // Keeps the fixture's log text, because the residue row overwrites the file and the rows after
    // it need the original.
    const std::string log_text = [&] {
        std::ifstream in(log_dir() / "hub.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        cloud_.clear_faults();
        cloud_.clear_requests();
        // Goes back to the fake's own grant after a row that set a special one.
        diag_.set_grant(std::nullopt);
        write_log("hub.log", log_text);
        // Leaves this row's events alone in the queue, so codes() can be compared with the row
        // directly.
        std::filesystem::remove(log_dir() / diag_report::kQueueFile);
        // The fake's receipts and completions pile up over the rows, so a row is judged by what it
        // adds.
        const auto fails_before = diag_.failures().size();
        const auto done_before = diag_.completions().size();
        // Must come after the resets above, which would otherwise wipe out the fault it sets.
        row.arrange();
        diag_.set_pending(kRow, FakeResponse::json(200, {{"pulls", {row.pull}}}));
        round();

        auto got = codes();
        // Stops here on an empty list, since front() and erase() below need an element.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), "LOG_PULL_CLAIMED");
        got.erase(got.begin());
        EXPECT_EQ(got, row.events_after_claim);
        EXPECT_EQ(diag_.completions().size() - done_before, row.completions);
        const auto fails = diag_.failures();
        if (row.receipt) {
            ASSERT_EQ(fails.size(), fails_before + 1);
            EXPECT_EQ(fails.back(), *row.receipt);
        }
        if (got == std::vector<std::string>{"LOG_PULL_STAGE_FAILED"} && row.receipt) {
            const json& detail = row.receipt->at("fail_detail");
            const std::string code = row.receipt->at("fail_code");
            // Two failures have no stage in their receipt: an empty window is logged as
            // "collect_empty", and the other one as "redact". For the row "gs" the stage is taken
            // from the receipt as "grant_status".
            const std::string stage = detail.contains("stage") ? detail["stage"].get<std::string>()
                                      : code == "NO_LOG_IN_WINDOW" ? "collect_empty"
                                                                   : "redact";
            // The stored message passes the diagnostic masking, which takes
            // "fail_code=" for a secret-looking key.
            EXPECT_EQ(events().back().message,
                      "stage=" + stage + " fail_code=*** receipt=delivered");
        }
    }
    // The rows checked apart from the table.
    const auto fails = diag_.failures();
    // Found by its request id, since the list holds the receipts of all rows and the packed size
    // in this one is not fixed in the table.
    const auto limit = std::find_if(fails.begin(), fails.end(),
                                    [](const json& f) { return f["request_id"] == "gl"; });
    ASSERT_NE(limit, fails.end());
    EXPECT_EQ((*limit)["fail_detail"]["stage"], "grant_limit");
    EXPECT_EQ((*limit)["fail_detail"]["max_gz_bytes"], 10);
    // The exact size depends on the compression, so it is just checked to be above the limit.
    EXPECT_GT((*limit)["fail_detail"]["bytes_gz"].get<int>(), 10);
    EXPECT_EQ(log_.count("凭证响应解析失败: upload_url 不是 https 地址"), 1U);
    EXPECT_EQ(
        log_.count(
            "warning Hub 日志拉取 c3 complete 重试耗尽（status=503），回 COMPLETE_FAILED 收口"),
        1U);
    EXPECT_EQ(log_.count("warning Hub 日志拉取 c9 complete 被云端回 409（云端已裁决），不回 fail"),
              1U);
    EXPECT_EQ(
        log_.count("fail 回执被服务端回 500 Internal Server Error request=rf code=UPLOAD_FAILED"),
        1U);
    // The cloud has already settled this pull, so a failure receipt would contradict it.
    EXPECT_TRUE(std::none_of(fails.begin(), fails.end(),
                             [](const json& f) { return f["request_id"] == "c9"; }));
}

TEST_F(LogPullTest, APollFailureIsReportedOncePerTargetUntilItSucceeds) {
    // A base of another brand's domain derives no base for this brand, and
    // the configuration has none to fall back to.
    add_binding("row-2", "https://wms." + std::string(*brand_domain("zorvella")), "trevolan");
    // The two targets fail in different ways: the first gets a 503, and the second fails before it
    // has an address to ask.
    cloud_.set_fault(FakeDiag::kPendingRoute, {.status = 503});
    for (int i = 0; i < 3; ++i) round();
    const auto ev = events();
    // Three rounds with two failing targets would give six events; one per target shows that
    // repeats are held back.
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[0].message, "stage=pending_status status=503");
    EXPECT_EQ(ev[0].error_code, "LOG_PULL_POLL_FAILED");
    EXPECT_EQ(ev[1].message, "stage=base_derive api_base underivable");
    EXPECT_EQ(log_.count("warning Hub 日志拉取 pending 回 503 Service Unavailable（下轮再试）"), 1U)
        << "a failure that repeats is told when it starts";

    cloud_.clear_faults();
    diag_.set_pending(kRow, FakeResponse::json(200, {{"pulls", nullptr}}));  // unreadable
    round();
    EXPECT_EQ(events().size(), 2U);  // still the same failure run
    // An answer without "pulls" is a success with nothing to do, whereas a null there is a
    // failure.
    diag_.set_pending(kRow, FakeResponse::json(200, json::object()));
    round();  // success re-arms the report
    EXPECT_EQ(log_.matching("info Hub 日志拉取 pending 已恢复").size(), 1U) << "and when it ends";
    cloud_.set_fault(FakeDiag::kPendingRoute, {.drop = true});
    round();
    const auto after = events();
    // The first target's new failure adds the third event. The second target has been failing all
    // along, so it adds none.
    ASSERT_EQ(after.size(), 3U);
    EXPECT_EQ(after[2].message, "stage=pending_transport request send failed");
}

TEST_F(LogPullTest, ADeeplyNestedAnswerIsAParseFailureAndTheStationGoesOn) {
    // About 2 MB each: a million nested arrays, and nested objects.
    std::string objects;
    // Five characters per level give 1.5 MB of openings; with the inner 1 and the closing braces
    // the text has 1,800,001 bytes.
    for (int i = 0; i < 300'000; ++i) objects += R"({"a":)";
    // The innermost value and the matching braces keep the text valid JSON, so its depth is the
    // one reason to refuse it.
    objects += "1" + std::string(300'000, '}');
    struct Row {
        const char* why;
        std::string body;
    };
    const std::vector<Row> rows{
        {"arrays", std::string(1'000'000, '[') + std::string(1'000'000, ']')},
        {"objects", objects},
    };
    const std::string refused =
        "warning Hub 日志拉取 pending 响应解析失败: " + rec::json_too_deep_text();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].why);
        diag_.set_pending(kRow, FakeResponse{200, rows[i].body});
        round();
        // The good round at the end of the first pass ends the failure run, so the second body is
        // logged again and the count reaches 2.
        EXPECT_EQ(log_.count(refused), i + 1);
        ASSERT_FALSE(events().empty());
        EXPECT_EQ(events().back().message, "stage=pending_parse response json parse failed");
        // The next answer is read as ever.
        diag_.set_pending(kRow,
                          FakeResponse::json(200, {{"pulls", {pull("p" + std::to_string(i))}}}));
        round();
        // One pull completes per pass, which shows that the refused answer did not stop the
        // polling.
        EXPECT_EQ(diag_.completions().size(), i + 1);
    }
}

TEST_F(LogPullTest, APendingReplyCutAfterItsHeadIsJudgedByTheHead) {
    // The head says 200, so the broken body is a parse failure. In the third round the head says
    // 503, and the status is reported without regard to the body.
    cloud_.set_fault(FakeDiag::kPendingRoute, {.truncate_body = true, .times = 1});
    round();
    cloud_.clear_faults();
    round();  // success re-arms the report
    cloud_.set_fault(FakeDiag::kPendingRoute, {.status = 503, .truncate_body = true});
    round();
    const auto ev = events();
    ASSERT_EQ(ev.size(), 2U);
    EXPECT_EQ(ev[0].message, "stage=pending_parse response json parse failed");
    EXPECT_EQ(ev[1].message, "stage=pending_status status=503");
}

TEST_F(LogPullTest, ADeadlineCutsTheWorkUnderWayAndTheNextPullStillRuns) {
    // The first pull's upload hangs far past its one-second deadline.
    cloud_.set_fault(FakeDiag::kPutRoute, {.delay = 20s, .times = 1});
    // Both pulls come in one answer, so the second has to run in the same round after the first
    // was cut off.
    diag_.set_pending(kRow, FakeResponse::json(200, {{"pulls", {pull("slow"), pull("next")}}}));
    const auto started = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    // Does not use round, which moves the clock just while two waits are pending; here the test
    // itself decides when the deadline passes.
    std::jthread t([&] {
        poll_targets(pull_env(state_), upgrade::upgrade_targets(state_), std::nullopt, 1s, {});
        done = true;
    });
    // Once the upload is under way, a second of the clock passes.
    ASSERT_TRUE(test::eventually([&] {
        // Looks at the raw request log as well as the fake's list of uploads, since either may
        // show the PUT first while its answer is held back.
        return !diag_.puts().empty() || [&] {
            for (const auto& r : cloud_.requests())
                if (r.method == "PUT") return true;
            return false;
        }();
    }));
    // Moved just once the PUT is under way, so the deadline hits the upload and not the collecting
    // before it. One second is the whole timeout passed above.
    clock_->advance(1s);
    ASSERT_TRUE(test::eventually([&] { return done.load(); }, 15s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);  // not the 20 s of the hang
    EXPECT_EQ(log_.count("warning Hub 日志拉取 slow 处理超时（1s），按失败回执收口"), 1U);
    const auto fails = diag_.failures();
    ASSERT_EQ(fails.size(), 1U);
    // A timeout is reported as COLLECT_FAILED whatever step was running; the stage tells it apart
    // from a real collection failure.
    EXPECT_EQ(fails[0], (json{{"request_id", "slow"},
                              {"fail_code", "COLLECT_FAILED"},
                              {"fail_detail", {{"stage", "process_timeout"}}}}));
    EXPECT_EQ(codes(), (std::vector<std::string>{"LOG_PULL_CLAIMED", "LOG_PULL_STAGE_FAILED",
                                                 "LOG_PULL_CLAIMED", "LOG_PULL_COMPLETED"}));
    // The second pull has a deadline of its own, so the second already spent on the first does not
    // count against it.
    ASSERT_EQ(diag_.completions().size(), 1U);
    EXPECT_EQ(diag_.completions()[0]["request_id"], "next");
}

TEST_F(LogPullTest, ASignalRowWakesThePollBeforeItsThirtySeconds) {
    // A plain hub row id for the realtime filter.
    ASSERT_TRUE(state_->bindings.write([](BindingsStore& s) { return s.remove(kRow); }));
    // The binding and the configuration must name the same row, because the realtime filter is
    // built from the hub row id.
    add_binding("row-w", cloud_.base_url());
    state_->config.write([](HubConfig& c) { c.cloud.hub_row_id = "row-w"; });
    std::jthread signal([this](std::stop_token s) {
        sync_table_signal::run_sync_table_signal_task(
            state_, sync_table_signal::realtime_signal_connector(), {}, s);
    });
    // A row inserted before the channel has joined would not be delivered, so the test waits for
    // the join.
    ASSERT_TRUE(test::eventually([&] { return cloud_.realtime_joined() == 1; }));
    (void)state_->log_pull_handle->wake.try_take();  // whatever the join itself gave
    std::jthread poll([this](std::stop_token s) { run_log_pull_poll_task(state_, s); });
    std::this_thread::sleep_for(100ms);  // the task reaches its 30 s wait; the clock stands still
    // The task waits before its first poll, so a request seen at this point could not be credited
    // to the signal.
    EXPECT_TRUE(diag_.rows_seen().empty());

    // The row goes to the hub row the session's join asked for.
    ASSERT_TRUE(test::eventually([&] { return !cloud_.realtime_received().empty(); }));
    const std::string filter =
        cloud_.realtime_received()[0]["payload"]["config"]["postgres_changes"][0]["filter"];
    // Takes what follows "eq.": a filter such as hub_id=eq.row-w gives row-w.
    const std::string hub = filter.substr(filter.find("eq.") + 3);
    // The domain picks out the log pull among the signals carried by this table.
    cloud_.insert_row("plenwarth_sync_signals",
                      {{"hub_id", hub}, {"domain", "hub.log_pull"}, {"trace_id", "t-9"}});
    // The manual clock has not moved, so the 30 s wait cannot have run out and the poll must come
    // from the signal.
    ASSERT_TRUE(test::eventually([&] { return !diag_.rows_seen().empty(); }));
    EXPECT_EQ(log_.count("info Hub 日志拉取领取轮被 hub.log_pull 信号唤醒（提前一轮）"), 1U);
    EXPECT_EQ(diag_.rows_seen()[0], "row-w");
    // Both tasks are told to stop before either thread is joined at the end of the scope.
    poll.request_stop();
    signal.request_stop();
}

}  // namespace
}  // namespace plenwarth::log_pull
