// The two retry ledgers of standalone mode: fetch jobs and pending split/merge
// operations, on real files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "packvideo/pv_standalone/fetch_jobs.hpp"
#include "packvideo/pv_standalone/pending_ops.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Times are passed into the ledger as arguments, so the tests step through minutes or a day
// without sleeping. The value falls on a whole second, which is why a retry 30 seconds later is
// written as 08:00:30Z with no fraction.
const UtcTime kNow = *parse_rfc3339("2026-03-01T08:00:00Z");

// The length is counted in characters, not bytes. This one takes three bytes in UTF-8, so 300 of
// them are 900 bytes, and a limit that cut at 300 bytes would keep only 100 characters and fail
// the comparisons below.
std::string chinese_text(std::size_t chars) {
    std::string s;
    for (std::size_t i = 0; i < chars; ++i) s += "错";
    return s;
}

// ---- fetch jobs -------------------------------------------------------------

TEST(StandaloneFetchJobs, FailuresBackOffThirtySixtyHundredTwentyTwoFortyThenStop) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    // Element n - 1 is the wait after failure n. The fifth failure has no element because it stops
    // the job instead of scheduling another try.
    const std::chrono::seconds ladder[] = {30s, 60s, 120s, 240s};
    UtcTime t = kNow;
    for (std::uint32_t n = 1; n <= 4; ++n) {
        // Each failure is recorded at the moment the previous wait ran out: at 0, 30, 90 and 210
        // seconds after kNow, with the fifth following at 450. The return value is the attempt
        // count including this failure.
        ASSERT_EQ(jobs.record_failure("j", "fp", "boom", std::nullopt, t), n);
        const FetchJobState& e = jobs.entries().at(0);
        EXPECT_EQ(e.next_retry_at, t + ladder[n - 1]) << n;
        EXPECT_FALSE(e.stopped);
        // The retry time itself counts as due: one nanosecond earlier is refused, the exact
        // instant is accepted.
        EXPECT_FALSE(jobs.should_dispatch("j", "fp", t + ladder[n - 1] - 1ns)) << n;
        EXPECT_TRUE(jobs.should_dispatch("j", "fp", t + ladder[n - 1])) << n;
        t += ladder[n - 1];
    }
    ASSERT_EQ(jobs.record_failure("j", "fp", "boom", std::nullopt, t), 5U);
    EXPECT_TRUE(jobs.entries()[0].stopped);
    EXPECT_FALSE(jobs.entries()[0].next_retry_at);
    // Waiting does not revive a stopped job. The missing retry time must not be taken to mean that
    // it is due at once.
    EXPECT_FALSE(jobs.should_dispatch("j", "fp", t + 24h));
    // Every step reached the file.
    EXPECT_EQ(FetchJobs::load(tmp.path()).entries(), jobs.entries());
}

TEST(StandaloneFetchJobs, ANewFingerprintResetsAStoppedJob) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    // All five failures carry the same time, since recording one counts it whether or not a retry
    // was due. The body is passed so that the reset below has something to drop.
    for (int i = 0; i < 5; ++i)
        jobs.record_failure("j", "fp1", "boom", ordered_json{{"status", "ready"}}, kNow);
    ASSERT_FALSE(jobs.should_dispatch("j", "fp1", kNow));
    // This call is more than a question: asking with a different fingerprint resets the entry, in
    // memory and on disk. The check with fp1 therefore has to come first.
    EXPECT_TRUE(jobs.should_dispatch("j", "fp2", kNow));
    // Members not named here take their defaults, so the equality shows that the count, the stop,
    // the retry time, the error and the owed body are all gone, while the entry itself remains.
    const FetchJobState reset{.job_id = "j", .fingerprint = "fp2"};
    EXPECT_EQ(jobs.entries(), std::vector<FetchJobState>{reset});
    EXPECT_EQ(FetchJobs::load(tmp.path()).entries(), jobs.entries());
    // The ladder starts again.
    EXPECT_EQ(jobs.record_failure("j", "fp2", "boom", std::nullopt, kNow), 1U);
    EXPECT_EQ(jobs.entries()[0].next_retry_at, kNow + 30s);
}

TEST(StandaloneFetchJobs, AnUnknownJobIsDispatchedAndNothingIsWritten) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    EXPECT_TRUE(jobs.should_dispatch("never", "fp", kNow));
    // Neither loading an absent ledger nor asking about an unknown job creates the file.
    EXPECT_FALSE(fs::exists(tmp.path() / std::string(kFetchJobsFile)));
}

TEST(StandaloneFetchJobs, OwedBodiesAreKeptReplacedAndHandedOutWhenDue) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    const ordered_json body1{{"status", "ready"}};
    const ordered_json body2{{"status", "failed"}};
    jobs.record_failure("a", "fa", "e", body1, kNow);
    jobs.record_failure("a", "fa", "e", std::nullopt, kNow);  // no body: the owed one stays
    EXPECT_EQ(jobs.entries()[0].pending_writeback, body1);
    jobs.record_failure("b", "fb", "e", std::nullopt, kNow);  // owes nothing
    // Job a has failed twice, so its body is due after 60 seconds and not at 59. Job b failed once
    // and is due after 30, yet it is missing from the result because it owes no body.
    EXPECT_TRUE(jobs.pending_writebacks(kNow + 59s).empty());
    EXPECT_EQ(jobs.pending_writebacks(kNow + 60s),
              (std::vector<FetchWriteback>{{"a", "fa", body1}}));
    jobs.record_failure("a", "fa", "e", body2, kNow);
    EXPECT_EQ(jobs.entries()[0].pending_writeback, body2);

    // Delivered while it still had tries: the entry goes.
    jobs.clear_writeback("a");
    ASSERT_EQ(jobs.entries().size(), 1U);
    EXPECT_EQ(jobs.entries()[0].job_id, "b");
    // Nothing owed and an unknown job: no change.
    jobs.clear_writeback("missing");
    // Job b has an entry but no body. Removing it here would lose its attempt count and its wait.
    jobs.clear_writeback("b");
    EXPECT_EQ(jobs.entries().size(), 1U);
}

TEST(StandaloneFetchJobs, AStoppedJobKeepsItsEntryButNeverHandsOutItsBody) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    for (int i = 0; i < 5; ++i) jobs.record_failure("j", "fp", "e", ordered_json{{"x", 1}}, kNow);
    EXPECT_TRUE(jobs.pending_writebacks(kNow + 24h).empty());
    // Delivering the body of a stopped job clears only the body. If the entry went too, the job
    // would count as unknown and be dispatched again.
    jobs.clear_writeback("j");
    ASSERT_EQ(jobs.entries().size(), 1U);
    EXPECT_FALSE(jobs.entries()[0].pending_writeback);
    EXPECT_EQ(jobs.entries()[0].attempts, 5U);
    EXPECT_TRUE(jobs.entries()[0].stopped);
    EXPECT_EQ(FetchJobs::load(tmp.path()).entries(), jobs.entries());
    // Success removes the entry even when it is stopped, and the file is left holding an empty
    // array rather than being deleted.
    jobs.record_success("j");
    EXPECT_TRUE(jobs.entries().empty());
    EXPECT_EQ(test::read_all(tmp.path() / std::string(kFetchJobsFile)), "[]");
}

TEST(StandaloneFetchJobs, ErrorsAreKeptToThreeHundredCharacters) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    jobs.record_failure("j", "fp", chinese_text(500), std::nullopt, kNow);
    EXPECT_EQ(jobs.entries()[0].last_error, chinese_text(300));
}

TEST(StandaloneFetchJobs, TheFileIsWrittenWithEveryMemberAndReadStrictly) {
    test::TempDir tmp;
    FetchJobs jobs = FetchJobs::load(tmp.path());
    jobs.record_failure("j", "fp", "e", std::nullopt, kNow);
    const std::string text = test::read_all(tmp.path() / std::string(kFetchJobsFile));
    EXPECT_EQ(text, R"([
  {
    "job_id": "j",
    "fingerprint": "fp",
    "attempts": 1,
    "next_retry_at": "2026-03-01T08:00:30Z",
    "stopped": false,
    "last_error": "e",
    "pending_writeback": null
  }
])");
    // The cases start from an entry the ledger wrote itself, so each rejected text differs from a
    // valid one in a single respect.
    auto entry = ordered_json::parse(text)[0];
    struct Case {
        const char* why;
        std::string text;
        std::size_t entries;
    };
    auto without = [&](const char* key) {
        auto e = entry;
        e.erase(key);
        return ordered_json::array({e}).dump();
    };
    // The duplicate is made by editing text because a JSON object in memory holds a key once. The
    // nine characters replaced are the quoted name, giving "stopped":true,"stopped":false.
    std::string repeated = ordered_json::array({entry}).dump();
    repeated.replace(repeated.find("\"stopped\""), 9, "\"stopped\":true,\"stopped\"");
    // A rejected file yields an empty ledger, not an error. Only job_id, fingerprint and attempts
    // are required, and the top level must be an array, so a bare object is refused even when its
    // members are valid.
    const Case cases[] = {
        {"as written", text, 1},
        {"no attempts", without("attempts"), 0},
        {"no job_id", without("job_id"), 0},
        {"no fingerprint", without("fingerprint"), 0},
        {"no optional members",
         [&] {
             auto e = entry;
             for (const char* k : {"next_retry_at", "stopped", "last_error", "pending_writeback"})
                 e.erase(k);
             return ordered_json::array({e}).dump();
         }(),
         1},
        {"a repeated member", repeated, 0},
        {"an object", entry.dump(), 0},
    };
    for (const Case& c : cases) {
        test::write_all(tmp.path() / std::string(kFetchJobsFile), c.text);
        EXPECT_EQ(FetchJobs::load(tmp.path()).entries().size(), c.entries) << c.why;
    }
}

TEST(StandaloneFetchJobs, EachFailureIsMirroredIntoTheJobsRetrievalCopy) {
    test::TempDir tmp;
    const RetrievalCopy copy{.job_id = "j",
                             .segment_local_id = "s",
                             .file_name = "j.mp4",
                             .sha256 = std::string(64, 'a'),
                             .request_token_hash = std::string(64, 'b'),
                             .expires_at = kNow + 1h,
                             .created_at = kNow};
    // The second copy differs only in job and file name, so an update matched on anything but the
    // job id would show up in it.
    RetrievalCopy other = copy;
    other.job_id = "k";
    other.file_name = "k.mp4";
    ASSERT_TRUE(save_copies(tmp.path(), {copy, other}));
    FetchJobs jobs = FetchJobs::load(tmp.path());
    // Failures come one minute apart so the mirrored time has to follow the time of each failure.
    // The third, at two minutes, waits 120 seconds and so gives four minutes after kNow.
    for (int i = 0; i < 5; ++i) {
        jobs.record_failure("j", "fp", "e", std::nullopt, kNow + std::chrono::minutes(i));
        const auto copies = load_copies(tmp.path());
        ASSERT_EQ(copies.size(), 2U);
        EXPECT_EQ(copies[0].attempts, jobs.entries()[0].attempts);
        EXPECT_EQ(copies[0].next_retry_at, jobs.entries()[0].next_retry_at);
        EXPECT_EQ(copies[1], other);
    }
    EXPECT_FALSE(load_copies(tmp.path())[0].next_retry_at);  // stopped: no next try

    // A job without a copy leaves the copies file alone.
    test::TempDir bare;
    FetchJobs alone = FetchJobs::load(bare.path());
    alone.record_failure("j", "fp", "e", std::nullopt, kNow);
    EXPECT_FALSE(fs::exists(bare.path() / std::string(kRetrievalsFile)));
}

// ---- pending ops ------------------------------------------------------------

TEST(StandalonePendingOps, TheThirdFailureWithTheSameFlagsStopsTheOperation) {
    test::TempDir tmp;
    PendingOps ops = PendingOps::load(tmp.path());
    EXPECT_TRUE(ops.should_dispatch("w:split", "f1"));
    EXPECT_FALSE(fs::exists(tmp.path() / std::string(kPendingOpsFile)));  // nothing written
    // This ledger takes no time: a failed operation may be retried at once, and only the count
    // limits it. Dispatch is still allowed after two failures and refused after the third.
    for (std::uint32_t n = 1; n <= 3; ++n) {
        EXPECT_TRUE(ops.should_dispatch("w:split", "f1")) << n;
        EXPECT_EQ(ops.record_failure("w:split", "w", "split", "f1", "boom"), n);
    }
    EXPECT_FALSE(ops.should_dispatch("w:split", "f1"));
    // A failure on a stopped entry still counts.
    EXPECT_EQ(ops.record_failure("w:split", "w", "split", "f1", "boom"), 4U);
    EXPECT_EQ(PendingOps::load(tmp.path()).entries(), ops.entries());

    // Changed flags reset it; the next failure counts 1.
    EXPECT_TRUE(ops.should_dispatch("w:split", "f2"));
    // The reset keeps key, window and op and takes over the new fingerprint.
    const PendingOpState reset{
        .key = "w:split", .window_id = "w", .op = "split", .fingerprint = "f2"};
    EXPECT_EQ(ops.entries(), std::vector<PendingOpState>{reset});
    EXPECT_EQ(PendingOps::load(tmp.path()).entries(), ops.entries());
    EXPECT_EQ(ops.record_failure("w:split", "w", "split", "f2", "boom"), 1U);
}

TEST(StandalonePendingOps, AnExistingEntryKeepsItsOwnWindowOpAndFingerprint) {
    test::TempDir tmp;
    PendingOps ops = PendingOps::load(tmp.path());
    ops.record_failure("w:merge", "w", "merge", "f1", "e");
    // The entry is found by key alone. For an existing one, the window, op and fingerprint passed
    // here are ignored, while the error is replaced. A changed fingerprint is taken over by
    // should_dispatch, not by recording a failure.
    ops.record_failure("w:merge", "other", "split", "f9", "e2");
    const PendingOpState& e = ops.entries().at(0);
    EXPECT_EQ(e.window_id, "w");
    EXPECT_EQ(e.op, "merge");
    EXPECT_EQ(e.fingerprint, "f1");
    EXPECT_EQ(e.last_error, "e2");
    ops.record_failure("w:merge", "w", "merge", "f1", chinese_text(500));
    EXPECT_EQ(ops.entries()[0].last_error, chinese_text(300));
}

TEST(StandalonePendingOps, ParkedFlagsAreOwedUntilClearedOrTheFlagsChange) {
    test::TempDir tmp;
    PendingOps ops = PendingOps::load(tmp.path());
    const ordered_json flags{{"split_error", "x"}, {"keep", true}};
    // Three failures stop the operation before its flags are parked, which sets up the check that
    // a stop does not hold them back.
    for (int i = 0; i < 3; ++i) ops.record_failure("w:split", "w", "split", "f1", "e");
    ops.set_pending_flags("w:split", "w", "split", "f1", flags);
    // No failure was recorded under this key, so parking flags creates the entry itself, with a
    // count of zero.
    ops.set_pending_flags("v:merge", "v", "merge", "g1", ordered_json{{"merge_error", "y"}});
    // Yielded although stopped.
    EXPECT_EQ(ops.pending_flag_writes(),
              (std::vector<PendingFlagWrite>{
                  {"w:split", "w", flags}, {"v:merge", "v", ordered_json{{"merge_error", "y"}}}}));
    EXPECT_EQ(ops.entries()[1].attempts, 0U);
    EXPECT_EQ(PendingOps::load(tmp.path()).entries(), ops.entries());

    // A successful retry forgets the entry, counts included.
    ops.clear("w:split");
    EXPECT_TRUE(ops.should_dispatch("w:split", "f1"));
    EXPECT_EQ(ops.record_failure("w:split", "w", "split", "f1", "e"), 1U);

    // Changed flags drop what was still owed.
    EXPECT_TRUE(ops.should_dispatch("v:merge", "g2"));
    EXPECT_FALSE(ops.entries()[1].pending_flags);
    EXPECT_EQ(ops.pending_flag_writes().size(), 0U);
}

TEST(StandalonePendingOps, ADamagedFileIsAnEmptyLedgerUntilTheNextSave) {
    test::TempDir tmp;
    const fs::path file = tmp.path() / std::string(kPendingOpsFile);
    // This entry lacks attempts, which is required, so the whole file is refused.
    const std::string lacking =
        R"([{"key": "w:split", "window_id": "w", "op": "split", "fingerprint": "f"}])";
    test::write_all(file, lacking);
    PendingOps ops = PendingOps::load(tmp.path());
    EXPECT_TRUE(ops.entries().empty());
    // Loading leaves the damaged text in place. The next save replaces the file completely, so the
    // w:split entry is not carried over.
    EXPECT_EQ(test::read_all(file), lacking);
    ops.record_failure("v:merge", "v", "merge", "g", "e");
    EXPECT_EQ(PendingOps::load(tmp.path()).entries().size(), 1U);
    EXPECT_EQ(PendingOps::load(tmp.path()).entries()[0].key, "v:merge");

    // Optional members may be missing.
    test::write_all(
        file,
        R"([{"key": "w:split", "window_id": "w", "op": "split", "fingerprint": "f", "attempts": 2}])");
    const auto loaded = PendingOps::load(tmp.path()).entries();
    ASSERT_EQ(loaded.size(), 1U);
    EXPECT_FALSE(loaded[0].stopped);
    EXPECT_FALSE(loaded[0].last_error);
    EXPECT_FALSE(loaded[0].pending_flags);
    EXPECT_EQ(loaded[0].attempts, 2U);

    // Written with all eight members, absent ones as null.
    PendingOps fresh = PendingOps::load(tmp.path() / "fresh");
    // The folder does not exist yet: loading from it gives an empty ledger, and the first save
    // creates it.
    fresh.record_failure("w:split", "w", "split", "f", "e");
    EXPECT_EQ(test::read_all(tmp.path() / "fresh" / std::string(kPendingOpsFile)), R"([
  {
    "key": "w:split",
    "window_id": "w",
    "op": "split",
    "fingerprint": "f",
    "attempts": 1,
    "stopped": false,
    "last_error": "e",
    "pending_flags": null
  }
])");
}

}  // namespace
}  // namespace plenwarth::pv_standalone
