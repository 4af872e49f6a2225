// Claim rounds against the fake job and pause tables, with the hand-back
// events going through the real outbox and its flush.
#include <chrono>
#include <functional>

#include "base/clock.hpp"
#include "integration/jobs/wes_fixture.hpp"
#include "jobs/wes_claim_intent.hpp"

namespace plenwarth::wes::test {
namespace {

using namespace std::chrono;
using nlohmann::json;
using plenwarth::test::FakeResponse;
using plenwarth::test::FakeWes;

// Fixture for driving claim rounds by hand. Each test fills the fake tables or scripts a fault,
// runs round(), then reads the result from the recorded requests, the changed rows, the log and
// the outbox. The clock never moves unless told to, so timestamps can be compared to the
// millisecond.
class WesClaimRoundTest : public WesTest {
protected:
    // Runs exactly one round. "row-1" is the station's own row id: it comes back as hub_id and,
    // with a prefix, as claimed_by "hub:row-1" on the claimed rows. The time bound of the job
    // query and the claim and event times all come from clock_.
    void round(const cloud::DeviceMap& mapping = {{"dev-a", "P1"}, {"dev-b", "P2"}}) {
        wes_claim_once(client(), mapping, "row-1", target(), {}, *clock_);
    }
    // Gives a copy of the fake's current row, or JSON null when no row has that id. Indexing the
    // null temporary yields null again, so a missing job fails the comparison instead of matching
    // by accident.
    json job_row(const std::string& id) const {
        for (const auto& row : wes_.jobs())
            if (row.value("id", "") == id) return row;
        return nullptr;
    }
    // Collects job ids from both sides of the flush, outbox first and then what the fake cloud
    // received, so a hand-back counts whether or not it has been sent. An event without a job id
    // shows up as "-". The delivered part builds up over the whole test.
    std::vector<std::string> handed_back() const {
        std::vector<std::string> out;
        for (const auto& e : read_outbox_in(outbox())) out.push_back(e.job_id.value_or("-"));
        for (const auto& b : wes_.ingested()) out.push_back(b.value("job_id", "-"));
        return out;
    }

    // 2026-03-01T08:05:09.123Z
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
        UtcTime{sys_days{2026y / March / 1} + 8h + 5min + 9s + 123ms});
};

TEST_F(WesClaimRoundTest, TheJobQueryNamesTheDevicesInMappingOrderAndTheTimeBound) {
    // The devices are deliberately not in alphabetical order: a mapping that sorted its keys would
    // ask for a,b,c and fail the c,a,b expected below.
    round({{"c", "P3"}, {"a", "P1"}, {"b", "P2"}});
    const auto reads = table_requests("GET", FakeWes::kJobs);
    ASSERT_EQ(reads.size(), 1u);
    // The colons of the clock's 08:05:09.123 must go out as %3A. The or= part lets through jobs
    // with no start time as well as those already due.
    EXPECT_EQ(reads[0].target,
              "/rest/v1/wes_device_jobs?organization_id=eq.org-1&status=eq.queued&device_id=in.(c,"
              "a,b)&or=(not_before.is.null,not_before.lte.2026-03-01T08%3A05%3A09.123Z)&order="
              "priority.desc,created_at.asc&limit=20&select=id,device_id,instruction,warehouse_"
              "id,attempts");
}

TEST_F(WesClaimRoundTest, AnEmptyMappingSendsNothingAndDoesNotFlush) {
    // One event has to be waiting, otherwise a flush would have nothing to send and the empty
    // request list would prove nothing about it.
    enqueue(1);
    round({});
    EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(WesClaimRoundTest, QueuedJobsAreClaimedInOrderAndHandedBackAsFailed) {
    const std::string org = "org-1";
    // Three of the seven rows qualify and are claimed as j-high (priority 5), j-low (priority 1),
    // j-due. With the clock at 08:05:09.123, a start time of 08:00 is due and 09:00 is not. The
    // last three each miss one filter: organization, device, status.
    wes_.put_jobs(json::array({
        FakeWes::job("j-low", "dev-a", org, {{"priority", 1}, {"attempts", 3}}),
        FakeWes::job("j-high", "dev-a", org, {{"priority", 5}, {"instruction", "lift"}}),
        FakeWes::job("j-later", "dev-b", org, {{"not_before", "2026-03-01T09:00:00.000Z"}}),
        FakeWes::job("j-due", "dev-b", org, {{"not_before", "2026-03-01T08:00:00.000Z"}}),
        FakeWes::job("j-other-org", "dev-a", "org-2"),
        FakeWes::job("j-other-device", "dev-z", org),
        FakeWes::job("j-done", "dev-a", org, {{"status", "claimed"}}),
    }));
    plenwarth::test::LogCapture log;
    round();
    // Highest priority first; each claim names the hub and raises the counter.
    const auto claims = table_requests("PATCH", FakeWes::kJobs);
    ASSERT_EQ(claims.size(), 3u);
    // The status condition makes the claim atomic: if another station took the job after the list
    // was read, the row is no longer queued, the update matches nothing and the job is not taken
    // twice.
    EXPECT_EQ(claims[0].target, "/rest/v1/wes_device_jobs?id=eq.j-high&status=eq.queued");
    const json high = job_row("j-high");
    EXPECT_EQ(high["status"], "claimed");
    EXPECT_EQ(high["claimed_by"], "hub:row-1");
    EXPECT_EQ(high["hub_id"], "row-1");
    EXPECT_EQ(high["claimed_at"], "2026-03-01T08:05:09.123Z");
    EXPECT_EQ(high["attempts"], 1);
    // The new counter is the value read plus one, so 3 becomes 4 here.
    EXPECT_EQ(job_row("j-low")["attempts"], 4);
    EXPECT_EQ(job_row("j-later")["status"], "queued");
    EXPECT_EQ(job_row("j-other-org")["status"], "queued");
    // Five of the six written fields are checked above; the count catches a further column
    // slipping into the update.
    EXPECT_EQ(claims[0].json().size(), 6u);
    EXPECT_EQ(log.count("info 领取 WES 任务 j-high 成功（指令 lift）"), 1u);

    // One "failed" event per claimed job, flushed at the end of the round;
    // the two jobs of dev-a get consecutive numbers.
    const auto sent = wes_.ingested();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0]["job_id"], "j-high");
    EXPECT_EQ(sent[0]["device_id"], "dev-a");
    EXPECT_EQ(sent[0]["event_code"], "failed");
    EXPECT_EQ(sent[0]["organization_id"], "org-1");
    EXPECT_EQ(sent[0]["occurred_at"], "2026-03-01T08:05:09.123Z");
    // Comparing the dumped text pins the payload to exactly these three keys. Key order does not
    // matter, because the JSON library keeps object keys sorted on both sides.
    EXPECT_EQ(sent[0]["payload"].dump(), json({{"instruction", "lift"},
                                               {"message", std::string(kHandBackMessage)},
                                               {"reason_code", "unknown"}})
                                             .dump());
    EXPECT_EQ(sent[1]["job_id"], "j-low");
    EXPECT_EQ(sent[0]["device_seq"], 1);
    EXPECT_EQ(sent[1]["device_seq"], 2);
    EXPECT_EQ(sent[2]["job_id"], "j-due");
    // Numbering is per device, not per round: dev-b starts at 1 although two events of dev-a went
    // before it.
    EXPECT_EQ(sent[2]["device_seq"], 1);
    EXPECT_TRUE(read_outbox_in(outbox()).empty());
}

TEST_F(WesClaimRoundTest, PausedWarehousesAreSkippedWithOnePauseReadPerWarehouse) {
    const std::string org = "org-1";
    // Only the order of the created_at values matters, so "1" to "6" are enough to fix the
    // sequence j1 to j6.
    wes_.put_jobs(json::array({
        FakeWes::job("j1", "dev-a", org, {{"warehouse_id", "W1"}, {"created_at", "1"}}),
        FakeWes::job("j2", "dev-a", org, {{"warehouse_id", "W1"}, {"created_at", "2"}}),
        FakeWes::job("j3", "dev-b", org, {{"warehouse_id", "W2"}, {"created_at", "3"}}),
        FakeWes::job("j4", "dev-b", org, {{"created_at", "4"}}),
        FakeWes::job("j5", "dev-b", org, {{"created_at", "5"}}),
        FakeWes::job("j6", "dev-b", org, {{"created_at", "6"}}),
    }));
    // Only the first row pauses anything in this round. W2 holds the string "true", which does not
    // count as the boolean, so j3 goes through. The row without a warehouse would stop every job,
    // but it belongs to another organization.
    wes_.put_pauses(json::array({
        {{"organization_id", org}, {"warehouse_id", "W1"}, {"paused", true}},
        {{"organization_id", org}, {"warehouse_id", "W2"}, {"paused", "true"}},
        {{"organization_id", "org-2"}, {"warehouse_id", nullptr}, {"paused", true}},
    }));
    plenwarth::test::LogCapture log;
    round();
    const auto reads = table_requests("GET", FakeWes::kPauses);
    ASSERT_EQ(reads.size(), 3u);  // W1, W2, and jobs without a warehouse
    // The query does not name a warehouse: it fetches all pause rows of the organization, and
    // matching them to the job's warehouse happens on the station.
    EXPECT_EQ(reads[0].target,
              "/rest/v1/wes_automation_pauses?organization_id=eq.org-1&select=warehouse_id,paused");
    // The pause is read once for W1 but reported per job, so both j1 and j2 get a line.
    EXPECT_EQ(log.matching("所属仓已暂停自动化编排"),
              (std::vector<std::string>{"info WES 任务 j1 所属仓已暂停自动化编排，本轮不领取",
                                        "info WES 任务 j2 所属仓已暂停自动化编排，本轮不领取"}));
    EXPECT_EQ(job_row("j1")["status"], "queued");
    EXPECT_EQ(handed_back(), (std::vector<std::string>{"j3", "j4", "j5", "j6"}));

    // An organisation-wide pause holds back every job.
    wes_.put_pauses(json::array({{{"organization_id", org}, {"paused", true}}}));
    // W7 has no pause row of its own, so only the row without a warehouse can hold k1 back. Jobs
    // without a warehouse passed in the first round, so k2 staying queued also shows that pause
    // answers do not outlive the round that read them.
    wes_.put_jobs(json::array({FakeWes::job("k1", "dev-a", org, {{"warehouse_id", "W7"}}),
                               FakeWes::job("k2", "dev-a", org)}));
    round();
    EXPECT_EQ(job_row("k1")["status"], "queued");
    EXPECT_EQ(job_row("k2")["status"], "queued");
}

TEST_F(WesClaimRoundTest, AFailedPauseReadCountsAsNotPausedOnceForTheRound) {
    const std::string org = "org-1";
    wes_.put_jobs(json::array({
        FakeWes::job("j1", "dev-a", org, {{"warehouse_id", "W1"}, {"created_at", "1"}}),
        FakeWes::job("j2", "dev-a", org, {{"warehouse_id", "W1"}, {"created_at", "2"}}),
    }));
    // The pause is really in force, and the fault below hits only the first read. If the round
    // asked again for j2, it would get this row and hold j2 back; j2 being handed back shows that
    // the failed answer is remembered for W1.
    wes_.put_pauses(json::array({{{"organization_id", org}, {"paused", true}}}));
    cloud_.set_fault("GET /rest/v1/wes_automation_pauses",
                     {.status = 500, .body = "down", .times = 1});
    plenwarth::test::LogCapture log;
    round();
    EXPECT_EQ(log.count("warning 查询 WES 人工降级总开关失败（fail-open 按未暂停放行）: "), 1u);
    EXPECT_EQ(handed_back(), (std::vector<std::string>{"j1", "j2"}));
}

TEST_F(WesClaimRoundTest, RowsWithoutIdOrDeviceArePassedOverSilently) {
    const std::string org = "org-1";
    json no_id = FakeWes::job("x", "dev-a", org, {{"created_at", "1"}});
    no_id.erase("id");
    json bad_device = FakeWes::job("j-num", "dev-a", org, {{"created_at", "2"}});
    // The table filter still sees "dev-a"; the row as the round reads it does not.
    cloud_.set_fault("GET /rest/v1/wes_device_jobs",
                     {.status = 200,
                      .body = json::array({no_id,
                                           {{"id", "j-num"}, {"device_id", 7}},
                                           {{"id", "j-bare"}, {"device_id", "dev-a"}}})
                                  .dump(),
                      .times = 1});
    // Only the list read is scripted, so the claim still goes to the fake table and needs a real
    // queued row to match.
    wes_.put_jobs(json::array({FakeWes::job("j-bare", "dev-a", org)}));
    plenwarth::test::LogCapture log;
    round();
    const auto claims = table_requests("PATCH", FakeWes::kJobs);
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_EQ(claims[0].query.at("id"), "eq.j-bare");
    // A job without an instruction is claimed and handed back with an empty one.
    EXPECT_EQ(log.count("info 领取 WES 任务 j-bare 成功（指令 ）"), 1u);
    ASSERT_EQ(wes_.ingested().size(), 1u);
    EXPECT_EQ(wes_.ingested()[0]["payload"]["instruction"], "");
    EXPECT_EQ(log.count("j-num"), 0u);
}

TEST_F(WesClaimRoundTest, AClaimThatMatchesNothingOrFailsHandsNothingBack) {
    const std::string org = "org-1";
    struct Row {
        const char* why;
        plenwarth::test::Fault fault;
        std::string line;
    };
    // Losing the job and failing to ask are kept apart. A 200 without a claimed row, be it an
    // empty array or a body that is no array at all, is a warning that the job is gone; an HTTP
    // error is logged as an error with status and body.
    const std::vector<Row> rows{
        {"taken by another claimer",
         {.status = 200, .body = "[]", .times = 1},
         "warning WES 任务 j1 已被取消或抢走，跳过"},
        {"not an array",
         {.status = 200, .body = "{}", .times = 1},
         "warning WES 任务 j1 已被取消或抢走，跳过"},
        {"claim refused",
         {.status = 500, .body = "down", .times = 1},
         "error 领取 WES 任务 j1 失败: Supabase 500 Internal Server Error: down"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // The fake still runs the claim behind a scripted answer: queue the job again.
        wes_.put_jobs(json::array({FakeWes::job("j1", "dev-a", org)}));
        cloud_.set_fault("PATCH /rest/v1/wes_device_jobs", row.fault);
        // A fresh capture per row keeps the count of 1 from including the previous row, which
        // expects the same line.
        plenwarth::test::LogCapture log;
        round();
        EXPECT_EQ(log.count(row.line), 1u);
        // Looks at the outbox as well as the deliveries, so an event queued for a job the station
        // does not hold would be caught even before it is sent.
        EXPECT_TRUE(handed_back().empty());
    }
}

TEST_F(WesClaimRoundTest, AFailedJobReadSkipsTheFlushAndAnEmptyListStillFlushes) {
    enqueue(1);
    // Fails once only, so the second round below gets a genuine empty list.
    cloud_.set_fault("GET /rest/v1/wes_device_jobs", {.status = 503, .body = "busy", .times = 1});
    plenwarth::test::LogCapture log;
    round();
    // Compares the whole log, so the failed read must end the round with this one warning and
    // nothing else.
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"warning 拉取 WES 设备任务失败（通道未就绪时可忽略）: "
                                        "Supabase 503 Service Unavailable: busy"}));
    EXPECT_TRUE(wes_.ingest_requests().empty());

    round();  // the table is empty: nothing to claim, the waiting event goes
    EXPECT_TRUE(table_requests("PATCH", FakeWes::kJobs).empty());
    EXPECT_EQ(wes_.ingest_requests().size(), 1u);
    EXPECT_TRUE(read_outbox_in(outbox()).empty());
}

TEST_F(WesClaimRoundTest, AHandBackThatCannotBeQueuedIsKeptAndQueuedAtTheNextTick) {
    wes_.put_jobs(json::array({FakeWes::job("j1", "dev-a", "org-1")}));
    // The log folder cannot be made: a file stands in its place.
    std::filesystem::remove_all(outbox());
    plenwarth::test::write_all(outbox(), "in the way");
    plenwarth::test::LogCapture log;
    round();
    // The claim is not undone when its hand-back cannot be written, so the event must be kept or
    // the cloud would not hear what became of the job.
    EXPECT_EQ(job_row("j1")["status"], "claimed");
    EXPECT_EQ(log.count("error WES 任务 j1 失败回执入 outbox 失败: 创建 WES outbox 目录失败: "),
              1u);
    ASSERT_EQ(pending_hand_backs().size(), 1u);

    // Still blocked at the next tick: the line again, the event still kept.
    cloud::CloudCfg snapshot;
    // The tick takes its target address from this snapshot, and it has no clock parameter, so the
    // tests that use it check no timestamps.
    snapshot.api_base = cloud_.base_url();
    wes_tick(client(), {{"dev-a", "P1"}}, "row-1", snapshot);
    // One line from the round and one from the tick. The job is no longer queued, so the second
    // comes from retrying the kept event, not from a new claim.
    EXPECT_EQ(log.count("error WES 任务 j1 失败回执入 outbox 失败"), 2u);
    ASSERT_EQ(pending_hand_backs().size(), 1u);

    // Cleared: the kept event is queued and delivered by that tick's flush.
    std::filesystem::remove(outbox());
    wes_tick(client(), {{"dev-a", "P1"}}, "row-1", snapshot);
    EXPECT_TRUE(pending_hand_backs().empty());
    // Arriving within the same tick requires that kept events are queued before the flush runs.
    ASSERT_EQ(wes_.ingested().size(), 1u);
    EXPECT_EQ(wes_.ingested()[0]["job_id"], "j1");
    EXPECT_EQ(wes_.ingested()[0]["event_code"], "failed");
}

}  // namespace
}  // namespace plenwarth::wes::test

namespace plenwarth::wes::test {
namespace {

// A claim whose hand-back never reached the outbox: the cloud accepted it,
// then the answer was lost or the station stopped before writing. What is
// on disk (the claim's intent) is all a restarted station has.
class WesClaimSettleTest : public WesClaimRoundTest {
protected:
    // A new process: nothing kept in memory.
    void restart_and_tick() {
        // Only the memory is cleared. The outbox and the claim intents stay on disk, as they would
        // across a real restart.
        clear_pending_hand_backs_for_tests();
        cloud::CloudCfg snapshot;
        snapshot.api_base = cloud_.base_url();
        wes_tick(client(), {{"dev-a", "P1"}}, "row-1", snapshot);
    }
    // Unlike handed_back(), this ignores the outbox and other event codes: only "failed" events
    // that reached the cloud count. It grows over the whole test, so loops must compare against an
    // earlier size.
    std::vector<std::string> delivered() const {
        std::vector<std::string> out;
        for (const auto& b : wes_.ingested())
            if (b.value("event_code", "") == "failed") out.push_back(b.value("job_id", "-"));
        return out;
    }
};

TEST_F(WesClaimSettleTest, AClaimAcceptedButNeverHandedBackIsHandedBackAtTheNextStart) {
    // One way of losing a hand-back: interrupt breaks the round, and resume removes the obstacle
    // so that the restarted station can succeed.
    struct Row {
        const char* why;
        std::function<void()> interrupt;  // makes the claim round end without an outbox line
        std::function<void()> resume;
    };
    // In the first case the station never learns that it holds the job; in the second it knows,
    // but the event exists only in memory and dies with the process. Either way the intent on disk
    // is what remains.
    const std::vector<Row> rows{
        {"the claim's answer is lost",
         // Every attempt: the client may send the claim again on a new
         // connection, which then matches nothing.
         [&] { cloud_.set_fault("PATCH /rest/v1/wes_device_jobs", {.drop = true}); },
         [&] { cloud_.clear_faults(); }},
        {"the outbox cannot be written, then the station stops",
         [&] {
             std::filesystem::remove_all(outbox());
             plenwarth::test::write_all(outbox(), "in the way");
         },
         [&] { std::filesystem::remove(outbox()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        wes_.put_jobs(
            json::array({FakeWes::job("j1", "dev-a", "org-1", {{"instruction", "lift"}})}));
        // Deliveries of earlier rows remain, so the expected size goes from 0 to 1 in the first
        // row and from 1 to 2 in the second.
        const std::size_t before = delivered().size();
        row.interrupt();
        // The intent must not depend on a good answer to the claim: with the answer dropped, a
        // record made only after success would be missing.
        round();
        // The cloud side did take the claim, so without a hand-back the job would stay claimed
        // with nobody working on it.
        EXPECT_EQ(job_row("j1")["status"], "claimed");
        EXPECT_EQ(delivered().size(), before);
        row.resume();

        plenwarth::test::LogCapture log;
        restart_and_tick();
        // Must stop the test on failure, because back() on an empty list is undefined.
        ASSERT_EQ(delivered().size(), before + 1);
        EXPECT_EQ(delivered().back(), "j1");
        EXPECT_EQ(wes_.ingested().back()["payload"]["instruction"], "lift");
        EXPECT_EQ(log.count("warning WES 任务 j1 已由本机领取但未退回（领取中断），现退回"), 1u);
        // The intent has to go once the job is handed back, or the next start would take it for
        // unsettled again.
        EXPECT_TRUE(claim_intents().empty());

        restart_and_tick();  // settled: never handed back twice
        EXPECT_EQ(delivered().size(), before + 1);
    }
}

TEST_F(WesClaimSettleTest, AnIntentWhoseJobIsNotThisStationsIsDroppedWithoutAHandBack) {
    const std::string org = "org-1";
    struct Row {
        const char* why;
        json row;
    };
    // A job counts as this station's only if it is claimed and claimed_by is "hub:row-1". Each row
    // breaks this differently: still queued, claimed by "hub:row-9", right station but status
    // failed, no row at all.
    const std::vector<Row> rows{
        {"the claim never reached the cloud", FakeWes::job("j1", "dev-a", org)},
        {"another station claimed it",
         FakeWes::job("j1", "dev-a", org, {{"status", "claimed"}, {"claimed_by", "hub:row-9"}})},
        {"the job has moved on",
         FakeWes::job("j1", "dev-a", org, {{"status", "failed"}, {"claimed_by", "hub:row-1"}})},
        {"the job is gone", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        // Written directly, in place of an interrupted round. Without a stored intent both
        // expectations below would hold for no reason, hence the ASSERT.
        ASSERT_TRUE(note_claim_intent({org, "dev-a", "j1", "move", "row-1"}));
        wes_.put_jobs(row.row.is_null() ? json::array() : json::array({row.row}));
        // For the queued row, the empty result also relies on this tick not claiming j1 itself,
        // since a claimed job is handed back as failed.
        restart_and_tick();
        EXPECT_TRUE(delivered().empty());
        EXPECT_TRUE(claim_intents().empty());
    }
    // A look-up that fails keeps the intent for the next tick.
    ASSERT_TRUE(note_claim_intent({org, "dev-a", "j1", "move", "row-1"}));
    // The job table is empty after the last row, so a successful look-up would drop the intent. An
    // error says nothing about who holds the job, and dropping the intent then could lose a
    // hand-back that is still owed.
    cloud_.set_fault("GET /rest/v1/wes_device_jobs", {.status = 503, .times = 1});
    restart_and_tick();
    EXPECT_EQ(claim_intents().size(), 1u);
}

}  // namespace
}  // namespace plenwarth::wes::test
