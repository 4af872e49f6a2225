/*
 * Exercises the on-disk segment index: loading with fallbacks, strict parsing, saving, lookup by
 * id and closing of open segments. Small builders make index JSON, a test plants it in a temporary
 * folder or parses it directly, and the result is compared with the struct, the saved bytes, the
 * log and the audit file. A load that fails still yields an empty index, so those checks look at
 * the traces left behind rather than at an error value. Parsing, serialising and saving do report
 * errors, and the tests read their text.
 */
#include "packvideo/pv_standalone/local_index.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/time.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// One fixed load time keeps the moved-aside file name predictable: its suffix is this time in Unix
// seconds, 1772352000.
const UtcTime kNow = *parse_rfc3339("2026-03-01T08:00:00Z");

// One segment object with all seventeen keys.
ordered_json segment_json(const std::string& id, const std::string& state = "pending_bind") {
    // Both arguments are pasted into the JSON text unescaped, so they must not hold quotes or
    // backslashes. The defaults form a segment that loads; a test then changes just the key it is
    // about.
    return ordered_json::parse(R"({
        "hub_local_id": ")" + id +
                               R"(", "hub_seq": 7, "state": ")" + state + R"(",
        "started_at": "2026-03-01T07:00:00Z", "started_at_local": "2026-03-01 15:00:00",
        "clock_offset_ms": -12, "ended_at": null, "tracking_id": null, "scan_code": "SC1",
        "scan_timing_mode": "seal_scan", "file_names": ["cam1/seg-1.mp4"], "sha256": null,
        "recovered": false, "parent_local_id": null, "merged_into_local_id": null,
        "cloud_window_id": null, "local_file_expired": false})");
}

// Wraps the segments in the top-level object. Passing false leaves next_seq out, which makes the
// text one the parser refuses.
std::string index_text(const std::vector<ordered_json>& segments, bool with_next_seq = true) {
    ordered_json j;
    j["segments"] = segments;
    if (with_next_seq) j["next_seq"] = 9;
    return j.dump(2);
}

// The files of `dir`, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    // A directory iterator gives entries in no fixed order, so the names are sorted before they
    // are compared with a literal list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// An absent file is the normal first start, so load neither warns nor creates anything. The same
// holds when the path exists but cannot be read as a file.
TEST(StandaloneLocalIndex, AMissingOrUnreadableFileIsTheEmptyIndexSilently) {
    test::TempDir tmp;
    test::LogCapture logs;
    EXPECT_EQ(LocalIndex::load(tmp.path() / "absent", kNow), LocalIndex{});
    // A folder in the file's place cannot be read either.
    fs::create_directory(tmp.path() / std::string(kIndexFile));
    EXPECT_EQ(LocalIndex::load(tmp.path(), kNow), LocalIndex{});
    // The folder still has its own name, so a read failure does not trigger the move-aside that a
    // parse failure does.
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{std::string(kIndexFile)});
    EXPECT_TRUE(logs.lines().empty());
}

TEST(StandaloneLocalIndex, AnUnparsableFileIsMovedAsideWithOneWarningAndOneAuditLine) {
    // Drops one key from a segment that otherwise loads, so a refusal can only come from that key
    // being required.
    auto without = [](const char* key) {
        auto s = segment_json("a");
        s.erase(key);
        return index_text({s});
    };
    // Puts a wrong value under one key and leaves the rest of the segment loadable.
    auto with = [](const char* key, ordered_json value) {
        auto s = segment_json("a");
        s[key] = std::move(value);
        return index_text({s});
    };
    std::string repeated = index_text({segment_json("a")});
    // A JSON object in memory cannot hold one key twice, so the repeat is made in the text. The 12
    // is the length of "hub_seq": 7 with its quotes, colon, space and digit, as dump(2) writes it.
    repeated.replace(repeated.find("\"hub_seq\": 7"), 12, "\"hub_seq\": 7, \"hub_seq\": 8");
    struct Case {
        const char* why;
        std::string text;
    };
    // The cases cover the file as a whole, the top-level keys, the keys of a segment and single
    // values. One bad segment refuses the whole file; nothing is salvaged from it.
    const Case cases[] = {
        {"empty file", ""},
        {"no next_seq", index_text({segment_json("a")}, false)},
        {"no segments", R"({"next_seq": 1})"},
        {"state with a capital", index_text({segment_json("a", "Open")})},
        {"state outside the six", index_text({segment_json("a", "closed")})},
        {"no scan_timing_mode", without("scan_timing_mode")},
        {"no hub_local_id", without("hub_local_id")},
        {"no started_at", without("started_at")},
        {"no clock_offset_ms", without("clock_offset_ms")},
        {"a repeated key", repeated},
        {"a wrong type", with("hub_seq", "7")},
        {"a negative sequence", with("hub_seq", -1)},
        {"a time that is not RFC 3339", with("started_at", "yesterday")},
        {"a null where a list belongs", with("file_names", nullptr)},
        {"text after the object", index_text({segment_json("a")}) + " {}"},
        {"an array in place of the object", "[[], 1]"},
        {"not JSON", "{\"segments\": ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // A fresh folder and log for each case let the checks below demand an exact file list and
        // exactly one warning.
        test::TempDir tmp;
        test::LogCapture logs;
        test::write_all(tmp.path() / std::string(kIndexFile), c.text);
        EXPECT_EQ(LocalIndex::load(tmp.path(), kNow), LocalIndex{});
        const std::string bad = fmt::format("standalone-index.json.bad-{}", unix_seconds(kNow));
        // The index name itself is gone: the file was renamed, not copied. The audit file sorts
        // first because "a" comes before "i" after the shared prefix.
        EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"standalone-audit.jsonl", bad}));
        // The evidence must keep the original bytes, even for the empty file.
        EXPECT_EQ(test::read_all(tmp.path() / bad), c.text);
        const auto warned =
            logs.matching("standalone 本地索引解析失败（坏文件已改名留证、按空索引继续）：");
        ASSERT_EQ(warned.size(), 1U);
        EXPECT_TRUE(warned[0].starts_with("warning "));
        // The whole audit file is parsed as one JSON value. A second line would be text after that
        // value and make the parse throw, so this also proves that one line was written.
        const auto audit =
            nlohmann::json::parse(test::read_all(tmp.path() / "standalone-audit.jsonl"));
        EXPECT_EQ(audit["action"], "index_load_failed");
        EXPECT_EQ(audit["detail"]["bad_file_renamed"], true);
        EXPECT_FALSE(audit["detail"]["error"].get<std::string>().empty());
        // Takes what follows the fixed prefix of the warning and requires the same error text in
        // the audit line. Both find and size count bytes, so the multi-byte characters do not
        // upset the offset.
        EXPECT_EQ(warned[0].substr(warned[0].find("继续）：") + std::string("继续）：").size()),
                  audit["detail"]["error"].get<std::string>());
    }
}

// Covers the fallback when the rename fails: the load still goes on with an empty index, and both
// the log wording and the audit flag say that the file was not moved.
TEST(StandaloneLocalIndex, ABadFileThatCannotBeMovedStaysAndIsReplacedByTheNextSave) {
    test::TempDir tmp;
    test::LogCapture logs;
    test::write_all(tmp.path() / std::string(kIndexFile), "not json");
    // A non-empty folder holds the moved-aside name.
    const fs::path bad =
        tmp.path() / fmt::format("standalone-index.json.bad-{}", unix_seconds(kNow));
    // A regular file cannot be renamed onto a directory, so this blocks the one name that load
    // would choose for kNow.
    fs::create_directories(bad / "x");
    LocalIndex index = LocalIndex::load(tmp.path(), kNow);
    EXPECT_EQ(index, LocalIndex{});
    EXPECT_EQ(logs.count("standalone 本地索引解析失败（坏文件改名失败留证、按空索引继续）："), 1U);
    const auto audit = nlohmann::json::parse(test::read_all(tmp.path() / "standalone-audit.jsonl"));
    EXPECT_EQ(audit["detail"]["bad_file_renamed"], false);
    // After the failed rename the bad text is still in place. The save below then overwrites it,
    // so from that point the only copy is lost.
    EXPECT_EQ(test::read_all(tmp.path() / std::string(kIndexFile)), "not json");
    ASSERT_TRUE(index.save(tmp.path()));
    // Pins the exact bytes of an empty index: segments before next_seq, an empty list on one line
    // and no line end after the closing brace.
    EXPECT_EQ(test::read_all(tmp.path() / std::string(kIndexFile)),
              "{\n  \"segments\": [],\n  \"next_seq\": 0\n}");
}

// Separates keys that may be absent from the required ones in the refusal cases above. Lists and
// flags fall back to empty and false, and sha256 may be left out as well as null.
TEST(StandaloneLocalIndex, MissingDefaultedKeysAndUnknownKeysLoad) {
    test::TempDir tmp;
    auto s = segment_json("a");
    s.erase("file_names");
    s.erase("recovered");
    s.erase("local_file_expired");
    s.erase("sha256");
    // The inner list is built with push_back because a braced list of one element can be taken as
    // a plain copy of that element. The nesting shows that an unknown key may hold any depth of
    // JSON.
    s["extra"] = {{"deep", [] {
                       ordered_json a = ordered_json::array();
                       a.push_back(1);
                       return a;
                   }()}};
    // Any RFC 3339 offset is read and kept in UTC.
    s["ended_at"] = "2026-03-01T15:30:00.5+08:00";
    test::write_all(tmp.path() / std::string(kIndexFile), index_text({s}));
    LocalIndex index = LocalIndex::load(tmp.path(), kNow);
    ASSERT_EQ(index.segments.size(), 1U);
    const LocalSegment& seg = index.segments[0];
    EXPECT_TRUE(seg.file_names.empty());
    EXPECT_FALSE(seg.recovered);
    EXPECT_FALSE(seg.local_file_expired);
    // 15:30:00.5 at +08:00 is 07:30:00.5 in UTC, so the offset is applied to the time and not just
    // dropped.
    EXPECT_EQ(seg.ended_at, parse_rfc3339("2026-03-01T07:30:00.500Z"));
    EXPECT_EQ(index.next_seq, 9U);
    ASSERT_TRUE(index.save(tmp.path()));
    const std::string saved = test::read_all(tmp.path() / std::string(kIndexFile));
    // Unknown keys are accepted but not kept. A load followed by a save removes them from the
    // file.
    EXPECT_EQ(saved.find("extra"), std::string::npos);
    // The save writes UTC with a Z, and half a second comes out as three digits, .500.
    EXPECT_NE(saved.find("\"ended_at\": \"2026-03-01T07:30:00.500Z\""), std::string::npos);
}

TEST(StandaloneLocalIndex, ASavedFileHoldsAllSeventeenKeysInOrderWithNulls) {
    test::TempDir tmp;
    // The test does not create this folder, so the save has to.
    const fs::path dir = tmp.path() / "standalone";
    LocalIndex index;
    index.next_seq = 2;
    // The optional members are left unset here, which is what should produce nulls in the file.
    LocalSegment bare{.hub_local_id = "a",
                      .hub_seq = 1,
                      .state = LocalSegState::Open,
                      .started_at = *parse_rfc3339("2026-03-01T07:00:00.123456Z"),
                      .started_at_local = "2026-03-01 15:00:00.123",
                      .clock_offset_ms = 5,
                      .scan_timing_mode = "seal_scan"};
    // The second segment sets the members the first leaves out, so the pair covers the null and
    // the filled form of each optional key.
    LocalSegment full = bare;
    full.hub_local_id = "b";
    full.hub_seq = 2;
    full.state = LocalSegState::Merged;
    full.ended_at = *parse_rfc3339("2026-03-01T07:05:00Z");
    full.tracking_id = "TRK";
    full.scan_code = "SC";
    full.file_names = {"cam1/seg-1.mp4", "seg-2.mp4"};
    full.sha256 = std::string(64, 'a');
    full.recovered = true;
    full.parent_local_id = "p";
    full.merged_into_local_id = "m";
    full.cloud_window_id = "w";
    full.local_file_expired = true;
    index.segments = {bare, full};
    ASSERT_TRUE(index.save(dir));

    const std::string text = test::read_all(dir / std::string(kIndexFile));
    // The ordered variant is needed here: plain json sorts its keys and would hide the order in
    // the file.
    const auto j = ordered_json::parse(text);
    const std::vector<std::string> keys{
        "hub_local_id",     "hub_seq",           "state",
        "started_at",       "started_at_local",  "clock_offset_ms",
        "ended_at",         "tracking_id",       "scan_code",
        "scan_timing_mode", "file_names",        "sha256",
        "recovered",        "parent_local_id",   "merged_into_local_id",
        "cloud_window_id",  "local_file_expired"};
    // The full key list is compared for both segments, so a null member must still be written
    // under its key and in its place.
    for (const auto& seg : j["segments"]) {
        std::vector<std::string> got;
        for (const auto& [k, v] : seg.items()) got.push_back(k);
        EXPECT_EQ(got, keys);
    }
    EXPECT_EQ(j["segments"][0]["ended_at"], nullptr);
    EXPECT_EQ(j["segments"][0]["cloud_window_id"], nullptr);
    EXPECT_EQ(j["segments"][0]["state"], "open");
    // The fraction keeps the digits it needs: microseconds give six here, while the whole second
    // in ended_at below has no fraction at all.
    EXPECT_EQ(j["segments"][0]["started_at"], "2026-03-01T07:00:00.123456Z");
    EXPECT_EQ(j["segments"][1]["state"], "merged");
    EXPECT_EQ(j["segments"][1]["ended_at"], "2026-03-01T07:05:00Z");
    EXPECT_EQ(text, j.dump(2));  // pretty with two spaces
    // Loading what was saved must give an equal index, so no member may lose precision or be
    // skipped on the way.
    EXPECT_EQ(LocalIndex::load(dir, kNow), index);
    // The save goes through this temporary name, and a successful one leaves nothing under it.
    EXPECT_FALSE(fs::exists(dir / "standalone-index.new"));
}

TEST(StandaloneLocalIndex, EveryStateWordReadsBack) {
    // Each word goes through the parser and back through the writer. A state mapped differently in
    // the two directions would come back as another word.
    for (const char* word : {"open", "pending_bind", "bound", "abnormal", "split", "merged"}) {
        auto index = parse_local_index(index_text({segment_json("a", word)}));
        ASSERT_TRUE(index) << word << ": " << index.error();
        auto text = local_index_text(*index);
        ASSERT_TRUE(text);
        EXPECT_EQ(ordered_json::parse(*text)["segments"][0]["state"], word);
    }
}

// Ids are not forced to be unique, so a duplicate loads and the first one in list order wins.
// Matching is by exact case.
TEST(StandaloneLocalIndex, LookupsTakeTheFirstSegmentWithTheId) {
    auto index = parse_local_index(index_text(
        {segment_json("dup", "bound"), segment_json("dup", "abnormal"), segment_json("other")}));
    ASSERT_TRUE(index) << index.error();
    ASSERT_NE(index->get("dup"), nullptr);
    EXPECT_EQ(index->get("dup")->state, LocalSegState::Bound);
    EXPECT_EQ(index->get("Dup"), nullptr);
    EXPECT_EQ(index->get("missing"), nullptr);
    // get_mut points into the index itself: the write shows up in segments[0], and the second
    // segment with the same id stays untouched.
    index->get_mut("dup")->tracking_id = "T";
    EXPECT_EQ(index->segments[0].tracking_id, "T");
    EXPECT_FALSE(index->segments[1].tracking_id);
}

// Recovery is for segments still open when the program starts again. The list mixes open ones with
// others to show that both order and neighbours are kept.
TEST(StandaloneLocalIndex, RecoveryClosesOpenSegmentsOnceAndTouchesNoOther) {
    auto index =
        parse_local_index(index_text({segment_json("o1", "open"), segment_json("b", "bound"),
                                      segment_json("o2", "open"), segment_json("s", "split")}));
    ASSERT_TRUE(index) << index.error();
    const LocalIndex before = *index;
    const UtcTime at = *parse_rfc3339("2026-03-01T07:59:00Z");
    const auto closed = index->recover_open_segments(at);
    ASSERT_EQ(closed.size(), 2U);
    EXPECT_EQ(closed[0].hub_local_id, "o1");
    EXPECT_EQ(closed[1].hub_local_id, "o2");
    for (const auto& c : closed) {
        EXPECT_EQ(c.state, LocalSegState::Abnormal);
        EXPECT_TRUE(c.recovered);
        EXPECT_EQ(c.ended_at, at);
        // The returned segments must match the ones stored in the index, so a caller can report
        // them without looking them up again.
        EXPECT_EQ(*index->get(c.hub_local_id), c);
    }
    EXPECT_EQ(index->segments[1], before.segments[1]);
    EXPECT_EQ(index->segments[3], before.segments[3]);
    const LocalIndex after = *index;
    // The second call finds no open segment, since the first made them abnormal. The later time
    // must not replace the ended_at already set.
    EXPECT_TRUE(index->recover_open_segments(at + std::chrono::hours(1)).empty());
    EXPECT_EQ(*index, after);
}

TEST(StandaloneLocalIndex, ASaveThatFailsKeepsThePreviousFile) {
    test::TempDir tmp;
    LocalIndex index;
    ASSERT_TRUE(index.save(tmp.path()));
    const std::string before = test::read_all(tmp.path() / std::string(kIndexFile));
    // A folder under the temporary name makes the write fail before the real index is touched,
    // which is why the old bytes survive below.
    fs::create_directory(tmp.path() / "standalone-index.new");
    index.next_seq = 5;
    auto saved = index.save(tmp.path());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("写临时文件失败：")) << saved.error();
    EXPECT_EQ(test::read_all(tmp.path() / std::string(kIndexFile)), before);

    // Text that is not UTF-8 cannot be serialised.
    index.segments.push_back(LocalSegment{.hub_local_id = "a\xff", .scan_timing_mode = "x"});
    // Another folder is used because the first is still blocked. The failure here can then only
    // come from serialising the id with the stray byte.
    auto bad = index.save(tmp.path() / "other");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("索引序列化失败：")) << bad.error();
}

}  // namespace
}  // namespace plenwarth::pv_standalone
