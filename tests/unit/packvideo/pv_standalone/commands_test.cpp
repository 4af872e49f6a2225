// Standalone command records: the parser's texts, the fingerprints and flag
// rewrites, split and merge on the index, and the one audit line of each
// dispatched command.
#include "packvideo/pv_standalone/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/pv_standalone/dispatch.hpp"
#include "packvideo/pv_standalone/outbox.hpp"
#include "packvideo/pv_standalone/split_merge.hpp"
#include "packvideo/pv_standalone/state_files.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/standalone_audit.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The base for the times in this file: tests add seconds to it. It is dereferenced unchecked
// during static initialization, so the text has to stay a valid RFC 3339 time.
const UtcTime kT0 = *parse_rfc3339("2026-03-01T08:00:00Z");

using test::audit_lines;

// ---- parse_command --------------------------------------------------------

TEST(StandaloneCommands, ParseRefusesWithTheFirstBadMember) {
    // A complete, valid request that the cases below break one or two members at a time. Its
    // range_end has an offset: 10:00:05+02:00 is 08:00:05 UTC, five seconds after kT0.
    const json retrieval{{"type", "retrieval.request"},
                         {"job_id", "j1"},
                         {"segment_local_id", "s1"},
                         {"range_start", "2026-03-01T08:00:00Z"},
                         {"range_end", "2026-03-01T10:00:05+02:00"},
                         {"expires_at", "2026-03-02T08:00:00Z"},
                         {"request_token", "tok"}};
    // The object is taken by value, so each case changes its own copy and the shared request stays
    // valid.
    auto with = [](json o, const char* key, json value) {
        o[key] = std::move(value);
        return o;
    };
    auto without = [](json o, const char* key) {
        o.erase(key);
        return o;
    };
    struct Case {
        json object;
        std::string error;
    };
    // A member counts as missing when it is absent, empty or not a string. Only a non-empty string
    // that does not parse is reported as a bad time: "yesterday" is a bad time, "" is missing. The
    // type is matched with its exact case, and an empty type is unknown, not missing.
    const std::vector<Case> cases{
        {json::object(), "命令缺少 type 字段"},
        {json{{"type", 5}}, "命令缺少 type 字段"},
        {json::array(), "命令缺少 type 字段"},
        {json{{"type", "Index.Resync"}}, "未知命令类型被拒绝：Index.Resync"},
        {json{{"type", ""}}, "未知命令类型被拒绝："},
        {json{{"type", "segment.merge"}, {"first_local_id", "a"}},
         "命令 segment.merge 缺少字段 second_local_id"},
        {json{{"type", "segment.merge"}, {"second_local_id", "b"}},
         "命令 segment.merge 缺少字段 first_local_id"},
        {json{{"type", "segment.split"}, {"segment_local_id", "s"}, {"at", "yesterday"}},
         "命令 segment.split 字段 at 不是合法时间"},
        {json{{"type", "segment.split"}, {"segment_local_id", "s"}, {"at", ""}},
         "命令 segment.split 缺少字段 at"},
        {json{{"type", "segment.split"}, {"segment_local_id", 7}, {"at", "bad"}},
         "命令 segment.split 缺少字段 segment_local_id"},
        {with(retrieval, "request_token", ""), "命令 retrieval.request 缺少字段 request_token"},
        {without(retrieval, "job_id"), "命令 retrieval.request 缺少字段 job_id"},
        // Table order decides between two bad members.
        {with(with(retrieval, "range_start", "x"), "request_token", nullptr),
         "命令 retrieval.request 字段 range_start 不是合法时间"},
        {with(retrieval, "expires_at", 1), "命令 retrieval.request 缺少字段 expires_at"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_command(c.object);
        ASSERT_FALSE(parsed) << c.object.dump();
        EXPECT_EQ(parsed.error(), c.error) << c.object.dump();
    }

    // Members that the command does not know are ignored, so a sender may add fields without being
    // refused.
    auto ok = parse_command(with(retrieval, "extra", "ignored"));
    ASSERT_TRUE(ok) << ok.error();
    const auto& r = std::get<cmd::Retrieval>(*ok);
    EXPECT_EQ(r.job_id, "j1");
    EXPECT_EQ(r.request_token, "tok");
    EXPECT_EQ(r.range_end, kT0 + 5s) << "an offset is converted to UTC";
    EXPECT_EQ(command_type(*ok), "retrieval.request");
    // These three need no member beside the type.
    for (const char* type : {"index.resync", "config.pull", "update.check"}) {
        auto bare = parse_command(json{{"type", type}});
        ASSERT_TRUE(bare) << type;
        EXPECT_EQ(command_type(*bare), type);
    }
}

// ---- fingerprints and flag rewrites ----------------------------------------

TEST(StandaloneCommands, FingerprintsHashTheJoinedTextsAndTheSortedCompactFlags) {
    // A literal digest pins the result without going through sha256_hex, so a change in that
    // helper would show here too.
    EXPECT_EQ(fetch_fingerprint("", "", "", "", ""),
              "45ca31c3315a5978f40438aab46040d75e99c9b125c2fd01db6e10ac80bef906");
    EXPECT_EQ(fetch_fingerprint("w", "a", "b", "c", "d"), sha256_hex("w|a|b|c|d"));
    // The first call joins to "w|a||b|c|d", with two bars before the b, and the second to
    // "w|a|b|c|d".
    EXPECT_NE(fetch_fingerprint("w|a", "", "b", "c", "d"),
              fetch_fingerprint("w", "a", "b", "c", "d"))
        << "moving a separator between columns changes the text hashed";
    // nlohmann::json keeps object keys sorted at each level, so the order in which flags arrive
    // does not affect the hash. The text is dumped without spaces and with the Chinese character
    // as it is, not escaped.
    const json flags = json::parse(R"({"z": 1, "a": {"y": true, "b": "切"}})");
    EXPECT_EQ(pending_op_fingerprint(flags), sha256_hex(R"({"a":{"b":"切","y":true},"z":1})"));
    // Absent flags are hashed as the JSON text null, so they too have a fingerprint.
    EXPECT_EQ(pending_op_fingerprint(nullptr), sha256_hex("null"));
    EXPECT_EQ(pending_op_key("w-1", "split"), "w-1:split");
}

// Finishing an operation removes its pending mark and stores the outcome under another key. The
// other flags stay, including the arguments of the operation such as split_at.
TEST(StandaloneCommands, FlagRewritesDropThePendingKeyAndKeepTheRest) {
    const json result{{"hub_local_id", "m"}};
    struct Case {
        json flags;
        json expected;
    };
    // Flags that are null or an array cannot hold keys, so they are replaced by a new object with
    // just the result. A result from an earlier run is overwritten, not merged.
    const std::vector<Case> cases{
        {nullptr, json{{"split_result", result}}},
        {json::array({1}), json{{"split_result", result}}},
        {json{{"split_pending", true}, {"split_at", "t"}, {"other", 3}},
         json{{"split_at", "t"}, {"other", 3}, {"split_result", result}}},
        {json{{"split_result", "old"}}, json{{"split_result", result}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(flags_with_result(c.flags, "split_pending", "split_result", result), c.expected)
            << c.flags.dump();
    // The error path follows the same rule, with a text in place of the result object.
    EXPECT_EQ(flags_with_error(json{{"merge_pending", true}, {"merge_with_window_id", "w2"}},
                               "merge_pending", "merge_error", "坏"),
              (json{{"merge_with_window_id", "w2"}, {"merge_error", "坏"}}));
}

// ---- split and merge ------------------------------------------------------

LocalSegment seg(std::string id, UtcTime start, std::optional<UtcTime> end,
                 LocalSegState state = LocalSegState::PendingBind) {
    LocalSegment s;
    s.hub_local_id = std::move(id);
    s.state = state;
    s.started_at = start;
    s.ended_at = end;
    // The local start text and the clock offset are the same for every segment. The split test
    // looks for both on the children.
    s.started_at_local = "2026-03-01 16:00:00";
    s.clock_offset_ms = 12;
    s.scan_timing_mode = "seal_scan";
    return s;
}

// The checks run in this order: the segment exists, it has ended, the point lies strictly between
// start and end, and it was not split or merged before. Only then is the parent marked and are two
// children appended.
TEST(StandaloneSplitMerge, SplitChecksInOrderAndAppendsTwoChildren) {
    struct Case {
        const char* name;
        LocalSegment segment;
        std::string id;
        UtcTime at;
        std::string error;
    };
    // Two cases have two faults at once and so pin the order. The open segment reports that it has
    // not ended. The split segment with a point at 90 s, beyond its end at 60 s, reports the point
    // and not its state.
    const std::vector<Case> cases{
        {"unknown", seg("a", kT0, kT0 + 60s), "b", kT0 + 10s, "要切分的片段在本机索引里找不到"},
        {"open, even with a later split point", seg("a", kT0, std::nullopt, LocalSegState::Open),
         "a", kT0 + 10s, "片段还没有结束，不能切分"},
        {"at the start", seg("a", kT0, kT0 + 60s), "a", kT0, "切分点必须落在片段起止之间"},
        {"at the end", seg("a", kT0, kT0 + 60s), "a", kT0 + 60s, "切分点必须落在片段起止之间"},
        {"outside before the state check", seg("a", kT0, kT0 + 60s, LocalSegState::Split), "a",
         kT0 + 90s, "切分点必须落在片段起止之间"},
        {"already split", seg("a", kT0, kT0 + 60s, LocalSegState::Split), "a", kT0 + 10s,
         "片段已经切分或合并过了"},
        {"already merged", seg("a", kT0, kT0 + 60s, LocalSegState::Merged), "a", kT0 + 10s,
         "片段已经切分或合并过了"},
    };
    for (const auto& c : cases) {
        LocalIndex index{{c.segment}, 7};
        // The copy includes next_seq, so a refused split must not use up a sequence number either.
        const LocalIndex before = index;
        auto split = apply_split(index, c.id, c.at);
        ASSERT_FALSE(split) << c.name;
        EXPECT_EQ(split.error(), c.error) << c.name;
        EXPECT_EQ(index, before) << c.name;
    }

    // The parent has fields the children should take over, such as the tracking id, files and
    // recovered flag, and others that belong to it alone, the cloud window id and the hash.
    LocalSegment parent = seg("p", kT0, kT0 + 60s, LocalSegState::Abnormal);
    parent.tracking_id = "T-1";
    parent.file_names = {"cam1/seg-a.mp4"};
    parent.recovered = true;
    parent.cloud_window_id = "w";
    parent.sha256 = "abc";
    // next_seq holds the last number given out, so it is raised before use: from 7 the children
    // get 8 and 9, and it ends at 9.
    LocalIndex index{{parent, seg("q", kT0 + 60s, kT0 + 120s)}, 7};
    auto split = apply_split(index, "p", kT0 + 20s);
    ASSERT_TRUE(split) << split.error();
    const auto& [first, second] = *split;
    EXPECT_EQ(index.next_seq, 9u);
    ASSERT_EQ(index.segments.size(), 4u);
    EXPECT_EQ(index.segments[0].state, LocalSegState::Split);
    EXPECT_EQ(index.segments[0].cloud_window_id, "w") << "the parent keeps its other fields";
    EXPECT_EQ(index.segments[2], first);
    EXPECT_EQ(index.segments[3], second);
    EXPECT_EQ(first.hub_seq, 8u);
    EXPECT_EQ(second.hub_seq, 9u);
    EXPECT_TRUE(is_uuid_text(first.hub_local_id));
    EXPECT_NE(first.hub_local_id, second.hub_local_id);
    // The split point ends the first child and starts the second, so the parent's 60 seconds
    // divide into 20 and 40 with no gap or overlap.
    EXPECT_EQ(first.started_at, kT0);
    EXPECT_EQ(first.ended_at, kT0 + 20s);
    EXPECT_EQ(second.started_at, kT0 + 20s);
    EXPECT_EQ(second.ended_at, kT0 + 60s);
    // The state follows from the tracking id and not from the parent, which was Abnormal. Both
    // children name the parent's files, since a split changes the index only. The hash is left
    // empty because it was made for the whole parent.
    for (const auto* child : {&first, &second}) {
        EXPECT_EQ(child->parent_local_id, "p");
        EXPECT_EQ(child->state, LocalSegState::Bound) << "the parent has a tracking id";
        EXPECT_EQ(child->started_at_local, parent.started_at_local);
        EXPECT_EQ(child->clock_offset_ms, 12);
        EXPECT_EQ(child->file_names, parent.file_names);
        EXPECT_TRUE(child->recovered);
        EXPECT_FALSE(child->sha256 || child->cloud_window_id || child->merged_into_local_id);
    }
    // A child splits again; its parent does not.
    EXPECT_TRUE(apply_split(index, second.hub_local_id, kT0 + 30s));
    // The point at 30 s lies within the parent's range, so the refusal comes from its Split state.
    EXPECT_EQ(apply_split(index, "p", kT0 + 30s).error(), "片段已经切分或合并过了");
    // Without a tracking id the children wait for a binding.
    auto plain = apply_split(index, "q", kT0 + 90s);
    // Segment q runs from 60 s to 120 s and is cut at 90 s.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->first.state, LocalSegState::PendingBind);
}

// The gap is cut to whole seconds toward zero before it is compared with 0 and 2. So 2999 ms
// counts as 2 and merges, 3000 ms counts as 3 and does not. An overlap of 500 ms counts as 0 and
// merges, one of 1000 ms counts as -1. Rounding down instead would turn -500 ms into -1 and refuse
// it.
TEST(StandaloneSplitMerge, MergeTakesWholeSecondGapsFromZeroToTwo) {
    struct Case {
        const char* name;
        std::chrono::milliseconds gap;  // second start minus first end
        bool merges;
    };
    const std::vector<Case> cases{
        {"touching", 0ms, true},         {"2.5 s apart", 2500ms, true},
        {"2.999 s apart", 2999ms, true}, {"3 s apart", 3000ms, false},
        {"overlap 0.5 s", -500ms, true}, {"overlap 1 s", -1000ms, false},
    };
    for (const auto& c : cases) {
        // Only the start of the second segment moves. Its end stays at 120 s, later than the start
        // in every case.
        LocalIndex index{{seg("a", kT0, kT0 + 60s), seg("b", kT0 + 60s + c.gap, kT0 + 120s)}, 3};
        auto merged = apply_merge(index, "a", "b");
        EXPECT_EQ(bool(merged), c.merges) << c.name;
        if (!merged) {
            EXPECT_EQ(merged.error(), "只能合并时间相邻的两段（第一段结束紧接第二段开始）")
                << c.name;
        }
    }
}

// A refused merge must leave both segments and the sequence number as they were, because the
// caller keeps using the same index.
TEST(StandaloneSplitMerge, MergeRefusalsLeaveTheIndexAlone) {
    struct Case {
        const char* name;
        std::vector<LocalSegment> segments;
        std::string first, second, error;
    };
    // A split or merged state on either side gives the same text. An open first segment has no end
    // to measure a gap from, so it gets a text of its own.
    const std::vector<Case> cases{
        {"no first", {seg("b", kT0, kT0 + 60s)}, "a", "b", "要合并的第一段在本机索引里找不到"},
        {"no second", {seg("a", kT0, kT0 + 60s)}, "a", "b", "要合并的第二段在本机索引里找不到"},
        {"second merged",
         {seg("a", kT0, kT0 + 60s), seg("b", kT0 + 60s, kT0 + 90s, LocalSegState::Merged)},
         "a",
         "b",
         "一段已经切分或合并过了，不能重复合并"},
        {"first split",
         {seg("a", kT0, kT0 + 60s, LocalSegState::Split), seg("b", kT0 + 60s, kT0 + 90s)},
         "a",
         "b",
         "一段已经切分或合并过了，不能重复合并"},
        {"first open",
         {seg("a", kT0, std::nullopt, LocalSegState::Open), seg("b", kT0 + 60s, kT0 + 90s)},
         "a",
         "b",
         "第一段还没有结束，不能合并"},
        // A zero-length segment would otherwise pass the gap check with itself.
        {"with itself",
         {seg("a", kT0, kT0)},
         "a",
         "a",
         "只能合并时间相邻的两段（第一段结束紧接第二段开始）"},
    };
    for (const auto& c : cases) {
        LocalIndex index{c.segments, 4};
        const LocalIndex before = index;
        auto merged = apply_merge(index, c.first, c.second);
        ASSERT_FALSE(merged) << c.name;
        EXPECT_EQ(merged.error(), c.error) << c.name;
        EXPECT_EQ(index, before) << c.name;
    }
}

TEST(StandaloneSplitMerge, MergeJoinsTheFirstStartAndTheSecondEnd) {
    // The two segments differ on purpose: only the first has an expired file, only the second was
    // recovered and has a tracking id and scan code. The result must combine them.
    LocalSegment a = seg("a", kT0, kT0 + 60s);
    a.file_names = {"a.mp4"};
    a.local_file_expired = true;
    // The second starts 1 s after the first ends, which is within the allowed gap. It has no end
    // but is Abnormal, not Open, and that is accepted.
    LocalSegment b = seg("b", kT0 + 61s, std::nullopt, LocalSegState::Abnormal);
    b.tracking_id = "T-2";
    b.scan_code = "SC";
    b.file_names = {"b1.mp4", "b2.mp4"};
    b.started_at_local = "other";
    b.recovered = true;
    LocalIndex index{{a, b}, 10};
    auto merged = apply_merge(index, "a", "b");
    ASSERT_TRUE(merged) << merged.error();
    // A merge takes one number, so next_seq goes from 10 to 11, the number of the new segment.
    EXPECT_EQ(merged->hub_seq, 11u);
    EXPECT_EQ(index.next_seq, 11u);
    EXPECT_EQ(merged->started_at, kT0);
    EXPECT_EQ(merged->started_at_local, a.started_at_local);
    EXPECT_FALSE(merged->ended_at) << "the second has no end";
    // The first segment has no tracking id, so the second's is used, and having one makes the
    // result Bound.
    EXPECT_EQ(merged->tracking_id, "T-2");
    EXPECT_EQ(merged->scan_code, "SC");
    EXPECT_EQ(merged->state, LocalSegState::Bound);
    // File names are joined in time order, the first segment's before the second's.
    EXPECT_EQ(merged->file_names, (std::vector<std::string>{"a.mp4", "b1.mp4", "b2.mp4"}));
    // Each flag was set on one segment only, so either one is enough to set it on the result.
    EXPECT_TRUE(merged->recovered && merged->local_file_expired);
    EXPECT_FALSE(merged->parent_local_id);
    ASSERT_EQ(index.segments.size(), 3u);
    EXPECT_EQ(index.segments[2], *merged);
    // The sources stay in the index at their old places and point to the new segment. The link
    // runs that way only, since the merged segment names no parent.
    for (int i : {0, 1}) {
        EXPECT_EQ(index.segments[i].state, LocalSegState::Merged);
        EXPECT_EQ(index.segments[i].merged_into_local_id, merged->hub_local_id);
    }
}

// ---- dispatch -------------------------------------------------------------

TEST(StandaloneDispatch, EachCommandWritesOneAuditLine) {
    test::TempDir tmp;
    // The clock stands at kT0, a day before the retrieval request expires, so that request fails
    // for its unknown segment and not for its age.
    ManualClock clock(kT0);
    ExecCtx ctx;
    ctx.data_dir = tmp.path() / "sa";
    ctx.segments_dir = tmp.path() / "segs";
    ctx.segment_seconds = 60;
    // All cases run on this one index, and what one command changes is seen by the next.
    LocalIndex index{{seg("s", kT0, kT0 + 60s)}, 1};
    Outbox outbox = Outbox::load(ctx.data_dir);

    struct Case {
        json object;
        std::string action;
        json detail;  // null: not compared (it holds fresh ids)
    };
    // The order of the rows matters. The split marks "s" as Split, so merging it with itself
    // afterwards reports the state and not the gap. For a rejected command, raw_type repeats
    // whatever the type member held, or null when there was none.
    const std::vector<Case> cases{
        {json{{"kind", "x"}}, "command_rejected",
         json{{"raw_type", nullptr}, {"error", "命令缺少 type 字段"}}},
        {json{{"type", json::array({1})}}, "command_rejected",
         json{{"raw_type", json::array({1})}, {"error", "命令缺少 type 字段"}}},
        {json{{"type", "config.pull"}}, "covered_by_runner_rhythm",
         json{{"type", "config.pull"}, {"outcome", {{"config_pull", "covered_by_runner_rhythm"}}}}},
        {json{{"type", "index.resync"}}, "covered_by_runner_rhythm",
         json{{"type", "index.resync"}, {"outcome", {{"resync", "covered_by_runner_rhythm"}}}}},
        {json{{"type", "update.check"}}, "covered_by_runner_rhythm",
         json{{"type", "update.check"},
              {"outcome", {{"update_check", "covered_by_runner_rhythm"}}}}},
        {json{{"type", "segment.split"}, {"segment_local_id", "s"}, {"at", "2026-03-01T08:00:30Z"}},
         "command_executed", nullptr},
        {json{{"type", "segment.merge"}, {"first_local_id", "s"}, {"second_local_id", "s"}},
         "command_failed",
         json{{"type", "segment.merge"}, {"error", "一段已经切分或合并过了，不能重复合并"}}},
        {json{{"type", "retrieval.request"},
              {"job_id", "j"},
              {"segment_local_id", "nope"},
              {"range_start", "2026-03-01T08:00:00Z"},
              {"range_end", "2026-03-01T08:00:10Z"},
              {"expires_at", "2026-03-02T08:00:00Z"},
              {"request_token", "secret-token"}},
         "command_failed",
         json{{"type", "retrieval.request"}, {"error", "调取的片段在本机索引里找不到"}}},
    };
    // Counts the audit lines so far. Each dispatch must add exactly one, whether it succeeds,
    // fails or is rejected.
    std::size_t seen = 0;
    for (const auto& c : cases) {
        auto outcome = dispatch_command_json(c.object, ctx, index, outbox, clock);
        const auto lines = audit_lines(ctx.data_dir);
        ASSERT_EQ(lines.size(), seen + 1) << c.object.dump();
        seen = lines.size();
        EXPECT_EQ(lines.back()["action"], c.action) << c.object.dump();
        if (!c.detail.is_null()) {
            EXPECT_EQ(lines.back()["detail"], c.detail) << c.object.dump();
        }
        // The ids are new on each run, so the detail is checked against the returned outcome
        // instead of a literal. "s" stays at place 0 and its children were appended at 1 and 2.
        if (c.action == "command_executed") {
            ASSERT_TRUE(outcome);
            EXPECT_EQ(lines.back()["detail"]["outcome"], *outcome);
            EXPECT_EQ((*outcome)["note"], "索引层切分完成，子段指纹在调取提取时按同一口径补算");
            EXPECT_EQ((*outcome)["children"], json::array({index.segments[1].hub_local_id,
                                                           index.segments[2].hub_local_id}));
        }
        // Commands covered by the runner's rhythm do nothing here but still count as successes.
        // Only rejected and failed ones return an error.
        EXPECT_EQ(bool(outcome), c.action != "command_rejected" && c.action != "command_failed");
    }
    // Searching the raw text of the log finds the token in whatever field or line it might appear.
    const std::string all = test::audit_text(ctx.data_dir);
    EXPECT_EQ(all.find("secret-token"), std::string::npos) << "the token is never audited";
}

}  // namespace
}  // namespace plenwarth::pv_standalone
