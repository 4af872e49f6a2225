// The pure parts of the segment catalogue, retention and reconciliation:
// which files the open-segment rule keeps, the retention plan, lookup
// chunks and queries, catalogue batches and the reconcile outbox file.
#include "packvideo/cloud/segment_sync.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <limits>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "config/dezizidado_section.hpp"
#include "config/paths.hpp"
#include "packvideo/dezizidado_settings.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint64_t GiB = std::uint64_t{1} << 30;
const UtcTime kNow = *parse_rfc3339("2026-12-17T12:00:00Z");

// A segment of folder "cam" (or the root for a bare `name`) started `age`
// before kNow and last written `written` before kNow.
SegmentFile seg(std::string name, std::chrono::seconds age, std::uint64_t size,
                std::chrono::seconds written = 3600s) {
    // No file is made: the functions that get these work on the values alone. The default write
    // time of one hour ago keeps a segment from counting as open at the 60 s length used below.
    return SegmentFile{name, fs::path("/segs") / name, size, kNow - age, kNow - written};
}

// Turns positions into names, so that a plan's delete_at can be compared with the expected names.
std::vector<std::string> names_at(const std::vector<SegmentFile>& list,
                                  const std::vector<std::size_t>& at) {
    std::vector<std::string> out;
    for (auto i : at) out.push_back(list[i].name);
    return out;
}

// ---------------------------------------------------------------------------
// The open segment

TEST(StillWritten, OnlyTheNewestOfEachFolderWhileItIsWritten) {
    // segment_seconds 60: "written" means modified less than 120 s ago.
    const std::vector<SegmentFile> list = {
        seg("a/seg-1.mp4", 300s, 9000, 5s),    // older in its folder, though fresh
        seg("seg-1.mp4", 250s, 9000, 119s),    // newest of the root
        seg("b/seg-1.mp4", 200s, 9000, 120s),  // newest of b, but 2 segment lengths old
        seg("a/seg-2.mp4", 100s, 9000, 1s),    // newest of a
    };
    // Both conditions must hold. a/seg-1 is fresh, but a/seg-2 started later in its folder. The
    // root file at 119 s is under the limit of 120 s; the one in b at exactly 120 s is not.
    const std::vector<bool> expected = {false, true, false, true};
    EXPECT_EQ(segments_still_written(list, kNow, 60), expected);
    // The form for a single segment must agree with the list form on each entry.
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ(segment_still_written(list[i], list, kNow, 60), expected[i]) << list[i].name;
    EXPECT_TRUE(segments_still_written({}, kNow, 60).empty());
}

// ---------------------------------------------------------------------------
// Retention plan

TEST(CleanupPlan, AgeThenCapNeverProtectedOrOpen) {
    // protect matches by name, open by position in list; an empty open means that no segment is
    // being written. cap is in bytes.
    struct Case {
        const char* why;
        std::vector<SegmentFile> list;
        std::vector<std::string> protect;
        std::vector<bool> open;
        std::int64_t ring_hours;
        std::uint64_t cap;
        std::vector<std::string> deleted;
        bool over_cap;
    };
    const auto h = [](int n) { return std::chrono::seconds(n * 3600); };
    // In the first case c/4 is exactly 72 h old and stays. In the second, 120 GiB must lose 20:
    // c/1 is protected, so c/2 goes, and the 100 that remain equal the cap, which is enough. In
    // the third, c/1 and c/3 alone hold 150 GiB, so no permitted deletion can meet the cap. The
    // largest ring must not overflow when hours are turned into a time. With equal starts c/b goes
    // before c/a, so the name does not break the tie.
    const Case cases[] = {
        {"72 h: the unprotected segments started strictly before the cutoff, oldest first",
         {seg("c/1", h(80), 10), seg("c/2", h(75), 10), seg("c/3", h(73), 10),
          seg("c/4", h(72), 10), seg("c/5", h(10), 10)},
         {"c/2"},
         {},
         72,
         100 * GiB,
         {"c/1", "c/3"},
         false},
        {"120 GiB against 100: the oldest unprotected until 100 remain",
         {seg("c/1", h(5), 20 * GiB), seg("c/2", h(4), 20 * GiB), seg("c/3", h(3), 20 * GiB),
          seg("c/4", h(2), 20 * GiB), seg("c/5", h(1), 20 * GiB), seg("c/6", 60s, 20 * GiB, 1s)},
         {"c/1"},
         {false, false, false, false, false, true},
         72,
         100 * GiB,
         {"c/2"},
         false},
        {"protected alone over the cap: every candidate goes, the open one stays",
         {seg("c/1", h(5), 100 * GiB), seg("c/2", h(4), 1 * GiB), seg("c/3", h(3), 50 * GiB),
          seg("c/4", h(2), 1 * GiB), seg("c/5", 60s, 1 * GiB, 1s)},
         {"c/1", "c/3"},
         {false, false, false, false, true},
         72,
         100 * GiB,
         {"c/2", "c/4"},
         true},
        {"ring 0 counts as one hour",
         {seg("c/1", 3601s, 10), seg("c/2", 3599s, 10)},
         {},
         {},
         0,
         GiB,
         {"c/1"},
         false},
        {"a negative ring counts as one hour",
         {seg("c/1", 3601s, 10), seg("c/2", 60s, 10)},
         {},
         {},
         -5,
         GiB,
         {"c/1"},
         false},
        {"ring 0 and cap 0 never take the open segment",
         {seg("c/1", 30s, 5000, 30s), seg("c/2", 2s, 5000, 1s)},
         {},
         {false, true},
         0,
         0,
         {"c/1"},
         false},
        {"a cutoff before the earliest time: no age pass",
         {seg("c/1", h(100000), 10)},
         {},
         {},
         std::numeric_limits<std::int64_t>::max(),
         GiB,
         {},
         false},
        {"equal starts keep the list's order",
         {seg("c/b", h(2), GiB), seg("c/a", h(2), GiB), seg("c/c", h(1), GiB)},
         {},
         {},
         72,
         GiB,
         {"c/b", "c/a"},
         false},
        {"nothing to do", {}, {}, {}, 72, 0, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const ProtectedSet protect(c.protect.begin(), c.protect.end());
        const auto plan = cleanup_plan(c.list, protect, c.open, kNow, c.ring_hours, c.cap);
        EXPECT_EQ(plan.to_delete, c.deleted);
        // The plan gives its deletions twice, as names and as positions; both must agree in
        // content and order.
        EXPECT_EQ(names_at(c.list, plan.delete_at), c.deleted);
        EXPECT_EQ(plan.protected_over_cap, c.over_cap);
        // The plan's sums describe the list before any deletion, with open segments and those
        // about to go included.
        std::uint64_t total = 0, prot = 0;
        for (const auto& s : c.list) {
            total += s.size;
            if (protect.contains(s.name)) prot += s.size;
        }
        EXPECT_EQ(plan.total_bytes, total);
        EXPECT_EQ(plan.protected_bytes, prot);
    }
}

TEST(CleanupPlan, ProtectedOverTheCapReportsMebibytes) {
    const std::vector<SegmentFile> list = {seg("c/1", 7200s, 100 * GiB),
                                           seg("c/2", 3000s, 50 * GiB)};
    const auto plan = cleanup_plan(list, {"c/1", "c/2"}, {}, kNow, 72, 100 * GiB);
    EXPECT_TRUE(plan.protected_over_cap);
    // 100 + 50 GiB is 150 x 1024 = 153600 MiB. Both segments are far younger than 72 h, so the age
    // pass has no part in this.
    EXPECT_EQ(plan.protected_bytes / 1'048'576, 153600u);
    EXPECT_TRUE(plan.to_delete.empty());
}

// Zero is raised to one, and a product too large for 64 bits is held at the largest value. With
// plain wrapping, a setting of 2^34 would become a cap of 0 bytes, and cleanup_plan would then
// remove every closed, unprotected segment.
TEST(CleanupPlan, TheCapOfZeroGigabytesIsOne) {
    EXPECT_EQ(retention_cap_bytes(0), GiB);
    EXPECT_EQ(retention_cap_bytes(1), GiB);
    EXPECT_EQ(retention_cap_bytes(100), 100 * GiB);
    EXPECT_EQ(retention_cap_bytes(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
}

// ---------------------------------------------------------------------------
// Protected lookup

TEST(ProtectedLookup, ChunksOfAHundredInOrder) {
    for (const std::size_t n : {0u, 1u, 100u, 101u, 250u}) {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < n; ++i) names.push_back("n" + std::to_string(i));
        const auto chunks = protected_lookup_chunks(names);
        // The count is rounded up: 101 names make 2 chunks and 250 make 3. No names make no chunk,
        // and exactly 100 make one without an empty chunk behind it.
        EXPECT_EQ(chunks.size(), (n + 99) / 100) << n;
        std::vector<std::string> joined;
        for (const auto& c : chunks) {
            EXPECT_LE(c.size(), 100u);
            EXPECT_FALSE(c.empty());
            joined.insert(joined.end(), c.begin(), c.end());
        }
        EXPECT_EQ(joined, names);
    }
}

// Commas between names stay literal because they separate the values. A comma inside a name
// becomes %2C and an ampersand in the hub id %26, so neither can split the query.
TEST(ProtectedLookup, QueryText) {
    // Every name is one quoted value (names hold "."), percent-encoded.
    EXPECT_EQ(protected_lookup_query(
                  "hub-1", {"cam_a/seg-20261217T080000.mp4", "seg-20261217T080100-2.mp4"}),
              "?hub_id=eq.hub-1&file_name=in.(%22cam_a%2Fseg-20261217T080000.mp4%22,"
              "%22seg-20261217T080100-2.mp4%22)&select=file_name,protected");
    EXPECT_EQ(protected_lookup_query("h&x", {"a,b"}),
              "?hub_id=eq.h%26x&file_name=in.(%22a%2Cb%22)&select=file_name,protected");
}

// Rows of the wrong shape are skipped one by one: "also" stands after them and is still found. An
// answer that is not an array yields an empty set, not an error.
TEST(ProtectedLookup, OnlyJsonTrueProtects) {
    const json rows = json::parse(R"([
        {"file_name": "yes", "protected": true},
        {"file_name": "no", "protected": false},
        {"file_name": "text", "protected": "true"},
        {"file_name": "one", "protected": 1},
        {"file_name": "null", "protected": null},
        {"file_name": "missing"},
        {"file_name": 7, "protected": true},
        {"protected": true},
        "row",
        {"file_name": "also", "protected": true}
    ])");
    EXPECT_EQ(protected_names_from_rows(rows), (ProtectedSet{"yes", "also"}));
    EXPECT_TRUE(
        protected_names_from_rows(json::object({{"file_name", "x"}, {"protected", true}})).empty());
    EXPECT_TRUE(protected_names_from_rows(nullptr).empty());
}

// Sets are merged, with repeats kept once. One failed chunk has to fail the whole, since
// cleanup_plan treats a name missing from the set as free to delete.
TEST(ProtectedLookup, TheFirstErrorFailsTheWhole) {
    using R = std::expected<ProtectedSet, std::string>;
    EXPECT_EQ(resolve_protected_set({}), R(ProtectedSet{}));
    EXPECT_EQ(resolve_protected_set({R(ProtectedSet{"a"}), R(ProtectedSet{"b", "a"})}),
              R(ProtectedSet({"a", "b"})));
    EXPECT_EQ(resolve_protected_set({R(ProtectedSet{"a"}), R(std::unexpected("first")),
                                     R(std::unexpected("second"))}),
              R(std::unexpected("first")));
}

// ---------------------------------------------------------------------------
// Catalogue rows and batches

TEST(Catalogue, RowsPerCameraWithEndsFromTheSameCamera) {
    // The expected times are spelled with +00:00, so the zone is fixed for this test and not taken
    // from the machine.
    test::ScopedZone utc("UTC");
    DeziZidadoSection section;
    section.segment_seconds = 60;
    section.cameras = {LocalCameraEntry{.local_key = "a", .camera_id = std::string("cam-A")},
                       LocalCameraEntry{.local_key = "b", .camera_id = std::string("cam-B")}};
    // Folder names come from segment_subdir, so the test does not depend on how they are built.
    const auto sub_a = segment_subdir(section.cameras[0]);
    const auto sub_b = segment_subdir(section.cameras[1]);
    const auto t0 = *parse_rfc3339("2026-12-17T08:00:00Z");
    auto s = [&](std::string folder, int at, std::uint64_t size, int modified) {
        const std::string name = folder.empty() ? fmt::format("seg-{}.mp4", at)
                                                : fmt::format("{}/seg-{}.mp4", folder, at);
        return SegmentFile{name, fs::path("/segs") / name, size, t0 + std::chrono::seconds(at),
                           t0 + std::chrono::seconds(modified)};
    };
    // The cameras are interleaved in start order, and a row ends where the next segment of the
    // same camera starts. A's first segment therefore ends at 60, not at 10 where one of B's
    // starts.
    const std::vector<SegmentFile> live = {
        s(sub_a, 0, 5000, 60),   s(sub_b, 10, 4096, 70),  s("stray", 20, 6000, 80),
        s(sub_a, 60, 7000, 120), s(sub_b, 70, 9000, 100), s(sub_a, 120, 100, 125),
    };
    const auto groups = catalogue_groups(section, live, "hub-1", "org-1");
    // Asserted because the lines below read groups 0 to 2. The file whose folder belongs to no
    // camera forms the last group.
    ASSERT_EQ(groups.size(), 3u);
    EXPECT_EQ(groups[0].camera_id, "cam-A");
    EXPECT_EQ(groups[1].camera_id, "cam-B");
    EXPECT_EQ(groups[2].camera_id, std::nullopt);

    // The small newest file of camera A has no row, but ends the one before.
    ASSERT_EQ(groups[0].rows.size(), 2u);
    // nlohmann's json keeps object keys sorted, so the dumped text does not depend on the order in
    // which they were set.
    EXPECT_EQ(groups[0].rows[0].dump(),
              fmt::format(R"({{"camera_id":"cam-A","end_at":"2026-12-17T08:01:00+00:00",)"
                          R"("file_name":"{}/seg-0.mp4","hub_id":"hub-1",)"
                          R"("organization_id":"org-1","size_bytes":5000,)"
                          R"("start_at":"2026-12-17T08:00:00+00:00"}})",
                          sub_a));
    EXPECT_EQ(groups[0].rows[1]["end_at"], "2026-12-17T08:02:00+00:00");
    // 4096 bytes is a row; the last of a camera ends at its modification.
    ASSERT_EQ(groups[1].rows.size(), 2u);
    EXPECT_EQ(groups[1].rows[0]["end_at"], "2026-12-17T08:01:10+00:00");
    // Started at 70 and last written at 100, so the end is 08:01:40. The start plus the configured
    // 60 s would give 08:02:10.
    EXPECT_EQ(groups[1].rows[1]["end_at"], "2026-12-17T08:01:40+00:00");
    // A folder no camera maps to: no camera_id key at all.
    ASSERT_EQ(groups[2].rows.size(), 1u);
    EXPECT_FALSE(groups[2].rows[0].contains("camera_id"));
}

TEST(Catalogue, UnknownCamerasAreDowngradedAndEveryRowGetsEveryKey) {
    auto group = [](std::optional<std::string> id, std::size_t n) {
        CatalogueGroup g{id, {}};
        for (std::size_t i = 0; i < n; ++i) {
            json row{{"file_name", fmt::format("f{}", i)}, {"size_bytes", 5000}};
            if (id) row["camera_id"] = *id;
            g.rows.push_back(row);
        }
        return g;
    };
    std::vector<CatalogueGroup> groups = {group("A", 2), group("gone", 3), group(std::nullopt, 1)};
    // This row has end_at and no size_bytes, the reverse of the one before it, so each must gain a
    // null key from the other.
    groups[2].rows.push_back(json{{"file_name", "odd"}, {"end_at", "x"}});

    // With an empty set of known cameras no id can be judged unknown, so they all stay.
    const auto none_known = segment_upsert_batches(groups, {});
    EXPECT_TRUE(none_known.downgrades.empty()) << "camera rows not loaded yet";
    EXPECT_EQ(none_known.batches[1].rows[0]["camera_id"], "gone");

    // B is known but has no group, which changes nothing. "gone" is not in the set, so its 3 rows
    // get a null camera_id and are counted in one entry.
    const auto made = segment_upsert_batches(groups, {"A", "B"});
    EXPECT_EQ(made.downgrades, (std::vector<DowngradeEntry>{{"gone", 3}}));
    ASSERT_EQ(made.batches.size(), 3u);
    EXPECT_EQ(made.batches[1].camera_id, "gone") << "the batch keeps its id";
    for (const auto& row : made.batches[1].rows) EXPECT_TRUE(row["camera_id"].is_null());
    EXPECT_EQ(made.batches[0].rows[0]["camera_id"], "A");
    // Null-filled to the batch's keys.
    EXPECT_EQ(made.batches[2].rows[0].dump(),
              R"({"end_at":null,"file_name":"f0","size_bytes":5000})");
    EXPECT_EQ(made.batches[2].rows[1].dump(),
              R"({"end_at":"x","file_name":"odd","size_bytes":null})");
}

TEST(Catalogue, TheDowngradeWarningComesOncePerList) {
    test::LogCapture log;
    // The last signature outlives a single test, so it is cleared first; one left over could
    // silence the first warning expected here.
    reset_downgrade_signature_for_testing();
    const std::vector<DowngradeEntry> list = {{"x", 3}, {"y", 1}};
    EXPECT_EQ(downgrade_signature(list), "x×3,y×1");
    EXPECT_TRUE(note_downgrades(list));
    EXPECT_FALSE(note_downgrades(list)) << "the same list again";
    EXPECT_FALSE(note_downgrades({})) << "a tick without downgrades keeps the signature";
    EXPECT_FALSE(note_downgrades(list));
    // The row count is part of the signature, so x×4 is news although the camera was already
    // reported.
    EXPECT_TRUE(note_downgrades({{"x", 4}}));
    EXPECT_EQ(log.matching("降级为空"),
              (std::vector<std::string>{
                  "warning dezizidado: 片段登记含已不在云端名册的 camera_id（已降级为空照常登记）"
                  "：x×3,y×1",
                  "warning dezizidado: 片段登记含已不在云端名册的 camera_id（已降级为空照常登记）"
                  "：x×4"}));
}

// ---------------------------------------------------------------------------
// Reconcile outbox

TEST(ReconcileOutboxFile, ReadingIsLenientAboutKeysStrictAboutForm) {
    const auto t = *parse_rfc3339("2026-12-17T08:00:00Z");
    struct Case {
        const char* text;
        ReconcileOutbox expected;
    };
    // A missing or null last_full_at means none, and unknown keys are passed over. 16:00 at +08:00
    // is the same instant as t. In the damaged group one fault empties the whole outbox, even
    // where other parts could be read: trailing text, a repeated key, a wrong type or a byte that
    // is not UTF-8.
    const Case cases[] = {
        {R"({"deleted":["a","b"],"last_full_at":"2026-12-17T08:00:00Z"})", {{"a", "b"}, t}},
        {R"( {"last_full_at":"2026-12-17T16:00:00+08:00","deleted":[]} )", {{}, t}},
        {R"({"deleted":["a"]})", {{"a"}, std::nullopt}},
        {R"({"deleted":["a"],"last_full_at":null,"other":{"x":1}})", {{"a"}, std::nullopt}},
        {R"({})", {}},
        {R"({"deleted":["a"],"deleting":["b","c"],"last_full_at":null})",
         {{"a"}, std::nullopt, {"b", "c"}}},
        // Damaged: read empty.
        {"", {}},
        {"{", {}},
        {R"({"deleted":["a"]} x)", {}},
        {R"({"deleted":["a"]}{})", {}},
        {R"({"deleted":["a"],"deleted":["b"]})", {}},
        {R"({"deleted":"a"})", {}},
        {R"({"deleted":[1]})", {}},
        {R"({"deleted":["a"],"last_full_at":"yesterday"})", {}},
        {R"({"deleted":["a"],"last_full_at":5})", {}},
        {R"([["a"],null])", {}},
        {"{\"deleted\":[\"\xff\"]}", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_reconcile_outbox(c.text), c.expected) << c.text;
}

TEST(ReconcileOutboxFile, WrittenCompactDeletedFirst) {
    // deleted and last_full_at are written even when empty, deleting only when it holds names.
    // Times are converted to UTC and keep their milliseconds: 08:00:00.250 at +08:00 becomes
    // 00:00:00.250Z.
    EXPECT_EQ(reconcile_outbox_text({}), R"({"deleted":[],"last_full_at":null})");
    EXPECT_EQ(reconcile_outbox_text(
                  {{"cam/seg-1.mp4", "b"}, *parse_rfc3339("2026-12-17T08:00:00.250+08:00")}),
              R"({"deleted":["cam/seg-1.mp4","b"],"last_full_at":"2026-12-17T00:00:00.250Z"})");
    EXPECT_EQ(reconcile_outbox_text({{"a"}, std::nullopt, {"c/seg-2.mp4"}}),
              R"({"deleted":["a"],"deleting":["c/seg-2.mp4"],"last_full_at":null})");
}

TEST(ReconcileOutboxFile, AddingAndWhenTheFullListIsDue) {
    ReconcileOutbox box;
    // Repeats are dropped, and the first occurrence sets the place in the order.
    for (const char* n : {"a", "b", "a", "c", "b"}) box.add_deleted(n);
    EXPECT_EQ(box.deleted, (std::vector<std::string>{"a", "b", "c"}));

    EXPECT_TRUE(box.full_due(kNow)) << "never sent";
    // The full list is due from exactly 604800 s, seven days, after the last one. A last time in
    // the future, here by 1 s, gives a negative age and is not due.
    for (const auto& [ago, due] : std::vector<std::pair<std::chrono::seconds, bool>>{
             {604'800s, true}, {604'799s, false}, {0s, false}, {-1s, false}, {10'000'000s, true}}) {
        box.last_full_at = kNow - ago;
        EXPECT_EQ(box.full_due(kNow), due) << ago.count();
    }
}

class ReconcileOutboxSave : public test::SandboxTest {};

TEST_F(ReconcileOutboxSave, PlannedRemovalsSettleByWhetherTheFileIsGone) {
    const fs::path root = home() / "segs";
    fs::create_directories(root / "c");
    ASSERT_TRUE(write_file_atomic(root / "c" / "still.mp4", "x"));
    // The third member holds planned removals whose outcome is still open. c/gone.mp4 is missing
    // on disk and moves to deleted. c/still.mp4 exists, so it is dropped and not reported as
    // deleted. "old" is missing too but already listed, so it is not added twice.
    ReconcileOutbox box{{"old"}, kNow, {"c/gone.mp4", "c/still.mp4", "old"}};
    // The result tells whether the outbox changed; the second call below finds deleting empty and
    // returns false.
    EXPECT_TRUE(box.settle_deleting(root));
    EXPECT_EQ(box, (ReconcileOutbox{{"old", "c/gone.mp4"}, kNow, {}}));
    EXPECT_FALSE(box.settle_deleting(root)) << "nothing left to settle";
}

TEST_F(ReconcileOutboxSave, ThroughTheTmpSiblingWithTheFailureTexts) {
    fs::create_directories(config_dir());
    const auto path = reconcile_outbox_path();
    EXPECT_EQ(path.filename(), "pv-reconcile-outbox.json");
    EXPECT_EQ(load_reconcile_outbox(path), ReconcileOutbox{}) << "missing";

    const ReconcileOutbox box{{"x/seg-1.mp4"}, kNow};
    ASSERT_TRUE(save_reconcile_outbox(path, box));
    EXPECT_EQ(load_reconcile_outbox(path), box);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The temporary file cannot be made: a folder stands in its place.
    fs::create_directory(path.string() + ".tmp");
    auto failed = save_reconcile_outbox(path, box);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("写对账待办失败：")) << failed.error();
    fs::remove(path.string() + ".tmp");

    // The rename fails: the target is a folder that is not empty.
    const auto blocked = config_dir() / "blocked.json";
    // A file cannot be renamed over a directory. The temporary sibling blocked.json.tmp can still
    // be written, so this failure comes from the later step and carries its own text.
    fs::create_directories(blocked / "inside");
    failed = save_reconcile_outbox(blocked, box);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("对账待办落盘改名失败：")) << failed.error();
}

}  // namespace
}  // namespace plenwarth
