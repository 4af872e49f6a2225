// The command intake pass against the fake cloud over HTTPS, with real
// segments cut by the real video tool: fetch requests claimed, cut and
// answered (or refused, lost, failed and written back later), two stations
// racing for one row, window split and merge flags with their write-backs,
// and the end-to-end pass of the supervisor.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "packvideo/pv_standalone/execute.hpp"
#include "packvideo/pv_standalone/fetch_jobs.hpp"
#include "packvideo/pv_standalone/intake.hpp"
#include "packvideo/pv_standalone/local_index.hpp"
#include "packvideo/pv_standalone/outbox.hpp"
#include "packvideo/pv_standalone/pending_op_failure.hpp"
#include "packvideo/pv_standalone/pending_ops.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "packvideo/pv_standalone/supervisor.hpp"
#include "standalone_fixture.hpp"
#include "support/video/pattern_segments.hpp"
#include "support/video/segment_files.hpp"
#include "support/video/standalone_audit.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeStandalone;

using test::audit_lines;
// Gives the audit actions in the order they were written, so that a comparison checks the sequence
// and the absence of extra entries in one go.
std::vector<std::string> actions(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& line : audit_lines(dir)) out.push_back(line["action"]);
    return out;
}

bool is_lower_hex64(const std::string& s) {
    // The length is tested as well because the character search alone would accept an empty
    // string.
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class SaIntake : public test::StandaloneCloudTest {
protected:
    // Sets up a station whose disk and index agree: three files of 2 s each, the last one starting
    // at kS + 4 s, and one indexed segment L1 that covers the same 6 s and belongs to window w1. A
    // request for w1 can therefore really be cut.
    SaIntake() {
        config_.standalone.hub_row_id = "row-1";
        config_.dezizidado.segments_dir = root().string();
        config_.dezizidado.segment_seconds = 2;
        const auto& bytes = test::pattern_segments();
        for (int i = 0; i < 3; ++i)
            test::write_segment_file(root(), kS + i * 2s, bytes[i], kS + i * 2s + 2s);
        index_.segments = {segment("L1", kS, kS + 6s, "w1")};
        index_.next_seq = 1;
    }

    // Fixed when the fixture is built, one hour before the clock's first reading. Tests that move
    // the clock later do not move the footage with it.
    const UtcTime kS = clock_->now() - 1h;

    fs::path root() const { return home() / "segs"; }
    fs::path dir() const { return home() / "sa"; }

    static LocalSegment segment(std::string id, UtcTime start, std::optional<UtcTime> end,
                                std::optional<std::string> window) {
        LocalSegment s;
        s.hub_local_id = std::move(id);
        s.state = LocalSegState::PendingBind;
        s.started_at = start;
        s.ended_at = end;
        s.started_at_local = "local";
        s.scan_timing_mode = "seal_scan";
        // Built from hub_local_id because id has been moved from by now. The names do not match
        // the files on disk; they serve to show in which order a merge joins its parts.
        s.file_names = {s.hub_local_id + ".mp4"};
        s.cloud_window_id = std::move(window);
        return s;
    }

    // The default range runs from 0.5 s to 1.9 s after kS, inside the first file. The expiry in
    // 2030 lies beyond the copy horizon, so a successful answer carries a shortened one. Tests
    // erase or overwrite single fields to build their special rows.
    json request(const std::string& id, const std::string& window = "w1") const {
        return {{"id", id},
                {"hub_id", "row-1"},
                {"status", "queued"},
                {"window_id", window},
                {"range_start", format_rfc3339(kS + 500ms)},
                {"range_end", format_rfc3339(kS + 1900ms)},
                {"expires_at", "2030-01-01T08:00:00+08:00"},
                {"kind", "clip"},
                {"created_at", "2023-11-14T20:00:00Z"}};
    }

    // Runs one intake pass on the fixture's own index and outbox, so segments split or merged by
    // one pass are what the next one sees. The job and pending-operation ledgers live under dir(),
    // and the tests load them from there again to see what was really stored.
    void pass(const ExecOptions& options = {}) {
        poll_and_dispatch_commands(client(), section(), config(), dir(), index_, outbox_, *clock_,
                                   options);
    }
    // The PATCHes of one table, as (query, body).
    std::vector<std::pair<std::string, json>> patches(const std::string& table) const {
        std::vector<std::pair<std::string, json>> out;
        // The query is cut from the target at its question mark. A PATCH sent without a query
        // would make substr throw, so this helper also relies on every such write having a
        // condition.
        for (const auto& r : sa_.requests_to(table))
            if (r.method == "PATCH")
                out.emplace_back(r.target.substr(r.target.find('?')), json::parse(r.body));
        return out;
    }

    LocalIndex index_;
    Outbox outbox_ = Outbox::load(home() / "sa");
};

TEST_F(SaIntake, WithoutAHubRowIdNothingHappens) {
    config_.standalone.hub_row_id.reset();
    sa_.add_fetch_request(request("r1"));
    pass();
    EXPECT_TRUE(fake_.requests().empty());
    // Not even the data directory is created, although a queued row was waiting.
    EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(SaIntake, QueuedRowsAreClaimedCutAndAnsweredReady) {
    const std::string row_token = "row-token-" + std::string(22, 'k');  // 32 characters
    json own = request("r2");
    own["lan_access_token"] = row_token;
    own["expires_at"] = "2023-11-15T08:00:00+08:00";  // within the copies' horizon
    // A token too short to resist guessing is replaced, like a missing one;
    // an expiry years away is brought forward to the horizon.
    json guessable = request("r1");
    guessable["lan_access_token"] = "guess-me";
    // The rows go in as r1, r2, r3 and one with an empty id. The first two are handled in that
    // order, which the indices into sent and records below depend on.
    sa_.add_fetch_request(guessable);
    sa_.add_fetch_request(own);
    sa_.add_fetch_request(request("r3", "w-elsewhere"));
    json no_id = request("");
    sa_.add_fetch_request(no_id);
    pass();

    const auto calls = sa_.requests_to(FakeStandalone::kFetchRequests);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(
        calls[0].target,
        "/rest/v1/pack_video_fetch_requests?hub_id=eq.row-1&status=eq.queued&order=created_at."
        "asc&limit=20&select=id,window_id,range_start,range_end,expires_at,kind,created_at,"
        "lan_access_token");
    const auto sent = patches(FakeStandalone::kFetchRequests);
    // Two writes for each of the two rows that are served: a claim that requires the status to be
    // queued still, then the answer by id alone, since after the claim the row belongs to this
    // station. Neither r3 nor the row with the empty id causes a write.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], (std::pair<std::string, json>{"?id=eq.r1&status=eq.queued",
                                                     json{{"status", "fetching"}}}));
    EXPECT_EQ(sent[1].first, "?id=eq.r1");
    EXPECT_EQ(sent[2].first, "?id=eq.r2&status=eq.queued");
    EXPECT_EQ(sent[3].first, "?id=eq.r2");

    const auto records = load_copies(dir());
    ASSERT_EQ(records.size(), 2u);
    // A token made here goes to the row, with its issue time.
    const json& made = sent[1].second;
    // A json object iterates its keys in sorted order, so the whole list can be compared. A field
    // added to the answer by accident would fail here.
    std::vector<std::string> keys;
    for (const auto& [k, v] : made.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"completed_at", "copy_sha256", "expires_at",
                                        "lan_access_token", "lan_token_issued_at", "status"}));
    EXPECT_EQ(made["status"], "ready");
    // The row asked for 2030. Both the row and the local record get the clock's time plus the
    // horizon, so the cloud does not promise a copy for longer than the station keeps it.
    EXPECT_EQ(made["expires_at"], format_rfc3339_offset(clock_->now() + kCopyHorizon));
    EXPECT_EQ(records[0].expires_at, clock_->now() + kCopyHorizon);
    EXPECT_EQ(made["completed_at"], format_rfc3339_offset(clock_->now()));
    EXPECT_EQ(made.value("lan_token_issued_at", json()), made["completed_at"]);
    const std::string token = made.value("lan_access_token", std::string());
    EXPECT_TRUE(is_lower_hex64(token)) << token;
    EXPECT_EQ(records[0].job_id, "r1");
    // The local record holds the hash of the token, not the token itself; the row is the place
    // where the plain text goes.
    EXPECT_EQ(records[0].request_token_hash, sha256_hex(token));
    EXPECT_EQ(made["copy_sha256"], records[0].sha256);
    // The hash is computed again from the file on disk, which ties the value told to the cloud to
    // the bytes that were actually written.
    EXPECT_EQ(records[0].sha256, *sha256_file(dir() / "retrieval" / "r1.mp4"));
    // The row's own token stays the row's: not sent back.
    const json& kept = sent[3].second;
    EXPECT_FALSE(kept.contains("lan_access_token") || kept.contains("lan_token_issued_at"));
    // The same instant as the row's 08:00 at +08:00, rewritten in UTC. It was within the horizon,
    // so only its notation changes.
    EXPECT_EQ(kept["expires_at"], "2023-11-15T00:00:00+00:00");
    EXPECT_EQ(records[1].request_token_hash, sha256_hex(row_token));
    EXPECT_EQ(sa_.fetch_request("r2")["lan_access_token"], row_token);
    EXPECT_EQ(sa_.fetch_request("r1")["lan_access_token"], token);
    EXPECT_EQ(sa_.fetch_request("r2")["status"], "ready");
    EXPECT_EQ(sa_.fetch_request("r3")["status"], "queued") << "no local segment: untouched";

    // A job that was answered leaves the ledger, so a later pass has nothing to retry.
    EXPECT_TRUE(FetchJobs::load(dir()).entries().empty());
    EXPECT_EQ(actions(dir()), (std::vector<std::string>{"command_executed", "command_executed"}));
    const std::string audit = test::audit_text(dir());
    // Tokens grant access to the copies, so neither may appear in the audit. The log lines below
    // are searched for the newly made one as well.
    EXPECT_EQ(audit.find(token), std::string::npos);
    EXPECT_EQ(audit.find(row_token), std::string::npos);
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find(token), std::string::npos) << line;
}

TEST_F(SaIntake, RowsWithoutExpiryFailAndLostRowsRecordNothing) {
    json no_expiry = request("r1");
    no_expiry.erase("expires_at");
    json bad_expiry = request("r2");
    bad_expiry["expires_at"] = "tomorrow";
    sa_.add_fetch_request(no_expiry);
    sa_.add_fetch_request(bad_expiry);
    // Rows another station took between our list and our write: the list
    // still shows them queued.
    json lost_refusal = request("r3");
    lost_refusal.erase("expires_at");
    lost_refusal["status"] = "fetching";
    json lost_claim = request("r4");
    lost_claim["status"] = "fetching";
    sa_.add_fetch_request(lost_refusal);
    sa_.add_fetch_request(lost_claim);
    json listed = json::array();
    // The fake table holds r3 and r4 as fetching, while the list built here calls all four rows
    // queued. The pass thus acts on stale information, as it would when another station wins
    // between the list and the write.
    for (const auto* row : {&no_expiry, &bad_expiry, &lost_refusal, &lost_claim}) {
        json r = *row;
        r["status"] = "queued";
        listed.push_back(r);
    }
    // Replaces one list answer only; the PATCHes still run against the real table and its
    // statuses.
    fake_.set_fault(FakeStandalone::kFetchGet, test::Fault{.body = listed.dump(), .times = 1});
    pass();

    for (const char* id : {"r1", "r2"}) {
        const json row = sa_.fetch_request(id);
        EXPECT_EQ(row["status"], "failed") << id;
        EXPECT_EQ(row["error"], "调取任务缺过期时间参数") << id;
        EXPECT_EQ(row["completed_at"], format_rfc3339_offset(clock_->now())) << id;
    }
    // The conditional refusal of r3 and the conditional claim of r4 match no row. Both count as
    // lost, not as errors: no audit entry and no ledger entry is made, as the counts below show.
    EXPECT_EQ(sa_.fetch_request("r3")["status"], "fetching");
    EXPECT_EQ(sa_.fetch_request("r4")["status"], "fetching");
    EXPECT_EQ(actions(dir()), (std::vector<std::string>{"fetch_failed_missing_expires",
                                                        "fetch_failed_missing_expires"}));
    const auto jobs = FetchJobs::load(dir()).entries();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].job_id, "r1");
    EXPECT_EQ(jobs[0].last_error, "调取任务缺过期时间参数");
    // The entry stays in the ledger with its error, but nothing is owed to the cloud because the
    // refusal itself was delivered.
    EXPECT_FALSE(jobs[0].pending_writeback);
    EXPECT_TRUE(load_copies(dir()).empty()) << "a lost claim runs no command";
}

TEST_F(SaIntake, FailedWritesAreLedgeredAndDeliveredByALaterPass) {
    sa_.add_fetch_request(request("r1"));
    sa_.add_fetch_request(request("r2"));
    // r1's claim fails; r2's ready answer fails.
    sa_.refuse(FakeStandalone::kFetchPatch, [](const test::FakeRequest& r) {
        // The text with "&status" is found only in the conditional claim. The later answer for r1
        // goes by id alone and would not match.
        return r.target.find("id=eq.r1&status") != std::string::npos;
    });
    // Selected by body, so r2's claim passes and only its ready answer is refused. With no count
    // given, a refusal is used up by one request, which lets the later pass through.
    sa_.refuse(FakeStandalone::kFetchPatch,
               [](const test::FakeRequest& r) { return r.json().value("status", "") == "ready"; });
    pass();
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "queued");
    // The claim reached the cloud and the copy was cut, but the answer was not accepted. The row
    // stays in fetching until the owed answer is delivered.
    EXPECT_EQ(sa_.fetch_request("r2")["status"], "fetching");
    const auto lines = audit_lines(dir());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["action"], "fetch_claim_failed");
    EXPECT_EQ(lines[0]["detail"]["job_id"], "r1");
    EXPECT_EQ(lines[1]["action"], "command_executed");
    EXPECT_EQ(lines[2]["action"], "fetch_writeback_failed");
    EXPECT_EQ(lines[2]["detail"]["phase"], "ready");
    EXPECT_EQ(lines[2]["detail"]["job_id"], "r2");
    auto jobs = FetchJobs::load(dir()).entries();
    ASSERT_EQ(jobs.size(), 2u);
    // The two failures leave different entries. r1 was never claimed, so nothing is owed and it
    // must start again with a claim. r2 has been cut, so its finished answer is kept and sent
    // later without cutting again.
    EXPECT_FALSE(jobs[0].pending_writeback);
    ASSERT_TRUE(jobs[1].pending_writeback);
    EXPECT_EQ((*jobs[1].pending_writeback)["status"], "ready");
    // The job's copy mirrors the ledger's back-off.
    EXPECT_EQ(load_copies(dir()).at(0).attempts, 1u);

    // Within the back-off nothing is tried again.
    fake_.clear_requests();
    // The clock has not moved, so both jobs are still in their back-off and the pass sends no
    // PATCH at all.
    pass();
    EXPECT_TRUE(patches(FakeStandalone::kFetchRequests).empty());

    // Once due: the owed body goes first, then r1 is claimed and cut.
    clock_->advance(30s);
    fake_.clear_requests();
    pass();
    const auto sent = patches(FakeStandalone::kFetchRequests);
    // Three writes: the owed answer for r2, then the claim and the answer for r1. The first one is
    // the stored body unchanged, so the token and times in it are the ones fixed when the copy was
    // made.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, "?id=eq.r2");
    EXPECT_EQ(sent[0].second, json(*jobs[1].pending_writeback));
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "ready");
    EXPECT_EQ(sa_.fetch_request("r2")["status"], "ready");
    // Index 3 is the first entry after the three written by the first pass.
    EXPECT_EQ(actions(dir())[3], "fetch_writeback_retried_ok");
    EXPECT_TRUE(FetchJobs::load(dir()).entries().empty());
}

TEST_F(SaIntake, AFailedRefusalIsOwedAndDeliveredLater) {
    json no_expiry = request("r1");
    no_expiry.erase("expires_at");
    sa_.add_fetch_request(no_expiry);
    // A null condition matches any PATCH, so the single refusal hits the first write, which is the
    // one that would mark the row failed.
    sa_.refuse(FakeStandalone::kFetchPatch, nullptr);
    pass();
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "queued");
    const auto lines = audit_lines(dir());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "fetch_writeback_failed");
    // The comparison covers the whole detail object: a refusal that could not be written carries
    // no phase, unlike a ready answer that failed.
    EXPECT_EQ(lines[0]["detail"], (json{{"job_id", "r1"},
                                        {"error",
                                         "Supabase 503 Service Unavailable: "
                                         "{\"message\":\"scripted refusal\"}"}}));
    const auto jobs = FetchJobs::load(dir()).entries();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_TRUE(jobs[0].pending_writeback);
    // The owed body holds the reason the request was refused, not the 503 that stopped its
    // delivery, so the row later shows the message meant for the user.
    EXPECT_EQ((*jobs[0].pending_writeback)["error"], "调取任务缺过期时间参数");

    clock_->advance(30s);
    pass();
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "failed");
    EXPECT_EQ(sa_.fetch_request("r1")["error"], "调取任务缺过期时间参数");
}

// The owed refusal keeps its condition: a row that another station claimed
// meanwhile is left as that station has it.
TEST_F(SaIntake, ARetriedRefusalLeavesARowClaimedMeanwhile) {
    json no_expiry = request("r1");
    no_expiry.erase("expires_at");
    sa_.add_fetch_request(no_expiry);
    sa_.refuse(FakeStandalone::kFetchPatch, nullptr);
    pass();
    ASSERT_EQ(sa_.fetch_request("r1")["status"], "queued");
    // Plays the other station by writing through a second client without a condition. This PATCH
    // is recorded by the fake too, hence the three expected below: the refused write, this one and
    // the retry.
    ASSERT_TRUE(client().patch(kFetchRequestsTable, "?id=eq.r1", json{{"status", "fetching"}}));

    clock_->advance(30s);
    pass();
    const auto sent = patches(FakeStandalone::kFetchRequests);
    ASSERT_EQ(sent.size(), 3u);
    // The retry sends the same condition as the first attempt. Without it the failed status would
    // overwrite the claim of the station that is now working on the row.
    EXPECT_EQ(sent[2].first, "?id=eq.r1&status=eq.queued");
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "fetching");
    EXPECT_FALSE(sa_.fetch_request("r1").contains("error"));
}

TEST_F(SaIntake, AConfigPullReportsTheCloudsThrottle) {
    ExecCtx ctx;
    ctx.data_dir = dir();
    ctx.client = client();
    const HubCommand pull = cmd::ConfigPull{};
    // Without a value in the cloud the command reports that the regular throttle step takes care
    // of it. Once the row exists, its text "7" comes back as the number 7.
    EXPECT_EQ(*execute_command(pull, ctx, index_, clock_->now()),
              (json{{"config_pull", "covered_by_runner_rhythm"}}));
    sa_.add_config("hub.heartbeat_db_throttle_minutes", std::nullopt, "7");
    EXPECT_EQ(*execute_command(pull, ctx, index_, clock_->now()),
              (json{{"config_pull", "refreshed"}, {"heartbeat_db_throttle_minutes", 7}}));
}

TEST_F(SaIntake, ACommandErrorIsWrittenToTheRowAndBacksOff) {
    json far = request("r1");
    // The range ends 50 s before the first file starts. The window still has a local segment, so
    // the row is claimed and the error arises only in the command itself.
    far["range_start"] = format_rfc3339(kS - 60s);
    far["range_end"] = format_rfc3339(kS - 50s);
    sa_.add_fetch_request(far);
    pass();
    const json row = sa_.fetch_request("r1");
    EXPECT_EQ(row["status"], "failed");
    EXPECT_EQ(row["error"], "这个时间范围在本机找不到录像片段（可能已按本机磁盘策略清理）");
    const auto jobs = FetchJobs::load(dir()).entries();
    ASSERT_EQ(jobs.size(), 1u);
    // The row is told at once, while the ledger counts the attempt and keeps the same text.
    EXPECT_EQ(jobs[0].attempts, 1u);
    EXPECT_EQ(jobs[0].last_error, row["error"]);
    EXPECT_EQ(actions(dir()), std::vector<std::string>{"command_failed"});
}

TEST_F(SaIntake, AnOpenSegmentWithAnUnreadableEndCutsToNow) {
    // Without an end the segment counts as still recording, which is what allows the unreadable
    // range_end to be replaced by the current time. The cut then runs from kS + 2 s to kS + 4 s,
    // exactly the second file.
    index_.segments[0].ended_at.reset();
    // The station's clock stands 2 s after the second segment starts.
    clock_->set_now(kS + 4s);
    json open = request("r1");
    open["range_start"] = format_rfc3339(kS + 2s);
    open["range_end"] = "later";
    sa_.add_fetch_request(open);
    pass();
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "ready");
    const auto lines = audit_lines(dir());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "command_executed");
}

TEST_F(SaIntake, TwoStationsRacingForOneRowCutItOnce) {
    sa_.add_fetch_request(request("r1"));
    // Both lists show the row queued, however late the second one comes: the
    // conditional claim alone decides.
    fake_.set_fault(FakeStandalone::kFetchGet,
                    test::Fault{.body = json::array({request("r1")}).dump(), .times = 2});
    // Taken before the threads start, so both stations only read these shared copies. Each builds
    // its own client, index, outbox and data directory, which leaves the cloud row as the one
    // thing they compete for.
    const auto cfg = config();
    const auto sec = section();
    auto station = [&](const fs::path& data) {
        LocalIndex index = index_;
        Outbox outbox = Outbox::load(data);
        poll_and_dispatch_commands(make_sa_client(sec), sec, cfg, data, index, outbox, *clock_);
    };
    std::thread a(station, home() / "a");
    std::thread b(station, home() / "b");
    a.join();
    b.join();
    // Only the sum is fixed, since either station may win.
    EXPECT_EQ(load_copies(home() / "a").size() + load_copies(home() / "b").size(), 1u);
    std::size_t claims = 0;
    for (const auto& r : sa_.requests_to(FakeStandalone::kFetchRequests))
        if (r.method == "PATCH" && r.body == R"({"status":"fetching"})") ++claims;
    // Both claims were sent, so the loser really tried and was turned away by the status condition
    // instead of never getting that far.
    EXPECT_EQ(claims, 2u);
    EXPECT_EQ(sa_.fetch_request("r1")["status"], "ready");
}

// ---- window flags -----------------------------------------------------------

TEST_F(SaIntake, SplitMarksRunOnceAndBadOnesFailThreeTimes) {
    index_.segments.push_back(segment("L2", kS + 100s, kS + 160s, "w2"));
    index_.segments.push_back(segment("L3", kS + 200s, kS + 260s, "w3"));
    // Index 2 is L3. Marking it as split beforehand gives w3 the state left by a split whose
    // result did not reach the cloud.
    index_.segments[2].state = LocalSegState::Split;
    index_.segments.push_back(segment("L4", kS + 300s, kS + 360s, "w4"));
    const std::string at = format_rfc3339(kS + 3s);
    sa_.add_window({{"id", "w1"},
                    {"hub_id", "row-1"},
                    {"flags", {{"split_pending", true}, {"split_at", at}, {"keep", 1}}}});
    sa_.add_window({{"id", "w2"},
                    {"hub_id", "row-1"},
                    {"flags", {{"split_pending", true}, {"split_at", "noon"}}}});
    sa_.add_window({{"id", "w3"}, {"hub_id", "row-1"}, {"flags", {{"split_pending", true}}}});
    // The flags count only as the boolean true: the text "true" and the number 1 are ignored, and
    // w4 keeps its flags unchanged. For w5 the flags are not even an object, which must not stop
    // the pass.
    sa_.add_window({{"id", "w4"},
                    {"hub_id", "row-1"},
                    {"flags", {{"split_pending", "true"}, {"merge_pending", 1}}}});
    sa_.add_window({{"id", "w5"}, {"hub_id", "row-1"}, {"flags", "not an object"}});
    pass();

    const std::string now = format_rfc3339_offset(clock_->now());
    // The pending mark is replaced by the result, while split_at and the unrelated keep survive.
    // The write sends the whole flags object, so keys it does not understand have to be carried
    // along.
    EXPECT_EQ(sa_.window("w1")["flags"],
              (json{{"keep", 1},
                    {"split_at", at},
                    {"split_result", {{"hub_local_id", "L1"}, {"executed_at", now}}}}));
    EXPECT_EQ(index_.segments[0].state, LocalSegState::Split);
    // Four segments were there before. The split keeps L1 in place, marked as split, and appends
    // two parts, so index 4 is the first part and ends at the split time.
    ASSERT_EQ(index_.segments.size(), 6u);
    EXPECT_EQ(index_.segments[4].ended_at, kS + 3s);
    // Already split: the result without a command.
    EXPECT_EQ(sa_.window("w3")["flags"],
              (json{{"split_result", {{"hub_local_id", "L3"}, {"executed_at", now}}}}));
    EXPECT_EQ(sa_.window("w4")["flags"], (json{{"split_pending", "true"}, {"merge_pending", 1}}));
    // Only w1 and w2 leave an entry in this pass; the result for w3 is written without one because
    // no command ran.
    EXPECT_EQ(actions(dir()), (std::vector<std::string>{"command_executed", "pending_op_failed"}));

    // The bad split time fails twice more, then the window is told.
    pass();
    EXPECT_EQ(sa_.window("w2")["flags"]["split_pending"], true);
    // The third failure. The clock was not advanced between the passes, so these failures are
    // counted per pass and not spaced out by a back-off.
    pass();
    const json told = sa_.window("w2")["flags"];
    EXPECT_FALSE(told.contains("split_pending"));
    EXPECT_EQ(told["split_at"], "noon");
    EXPECT_EQ(told["split_error"],
              "切分在本机多次执行失败，已停止自动重试：切分待执行标记里没有合法的切分时间参数");
    const auto lines = audit_lines(dir());
    // Two entries from the first pass and one from each of the next two. The last one carries the
    // count of 3 and the bare reason, without the sentence that the window shows around it.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[3]["detail"], (json{{"window_id", "w2"},
                                        {"op", "split"},
                                        {"attempts", 3},
                                        {"error", "切分待执行标记里没有合法的切分时间参数"}}));
    pass();
    EXPECT_EQ(audit_lines(dir()).size(), 4u) << "a told window is left alone";
}

TEST_F(SaIntake, MergeOrdersByStartAndMarksThePeer) {
    // w1's segment starts after its peer's: the peer goes first. Of two
    // equal starts this row's segment goes first: E2 ends as E1 starts, the
    // other order would be 60 s apart and refused.
    index_.segments = {segment("L1", kS + 60s, kS + 120s, "w1"), segment("L0", kS, kS + 60s, "w0"),
                       segment("E1", kS + 500s, kS + 560s, "we1"),
                       segment("E2", kS + 500s, kS + 500s, "we2")};
    sa_.add_window({{"id", "w1"},
                    {"hub_id", "row-1"},
                    {"flags", {{"merge_pending", true}, {"merge_with_window_id", "w0"}}}});
    // w0 is pending but names no peer, so it starts nothing itself. It is settled as the other
    // side of w1's merge.
    sa_.add_window({{"id", "w0"}, {"hub_id", "row-1"}, {"flags", {{"merge_pending", true}}}});
    sa_.add_window({{"id", "we2"},
                    {"hub_id", "row-1"},
                    {"flags", {{"merge_pending", true}, {"merge_with_window_id", "we1"}}}});
    // No local peer, or a peer id that is no text: nothing at all.
    sa_.add_window({{"id", "w9"},
                    {"hub_id", "row-1"},
                    {"flags", {{"merge_pending", true}, {"merge_with_window_id", 7}}}});
    sa_.add_window({{"id", "w8"},
                    {"hub_id", "row-1"},
                    {"flags", {{"merge_pending", true}, {"merge_with_window_id", "w-none"}}}});
    // Gives w9 and w8 a local segment of their own, so that the unusable peer is the only thing
    // that stops their merges.
    index_.segments.push_back(segment("L9", kS + 900s, kS + 960s, "w9"));
    index_.segments.push_back(segment("L8", kS + 990s, kS + 1000s, "w8"));
    pass();

    // Six segments plus one for each of the two merges. The parts stay in the index and the
    // results are appended, w1's at index 6 and we2's at index 7.
    ASSERT_EQ(index_.segments.size(), 8u);
    const LocalSegment& merged = index_.segments[6];
    EXPECT_EQ(merged.started_at, kS);
    EXPECT_EQ(merged.file_names, (std::vector<std::string>{"L0.mp4", "L1.mp4"}));
    EXPECT_EQ(index_.segments[7].file_names, (std::vector<std::string>{"E2.mp4", "E1.mp4"}));
    const std::string now = format_rfc3339_offset(clock_->now());
    // One result object for both windows: each names the same merged segment, whichever side asked
    // for the merge.
    const json result{{"hub_local_id", merged.hub_local_id}, {"executed_at", now}};
    EXPECT_EQ(sa_.window("w1")["flags"],
              (json{{"merge_with_window_id", "w0"}, {"merge_result", result}}));
    EXPECT_EQ(sa_.window("w0")["flags"], (json{{"merge_result", result}}))
        << "the peer is marked done";
    EXPECT_EQ(actions(dir()), (std::vector<std::string>{"command_executed", "command_executed"}));
    // An unusable peer is not a failure: the mark stays, no audit entry is written and no attempt
    // is counted, so the merge can still happen once the peer is known here.
    EXPECT_EQ(sa_.window("w9")["flags"]["merge_pending"], true);
    EXPECT_EQ(sa_.window("w8")["flags"]["merge_pending"], true);
    EXPECT_TRUE(PendingOps::load(dir()).entries().empty());
}

TEST_F(SaIntake, AParkedFlagsWriteIsRetriedByTheNextPass) {
    sa_.add_window({{"id", "w1"},
                    {"hub_id", "row-1"},
                    {"flags", {{"split_pending", true}, {"split_at", format_rfc3339(kS + 3s)}}}});
    // Two refusals, one for the first write and one for the first retry; the third pass gets
    // through.
    sa_.refuse(FakeStandalone::kWindowsPatch, nullptr, 2);
    pass();
    // The split has been done locally although the cloud still shows it as pending. The finished
    // flags are parked so that the result can be sent without splitting again.
    EXPECT_EQ(sa_.window("w1")["flags"]["split_pending"], true);
    auto lines = audit_lines(dir());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["action"], "window_writeback_failed");
    EXPECT_EQ(lines[1]["detail"]["op"], "split");
    ASSERT_EQ(PendingOps::load(dir()).pending_flag_writes().size(), 1u);
    // Copied here because the entry is gone after delivery. The last check then shows that the
    // cloud received exactly the flags that were parked.
    const json parked = json(PendingOps::load(dir()).pending_flag_writes()[0].flags);

    // The retry fails too: audited without an op, still parked.
    pass();
    lines = audit_lines(dir());
    EXPECT_EQ(lines.back()["action"], "window_writeback_failed");
    EXPECT_FALSE(lines.back()["detail"].contains("op"));
    pass();
    EXPECT_EQ(sa_.window("w1")["flags"], parked);
    EXPECT_TRUE(PendingOps::load(dir()).entries().empty());
}

TEST_F(SaIntake, APendingOpFailureTextIsCutAndTheAuditKeepsTheWholeError) {
    PendingOps ops = PendingOps::load(dir());
    sa_.add_window({{"id", "w1"}, {"hub_id", "row-1"}, {"flags", {{"merge_pending", true}}}});
    // Holds a key x that the cloud row lacks. Finding it in the row afterwards shows that the
    // final write is built from the flags passed in, not from a new read.
    const json flags{{"merge_pending", true}, {"x", 1}};
    const std::string error(500, 'e');
    // The same key and fingerprint each time, so the three calls add up to one operation failing
    // three times. The third one writes the error to the window.
    for (int i = 0; i < 3; ++i)
        handle_pending_op_failure(client(), dir(), ops, "w1:merge", "w1", "merge", "fp", flags,
                                  error, clock_->now());
    const json written = sa_.window("w1")["flags"];
    EXPECT_EQ(written["x"], 1);
    EXPECT_FALSE(written.contains("merge_pending"));
    const std::string text = written["merge_error"];
    EXPECT_TRUE(text.starts_with("合并在本机多次执行失败，已停止自动重试：eee"));
    // Counts UTF-8 characters by skipping continuation bytes, those whose top two bits are 10. The
    // Chinese lead-in has 20 characters of 3 bytes, so the text holds 280 e after it and is 340
    // bytes long; a cut at 300 bytes would give only 260 characters.
    const auto chars = std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    EXPECT_EQ(chars, 300) << "cut at 300 characters, not bytes";
    EXPECT_EQ(audit_lines(dir()).back()["detail"]["error"], error);
}

}  // namespace
}  // namespace plenwarth::pv_standalone
