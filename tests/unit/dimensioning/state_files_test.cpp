// The dimensioning files beside config.toml as they are read: the sync state
// (and its write cycle), the monthly counters and the offline queues. A read
// never rewrites a file; broken files read as their defaults.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "dimensioning/dim_queue.hpp"
#include "dimensioning/dim_stats.hpp"
#include "dimensioning/sync_state.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A missing file gives a marker text, so a comparison fails with a readable message.
std::string slurp(const fs::path& p) { return read_file(p).value_or("<missing>"); }

// Binary mode keeps line ends and invalid bytes exactly as the rows give them. The temporary
// stream closes at the end of the statement, so the next read sees the full text.
void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

TEST(SyncState, Reading) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-sync-state.json";
    const DimSyncState none{};
    DimSyncState flush_only;
    flush_only.last_flush_at = "2025-01-01T00:00:00+00:00";
    DimSyncState full;
    full.last_upload_success_at = "u";
    full.last_flush_at = "f";
    full.calibration_reported_a = ojson::parse(R"({"z":1,"a":[true]})");
    full.calibration_reported_b = ojson(7);
    struct Row {
        const char* text;
        DimSyncState want;
    };
    // Reading is all or nothing. One value of the wrong type, a repeated known key, text after the
    // closing brace or an invalid byte drops the whole state, while unknown keys and surrounding
    // blanks are ignored. The array form needs exactly four elements: three or five give the
    // defaults. An explicit null equals an absent member.
    const Row rows[] = {
        {"", none},
        {"   \n", none},
        {"null", none},
        {"not json", none},
        {"[]", none},
        {"\"text\"", none},
        {R"({"last_flush_at":"2025-01-01T00:00:00+00:00","other":{"x":1}})", flush_only},
        {R"({"last_upload_success_at":5})", none},
        {R"({"last_upload_success_at":"u","last_upload_success_at":"v"})", none},
        {R"({"calibration_reported_a":1,"calibration_reported_a":1})", none},
        {R"({"last_flush_at":"2025-01-01T00:00:00+00:00"} x)", none},
        {R"({"last_flush_at":"2025-01-01T00:00:00+00:00"}{})", none},
        {R"( {"last_flush_at":"2025-01-01T00:00:00+00:00"} )", flush_only},
        {R"({"last_upload_success_at":"u","last_flush_at":"f",)"
         R"("calibration_reported_a":{"z":1,"a":[true]},"calibration_reported_b":7})",
         full},
        {R"(["u","f",{"z":1,"a":[true]},7])", full},
        {R"([null,"2025-01-01T00:00:00+00:00",null,null])", flush_only},
        {R"([null,"2025-01-01T00:00:00+00:00",null])", none},
        {R"([null,"2025-01-01T00:00:00+00:00",null,null,null])", none},
        {R"({"last_upload_success_at":null,"calibration_reported_b":null})", none},
        {"{\"last_flush_at\":\"\xff\"}", none},
    };
    for (const auto& r : rows) {
        write(p, r.text);
        EXPECT_EQ(load_sync_state_at(p), r.want) << r.text;
        EXPECT_EQ(slurp(p), r.text) << "a read never rewrites";
    }
    // A missing file gives the same defaults as a broken one, so the result does not tell them
    // apart.
    EXPECT_EQ(load_sync_state_at(tmp.path() / "missing.json"), none);
}

TEST(SyncState, WriteCycleKeepsWhatItDoesNotChange) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-sync-state.json";
    write(p, R"({"last_flush_at":"f","other":1,"calibration_reported_b":{"z":1,"a":2}})");
    // The update loads the state, lets the callback change it and writes back the four known
    // fields. last_flush_at survives, the unknown member other is not carried over, and the
    // calibration object comes back with its keys sorted.
    ASSERT_TRUE(update_sync_state_at(p, [](DimSyncState& s) { s.last_upload_success_at = "u"; }));
    EXPECT_EQ(slurp(p), R"({"last_upload_success_at":"u","last_flush_at":"f",)"
                        R"("calibration_reported_a":null,"calibration_reported_b":{"a":2,"z":1}})");
    // The new text goes through this neighbouring file, which the final rename uses up; one left
    // behind would mean that the swap did not finish.
    EXPECT_FALSE(fs::exists(tmp.path() / "dimensioning-sync-state.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions: read and write for the
    // owner, nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An unreadable file is replaced by a fresh state.
    write(p, R"({"last_upload_success_at":5,"calibration_reported_a":{"x":1}})");
    ASSERT_TRUE(update_sync_state_at(p, [](DimSyncState& s) { s.last_flush_at = "g"; }));
    // The wrong type in one member makes the load return defaults, so the calibration value
    // {"x":1} is lost as well.
    EXPECT_EQ(slurp(p), R"({"last_upload_success_at":null,"last_flush_at":"g",)"
                        R"("calibration_reported_a":null,"calibration_reported_b":null})");
}

TEST(SyncState, UploadMarks) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-sync-state.json";
    // The time is stored as the text passed in, unparsed, which is why t2 and t3 work below. No
    // file exists yet, so this call also creates it.
    ASSERT_TRUE(record_upload_success_at(p, "2025-01-01T00:00:00.120+00:00", false));
    EXPECT_EQ(slurp(p),
              R"({"last_upload_success_at":"2025-01-01T00:00:00.120+00:00","last_flush_at":null,)"
              R"("calibration_reported_a":null,"calibration_reported_b":null})");
    // True sets both marks to the same time; false moves only the upload mark.
    ASSERT_TRUE(record_upload_success_at(p, "t2", true));
    EXPECT_EQ(load_sync_state_at(p).last_flush_at, "t2");
    EXPECT_EQ(load_sync_state_at(p).last_upload_success_at, "t2");
    ASSERT_TRUE(record_upload_success_at(p, "t3", false));
    EXPECT_EQ(load_sync_state_at(p).last_flush_at, "t2") << "kept without the flush mark";
    EXPECT_EQ(load_sync_state_at(p).last_upload_success_at, "t3");
}

TEST(SyncState, FailedWritesLeaveTheFile) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-sync-state.json";
    write(p, R"({"last_flush_at":"f"})");
    // The temporary file cannot be created: a folder holds its name.
    fs::create_directories(tmp.path() / "dimensioning-sync-state.json.tmp");
    auto r = update_sync_state_at(p, [](DimSyncState& s) { s.last_flush_at = "g"; });
    ASSERT_FALSE(r);
    // The two messages tell which step failed: writing the temporary file here, replacing the
    // target below.
    EXPECT_TRUE(r.error().starts_with("写入量方同步状态失败：")) << r.error();
    EXPECT_EQ(slurp(p), R"({"last_flush_at":"f"})");

    // The rename cannot replace a folder standing at the path.
    const fs::path dir = tmp.path() / "sub";
    const fs::path q = dir / "dimensioning-sync-state.json";
    // A file cannot be renamed over a folder. The temporary file beside it can still be written,
    // which is what brings the update to its second step.
    fs::create_directories(q / "inside");
    auto r2 = update_sync_state_at(q, [](DimSyncState& s) { s.last_flush_at = "g"; });
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().starts_with("替换量方同步状态失败：")) << r2.error();
    EXPECT_TRUE(fs::is_directory(q / "inside"));
}

// In zones half an hour or more ahead of UTC this moment is already in April, so the expected
// month 2025-03 holds the counters to UTC.
const UtcTime kMarch = *parse_rfc3339("2025-03-31T23:30:00Z");

TEST(MonthlyCounters, SummaryAndBrokenFiles) {
    test::TempDir tmp;
    const fs::path p = tmp.path() / "dimensioning-stats.json";
    auto summary = [&](std::int64_t measured, std::int64_t rejected) {
        return json{{"measured", measured}, {"month", "2025-03"}, {"rejected", rejected}};
    };
    EXPECT_EQ(dim_dispatch::monthly_summary(p, kMarch), summary(0, 0)) << "no file";
    EXPECT_FALSE(fs::exists(p)) << "a summary writes nothing";

    struct Row {
        const char* text;
        json want;
        bool moved_aside;
    };
    // Inside a readable object, counts that are not signed 64-bit integers read as 0, among them
    // 3.0 and 9223372036854775808, one above the largest; -5 is kept. Broken JSON, or a whole
    // document that is an array, number or string, moves the file aside. Null, blank text and
    // invalid UTF-8 also give zeros but leave the file in place.
    const Row rows[] = {
        {R"({"months":{"2025-03":{"measured":4,"rejected":2},"2025-02":{"measured":9}}})",
         summary(4, 2), false},
        {R"({"months":{"2025-03":{"measured":3.5,"rejected":"2"}}})", summary(0, 0), false},
        {R"({"months":{"2025-03":{"measured":3.0,"rejected":-5}}})", summary(0, -5), false},
        {R"({"months":{"2025-03":{"measured":9223372036854775808}}})", summary(0, 0), false},
        {R"({"months":{"2025-03":[1,2]}})", summary(0, 0), false},
        {R"({"months":[]})", summary(0, 0), false},
        {R"({"months":{"2025-04":{"measured":1}}})", summary(0, 0), false},
        {"null", summary(0, 0), false},
        {"  \n\t", summary(0, 0), false},
        {"\xff\xfe", summary(0, 0), false},
        {"{broken", summary(0, 0), true},
        {"[1,2]", summary(0, 0), true},
        {"42", summary(0, 0), true},
        {"\"months\"", summary(0, 0), true},
    };
    for (const auto& r : rows) {
        // Every row gives the same aside name, since the name comes from the fixed kMarch. Without
        // this clearing, a file moved by one row would still be there for the next.
        for (const auto& e : fs::directory_iterator(tmp.path())) fs::remove(e.path());
        write(p, r.text);
        EXPECT_EQ(dim_dispatch::monthly_summary(p, kMarch), r.want) << r.text;
        const fs::path aside =
            tmp.path() / ("dimensioning-stats.json.bad-" + std::to_string(unix_seconds(kMarch)));
        if (r.moved_aside) {
            EXPECT_FALSE(fs::exists(p)) << r.text;
            EXPECT_EQ(slurp(aside), r.text);
        } else {
            EXPECT_EQ(slurp(p), r.text) << "left in place";
            EXPECT_FALSE(fs::exists(aside)) << r.text;
        }
    }
    write(p, R"({"months":{}})");
    EXPECT_EQ(dim_dispatch::load_stats(p, kMarch), json::parse(R"({"months":{}})"));
    write(p, R"({"x":1})");
    // No months member is added to a document that lacks one.
    EXPECT_EQ(dim_dispatch::load_stats(p, kMarch), json::parse(R"({"x":1})")) << "as parsed";
}

TEST(OfflineQueues, LinesCountsAndFirstReason) {
    test::TempDir tmp;
    const fs::path q = tmp.path() / "dimensioning-queue.jsonl";
    const fs::path ev = tmp.path() / "dimensioning-evidence-queue.jsonl";
    EXPECT_EQ(queue_count(q), 0u);
    // The functions for bad lines and dead letters take the queue's own path and find their files
    // beside it.
    EXPECT_EQ(queue_bad_count(q), 0u);
    EXPECT_EQ(deadletter_count(q), 0u);
    EXPECT_EQ(deadletter_first_reason(q), std::nullopt);
    EXPECT_EQ(evidence_queue_count(ev), 0u);

    // Of the ten non-blank lines, a, b and i read and seven do not: broken JSON, a repeated key,
    // attempts of -1 and of 4294967296 (2 to the 32nd, one too many for 32 bits), a missing
    // payload, text after the object and a short array. A carriage return, blanks around a line
    // and a missing last line break do no harm.
    const std::string queue_text =
        "{\"client_ref\":\"a\",\"payload\":{\"z\":1,\"a\":2},\"queued_at\":\"t\"}\r\n"
        "   \n\n"
        "  {\"client_ref\":\"b\",\"payload\":null,\"queued_at\":\"t\",\"attempts\":3,"
        "\"evidence\":{\"rgb\":\"AA==\",\"depth\":null},\"other\":[1]}  \n"
        "not json\n"
        "{\"client_ref\":\"c\",\"client_ref\":\"c\",\"payload\":1,\"queued_at\":\"t\"}\n"
        "{\"client_ref\":\"d\",\"payload\":1,\"queued_at\":\"t\",\"attempts\":-1}\n"
        "{\"client_ref\":\"e\",\"payload\":1,\"queued_at\":\"t\",\"attempts\":4294967296}\n"
        "{\"client_ref\":\"f\",\"queued_at\":\"t\"}\n"
        "{\"client_ref\":\"g\",\"payload\":1,\"queued_at\":\"t\",\"evidence\":null} x\n"
        "[\"h\",1,\"t\"]\n"
        "{\"client_ref\":\"i\",\"payload\":1,\"queued_at\":\"t\",\"evidence\":null}";
    write(q, queue_text);
    write(tmp.path() / "dimensioning-queue.bad.jsonl", "one\n \n two\r\n");
    write(tmp.path() / "dimensioning-deadletter.jsonl",
          "{\"reason\":\"gone\",\"client_ref\":\"x\"}\r\n\n junk \n");

    const auto raw = queue_load_raw(q);
    ASSERT_EQ(raw.entries.size(), 3u);
    EXPECT_EQ(raw.entries[0].client_ref, "a");
    // The payload keeps its key order, z before a; a parse into the sorting json type would change
    // it.
    EXPECT_EQ(raw.entries[0].payload.dump(), R"({"z":1,"a":2})");
    EXPECT_EQ(raw.entries[0].attempts, 0u);
    EXPECT_FALSE(raw.entries[0].evidence);
    EXPECT_EQ(raw.entries[1].attempts, 3u);
    // A null depth and the member not given at all both read as unset.
    EXPECT_EQ(raw.entries[1].evidence, (EvidenceJpegsB64{"AA==", std::nullopt, std::nullopt}));
    EXPECT_EQ(raw.entries[2].client_ref, "i");
    EXPECT_EQ(raw.unreadable.size(), 7u);
    EXPECT_EQ(raw.unreadable[0], "not json");
    EXPECT_EQ(queue_count(q), 3u);
    // Seven lines still in the queue plus two non-blank lines in the bad file beside it.
    EXPECT_EQ(queue_bad_count(q), 7u + 2u);
    // Dead letters are counted by non-blank lines, so junk counts too.
    EXPECT_EQ(deadletter_count(q), 2u);
    EXPECT_EQ(deadletter_first_reason(q), "gone");
    EXPECT_EQ(queue_load(q), raw.entries);

    struct Reason {
        const char* text;
        std::optional<std::string> want;
    };
    // Only the first line is asked, and it must be an object with a text reason. A blank first
    // line already gives nothing, even when a later line has a reason; blanks around the object do
    // not matter.
    const Reason reasons[] = {
        {"", std::nullopt},
        {"\n{\"reason\":\"later\"}\n", std::nullopt},
        {"{\"reason\":5}\n", std::nullopt},
        {"[\"reason\"]\n", std::nullopt},
        {"{\"client_ref\":\"x\"}\n", std::nullopt},
        {"{\"reason\":\"r\"} trailing\n", std::nullopt},
        {"  {\"reason\":\"r\"}  ", "r"},
    };
    for (const auto& r : reasons) {
        write(tmp.path() / "dimensioning-deadletter.jsonl", r.text);
        EXPECT_EQ(deadletter_first_reason(q), r.want) << r.text;
    }

    write(ev,
          "{\"client_ref\":\"a\",\"queued_at\":\"t\",\"items\":[{\"kind\":\"rgb\","
          "\"jpeg_b64\":\"AA==\"}]}\n"
          "{\"client_ref\":\"b\",\"queued_at\":\"t\",\"expires_at_unix\":-4,\"items\":[]}\n"
          "{\"client_ref\":\"c\",\"queued_at\":\"t\",\"items\":[{\"kind\":\"rgb\"}]}\n"
          "{\"client_ref\":\"d\",\"queued_at\":\"t\"}\n"
          "{\"client_ref\":\"e\",\"queued_at\":\"t\",\"expires_at_unix\":1.5,\"items\":[]}\n");
    // The item in c lacks its image text, d lacks items and e has a fractional expiry, so three
    // lines are unreadable.
    const auto evraw = evidence_queue_load_raw(ev);
    ASSERT_EQ(evraw.entries.size(), 2u);
    // Members left out of the item read as empty text and false.
    EXPECT_EQ(evraw.entries[0].items,
              (std::vector<EvidenceQueueItem>{{"rgb", "", "", "AA==", false}}));
    // The negative expiry is returned as it stands; loading does not drop the entry for its age.
    EXPECT_EQ(evraw.entries[1].expires_at_unix, -4);
    EXPECT_EQ(evraw.unreadable.size(), 3u);
    EXPECT_EQ(evidence_queue_count(ev), 2u);
    EXPECT_EQ(slurp(q), queue_text) << "reads never rewrite";
}

TEST(OfflineQueues, PathsBesideTheConfiguration) {
    // A bare file name has no folder, so the sibling is a bare name too.
    EXPECT_EQ(sibling_path("dimensioning-queue.jsonl", "x.json"), fs::path("x.json"));
    EXPECT_EQ(sibling_path("/d/dimensioning-queue.jsonl", "x.json"), fs::path("/d/x.json"));
    EXPECT_EQ(evidence_queue_path().parent_path(), queue_path().parent_path());
    EXPECT_EQ(queue_path().filename(), "dimensioning-queue.jsonl");
    EXPECT_EQ(sync_state_path().filename(), "dimensioning-sync-state.json");
    EXPECT_EQ(stats_file().parent_path(), queue_path().parent_path());
}

}  // namespace
}  // namespace plenwarth::dimensioning
