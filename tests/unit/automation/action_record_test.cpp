// Action records: their stored JSON form, their cloud row, the outbox file
// and its drain to the cloud table.
#include "automation/action_record.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>

#include "base/json_io.hpp"
#include "cloud/sb_client.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kFields[] = {
    "execution_id",    "idempotency_key", "organization_id", "hub_id",       "source_hub_id",
    "rule_id",         "rule_version",    "event_id",        "event_type",   "camera_id",
    "trigger_area_id", "action_code",     "target_area_id",  "device_id",    "device_ref",
    "route",           "status",          "error_code",      "error_params", "result",
    "executed_at"};

EdgeActionRecord bare(std::string key = "k1") {
    EdgeActionRecord r;
    r.execution_id = "11111111-2222-4333-8444-555555555555";
    r.idempotency_key = std::move(key);
    r.organization_id = "org-1";
    r.action_code = "light_on";
    return r;
}

EdgeActionRecord full() {
    EdgeActionRecord r = bare();
    r.hub_id = "hub-1";
    r.source_hub_id = "hub-2";
    r.rule_id = "rule-1";
    r.rule_version = -5;
    r.event_id = "ev-1";
    r.event_type = "intrusion";
    r.camera_id = "cam 1";
    r.trigger_area_id = "area-1";
    r.target_area_id = "area-2";
    r.device_id = "dev-1";
    r.device_ref = "ref-1";
    r.route = "hub_claim";
    r.status = "failed";
    r.error_code = "EDGE_ACTION_DEVICE_ERROR";
    r.error_params = json{{"n", 1}};
    r.result = json{{"reason", "cooldown"}, {"shadow", true}};
    r.executed_at = "2025-03-01T08:30:15.123Z";
    return r;
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

TEST(EdgeActionRecord, JsonFormListsEveryMemberInOrderAndReadsBack) {
    for (const auto& r : {bare(), full()}) {
        const auto j = rec::to_json(r);
        EXPECT_EQ(keys_of(j), std::vector<std::string>(std::begin(kFields), std::end(kFields)));
        const auto text = j.dump();
        EXPECT_EQ(text.find(": "), std::string::npos);
        EXPECT_EQ(text.find(", "), std::string::npos);
        auto back = rec::from_json_text<EdgeActionRecord>(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, r);
    }
    // A bare record holds nothing in its 15 optional members.
    const auto j = rec::to_json(bare());
    int nulls = 0;
    for (const auto& v : j) nulls += v.is_null() ? 1 : 0;
    EXPECT_EQ(nulls, 15);
    EXPECT_EQ(j["route"], "local");
    EXPECT_EQ(j["status"], "pending");
    EXPECT_EQ(rec::to_json(full())["rule_version"], -5);
}

TEST(EdgeActionRecord, StoredFormsThatReadAndThatFail) {
    const json base = json(rec::to_json(full()));
    struct Row {
        const char* why;
        std::function<std::string()> text;
        std::optional<std::string> error;  // nothing: reads
        std::function<void(const EdgeActionRecord&)> check = {};
    };
    auto without = [&](const char* key) {
        json j = base;
        j.erase(key);
        return j.dump();
    };
    auto with = [&](const char* key, json v) {
        json j = base;
        j[key] = std::move(v);
        return j.dump();
    };
    const Row rows[] = {
        {"hub_id missing", [&] { return without("hub_id"); }, std::nullopt,
         [](const EdgeActionRecord& r) { EXPECT_FALSE(r.hub_id); }},
        {"hub_id null", [&] { return with("hub_id", nullptr); }, std::nullopt,
         [](const EdgeActionRecord& r) { EXPECT_FALSE(r.hub_id); }},
        {"result null", [&] { return with("result", nullptr); }, std::nullopt,
         [](const EdgeActionRecord& r) { EXPECT_FALSE(r.result); }},
        {"unknown member", [&] { return with("extra", json::array({1})); }, std::nullopt,
         [](const EdgeActionRecord& r) { EXPECT_EQ(r, full()); }},
        {"members in another order",
         [&] {
             nlohmann::ordered_json j;
             auto o = rec::to_json(full());
             for (auto it = o.rbegin(); it != o.rend(); ++it) j[it.key()] = it.value();
             return j.dump();
         },
         std::nullopt, [](const EdgeActionRecord& r) { EXPECT_EQ(r, full()); }},
        {"array form",
         [&] {
             json a = json::array();
             for (const auto& v : rec::to_json(full())) a.push_back(json(v));
             return a.dump();
         },
         std::nullopt, [](const EdgeActionRecord& r) { EXPECT_EQ(r, full()); }},
        {"route missing", [&] { return without("route"); }, "missing field `route`"},
        {"execution_id missing", [&] { return without("execution_id"); },
         "missing field `execution_id`"},
        {"status null", [&] { return with("status", nullptr); }, "invalid type"},
        {"rule_version a text", [&] { return with("rule_version", "5"); }, "invalid type"},
        {"a member twice",
         [&] {
             auto t = base.dump();
             return t.substr(0, t.size() - 1) + R"(,"route":"local"})";
         },
         "duplicate field `route`"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        auto r = rec::from_json_text<EdgeActionRecord>(row.text());
        if (row.error) {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().find(*row.error), std::string::npos) << r.error();
        } else {
            ASSERT_TRUE(r) << r.error();
            row.check(*r);
        }
    }
}

TEST(EdgeActionRecord, RowHasTwentySortedMembersWithoutExecutionId) {
    const auto bare_row = to_row(bare());
    const auto full_row = to_row(full());
    for (const auto* row : {&bare_row, &full_row}) {
        EXPECT_EQ(row->size(), 20u);
        EXPECT_FALSE(row->contains("execution_id"));
        std::vector<std::string> names;
        for (const auto& [k, v] : row->items()) names.push_back(k);
        EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
        EXPECT_EQ(names.front(), "action_code");
        EXPECT_EQ(names.back(), "trigger_area_id");
    }
    EXPECT_EQ(bare_row.dump(),
              R"({"action_code":"light_on","camera_id":null,"device_id":null,"device_ref":null,)"
              R"("error_code":null,"error_params":null,"event_id":null,"event_type":null,)"
              R"("executed_at":null,"hub_id":null,"idempotency_key":"k1",)"
              R"("organization_id":"org-1","result":null,"route":"local","rule_id":null,)"
              R"("rule_version":null,"source_hub_id":null,"status":"pending",)"
              R"("target_area_id":null,"trigger_area_id":null})");
    EXPECT_EQ(full_row["rule_version"], -5);
    EXPECT_EQ(full_row["result"], (json{{"reason", "cooldown"}, {"shadow", true}}));
    EXPECT_EQ(full_row["error_params"], (json{{"n", 1}}));
    EXPECT_EQ(full_row["camera_id"], "cam 1");
}

TEST(EdgeActionRecord, NowRfcHasMillisecondsAndZ) {
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
    EXPECT_TRUE(std::regex_match(now_rfc(), form)) << now_rfc();
}

// ---- the outbox file -------------------------------------------------------

std::string line_of(const QueueEntry& e) { return rec::to_json(e).dump(); }

QueueEntry entry(std::string id, std::string key, std::uint32_t attempts = 0,
                 bool delayed = false) {
    return QueueEntry{std::move(id), bare(std::move(key)), "2025-03-01T08:30:15.123Z", attempts,
                      delayed};
}

TEST(ActionRecordQueue, EnqueueWritesCompactLinesThroughTheTemporarySibling) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "vision-detect";  // made by the first write
    auto q = ActionRecordQueue::open(folder);
    EXPECT_TRUE(q->pending().empty());
    q->enqueue(bare("k1"));
    q->enqueue(full());
    EXPECT_FALSE(fs::exists(folder / "action-outbox.jsonl.tmp"));
    const auto text = test::read_all(folder / "action-outbox.jsonl");
    ASSERT_TRUE(text.ends_with('\n'));
    const auto entries = q->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(text, line_of(entries[0]) + "\n" + line_of(entries[1]) + "\n");
    EXPECT_TRUE(text.starts_with(R"({"entry_id":")"));
    EXPECT_NE(text.find(R"(,"attempts":0,"delayed":false})"), std::string::npos);
    EXPECT_NE(entries[0].entry_id, entries[1].entry_id);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(entries[0].entry_id, uuid));
    EXPECT_TRUE(std::regex_match(entries[0].enqueued_at,
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    EXPECT_EQ(
        keys_of(rec::to_json(entries[0])),
        (std::vector<std::string>{"entry_id", "record", "enqueued_at", "attempts", "delayed"}));

    // A second open reads the same list back.
    auto again = ActionRecordQueue::open(folder);
    EXPECT_EQ(again->entries(), entries);
    EXPECT_EQ(again->pending(), (std::vector<EdgeActionRecord>{bare("k1"), full()}));
}

TEST(ActionRecordQueue, ReaderSkipsWhatIsNotOneEntry) {
    const auto good1 = line_of(entry("e1", "k1", 3, true));
    json no_counts = json::parse(line_of(entry("e2", "k2")));
    no_counts.erase("attempts");
    no_counts.erase("delayed");
    no_counts["other"] = 1;
    json missing_record = json::parse(line_of(entry("x", "kx")));
    missing_record.erase("record");
    json bad_record = json::parse(line_of(entry("x", "kx")));
    bad_record["record"].erase("status");
    json huge_attempts = json::parse(line_of(entry("x", "kx")));
    huge_attempts["attempts"] = 4294967296ull;
    const std::string text = "\n   \n" + good1 + "\r\n" +         // CR LF
                             "  " + no_counts.dump() + "  \n" +   // white space around
                             R"({"entry_id":)" + "\n" +           // bad JSON
                             missing_record.dump() + "\n" +       // no record
                             bad_record.dump() + "\n" +           // record without status
                             huge_attempts.dump() + "\n" +        // attempts beyond 32 bits
                             good1.substr(0, good1.size() - 1) +  // a member twice
                             R"(,"delayed":true})" + "\n" +       //
                             good1 + " x\n" +                     // text after the object
                             "[1,2]\n";                           // not an object
    test::TempDir dir;
    test::write_all(dir.path() / "action-outbox.jsonl", text);
    auto q = ActionRecordQueue::open(dir.path());
    const auto got = q->entries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], entry("e1", "k1", 3, true));
    EXPECT_EQ(got[1], entry("e2", "k2", 0, false));
}

TEST(ActionRecordQueue, UnreadableFilesAreEmptyQueues) {
    test::TempDir dir;
    // Not UTF-8 anywhere in the file: the whole file reads as empty.
    test::write_all(dir.path() / "action-outbox.jsonl",
                    line_of(entry("e1", "k1")) + "\n\xff\xfe\n");
    EXPECT_TRUE(ActionRecordQueue::open(dir.path())->entries().empty());
    // The path is a folder.
    test::TempDir dir2;
    fs::create_directories(dir2.path() / "action-outbox.jsonl");
    EXPECT_TRUE(ActionRecordQueue::open(dir2.path())->entries().empty());
}

// A file that held what the queue could not read is copied aside once, just
// before the first rewrite would drop it.
TEST(ActionRecordQueue, UnreadableStateIsCopiedAsideOnceBeforeTheFirstRewrite) {
    const std::string good = line_of(entry("e1", "k1"));
    struct Case {
        std::string name;
        std::optional<std::string> file;  // none: no file at all
        bool kept;
        std::vector<std::string> after;  // the keys left after the rewrites
    };
    const Case cases[] = {
        {"no file", std::nullopt, false, {"k3"}},
        {"every line reads", "\n" + good + "\r\n  \n", false, {"k1", "k3"}},
        {"a line that is not an entry", good + "\n{\"entry_id\":\n", true, {"k1", "k3"}},
        {"bytes that are not UTF-8", good + "\n\xff\xfe\n", true, {"k3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.path() / "action-outbox.jsonl";
        if (c.file) test::write_all(file, *c.file);
        auto clock = std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'740'817'815}} +
                                                   std::chrono::milliseconds{250});
        auto q = ActionRecordQueue::open(dir.path(), clock);
        // Opening alone changes nothing on disk.
        EXPECT_EQ(fs::exists(file), c.file.has_value());
        q->enqueue(bare("k2"));
        clock->advance(std::chrono::seconds{5});
        q->enqueue(bare("k3"));
        q->ack_keys({"k2"});

        std::vector<std::string> aside;
        for (const auto& f : fs::directory_iterator(dir.path()))
            if (f.path().filename() != "action-outbox.jsonl")
                aside.push_back(f.path().filename().string());
        std::vector<std::string> keys;
        for (const auto& r : ActionRecordQueue::open(dir.path())->pending())
            keys.push_back(r.idempotency_key);
        EXPECT_EQ(keys, c.after);
        if (!c.kept) {
            EXPECT_TRUE(aside.empty()) << ::testing::PrintToString(aside);
            continue;
        }
        ASSERT_EQ(aside,
                  std::vector<std::string>{"action-outbox.jsonl.unreadable-20250301T083015Z"});
        EXPECT_EQ(test::read_all(dir.path() / aside[0]), *c.file);
    }
}

TEST(ActionRecordQueue, AckAndBumpActOnEveryEntryOfAKey) {
    test::TempDir dir;
    auto q = ActionRecordQueue::open(dir.path());
    for (const char* k : {"a", "b", "a", "c"}) q->enqueue(bare(k));
    q->bump_attempts({"a", "zz"});
    q->bump_attempts({"a"});
    q->ack_keys({"b"});
    auto e = ActionRecordQueue::open(dir.path())->entries();
    ASSERT_EQ(e.size(), 3u);
    EXPECT_EQ(e[0].record.idempotency_key, "a");
    EXPECT_EQ(e[0].attempts, 2u);
    EXPECT_TRUE(e[0].delayed);
    EXPECT_EQ(e[1].record.idempotency_key, "a");
    EXPECT_EQ(e[1].attempts, 2u);
    EXPECT_EQ(e[2].record.idempotency_key, "c");
    EXPECT_EQ(e[2].attempts, 0u);
    EXPECT_FALSE(e[2].delayed);
    q->ack_keys({"a", "c"});
    EXPECT_TRUE(q->pending().empty());
    EXPECT_EQ(test::read_all(dir.path() / "action-outbox.jsonl"), "");
}

TEST(ActionRecordQueue, FailedWriteKeepsTheEntryInMemoryAndSaysWhy) {
    test::TempDir dir;
    auto q = ActionRecordQueue::open(dir.path());
    q->enqueue(bare("k1"));
    // A folder in the place of the temporary sibling: the write fails.
    const fs::path blocker = dir.path() / "action-outbox.jsonl.tmp";
    fs::create_directories(blocker / "inner");
    test::LogCapture logs;
    q->enqueue(bare("k2"));
    EXPECT_EQ(logs.count("warning automation.record_persist: "
                         "执行留痕落盘失败（内存队列保留）：写留痕队列失败："),
              1u)
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(q->pending().size(), 2u);
    EXPECT_EQ(ActionRecordQueue::open(dir.path())->pending().size(), 1u);
    // The next successful write brings the file up to date.
    fs::remove_all(blocker);
    q->enqueue(bare("k3"));
    EXPECT_EQ(ActionRecordQueue::open(dir.path())->pending().size(), 3u);

    // The errors of persist name the failed step.
    test::TempDir dir3;
    test::write_all(dir3.path() / "file", "x");
    auto made =
        ActionRecordQueue::persist(dir3.path() / "file" / "sub" / "action-outbox.jsonl", {});
    ASSERT_FALSE(made);
    EXPECT_TRUE(made.error().starts_with("建留痕目录失败：")) << made.error();
    fs::create_directories(dir3.path() / "d" / "action-outbox.jsonl" / "inner");
    auto renamed = ActionRecordQueue::persist(dir3.path() / "d" / "action-outbox.jsonl", {});
    ASSERT_FALSE(renamed);
    EXPECT_TRUE(renamed.error().starts_with("留痕队列落盘改名失败：")) << renamed.error();
}

TEST(ActionRecordQueue, AnEntryThatCannotBeWrittenDoesNotHoldBackTheOthers) {
    test::TempDir dir;
    auto q = ActionRecordQueue::open(dir.path());
    EdgeActionRecord odd = bare("k1");
    odd.action_code = "light\xff";  // not UTF-8: no JSON line for it
    test::LogCapture logs;
    q->enqueue(odd);
    q->enqueue(bare("k2"));
    q->bump_attempts({"k1", "k2"});
    EXPECT_EQ(logs.count("warning automation.record_persist: "
                         "执行留痕落盘失败（内存队列保留）：记录无法编码为 JSON"),
              1u)
        << ::testing::PrintToString(logs.lines());
    EXPECT_EQ(q->pending().size(), 2u);
    const auto stored = ActionRecordQueue::open(dir.path())->entries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].record, bare("k2"));
    EXPECT_EQ(stored[0].attempts, 1u);
    // Acknowledged, it leaves memory too.
    q->ack_keys({"k1"});
    EXPECT_EQ(q->pending(), std::vector<EdgeActionRecord>{bare("k2")});
}

// ---- the drain ---------------------------------------------------------------

class FlushRecords : public ::testing::Test {
protected:
    FlushRecords() {
        cloud_.set_credentials({.key = "anon-key"});
        cloud_.put_table("edge_action_executions", json::array());
    }
    cloud::SbClient client() const {
        return cloud::SbClient::make(cloud_.base_url(), "anon-key", "org-1").value();
    }
    std::vector<test::FakeRequest> posts() const {
        std::vector<test::FakeRequest> out;
        for (auto& r : cloud_.requests())
            if (r.path == "/rest/v1/edge_action_executions") out.push_back(r);
        return out;
    }
    test::FakeCloud cloud_{test::FakeCloud::Options{.tls = false}};
    test::TempDir dir_;
    std::shared_ptr<ActionRecordQueue> queue_ = ActionRecordQueue::open(dir_.path());
};

TEST_F(FlushRecords, EmptyQueueSendsNothing) {
    test::LogCapture logs;
    EXPECT_EQ(flush_records(*queue_, client()), (FlushCounts{0, 0}));
    EXPECT_TRUE(cloud_.requests().empty());
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_FALSE(fs::exists(dir_.path() / "action-outbox.jsonl"));
}

TEST_F(FlushRecords, RowsGoOneByOneAndAcceptedKeysLeave) {
    queue_->enqueue(full());
    queue_->enqueue(bare("k2"));
    queue_->enqueue(bare("k1"));  // shares the key of the first
    EXPECT_EQ(flush_records(*queue_, client()), (FlushCounts{2, 0}));
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 3u);
    for (const auto& r : sent) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.query.at("on_conflict"), "organization_id,idempotency_key");
        EXPECT_TRUE(r.json().is_object());
    }
    EXPECT_EQ(sent[0].json(), to_row(full()));
    EXPECT_TRUE(queue_->pending().empty());
    EXPECT_EQ(cloud_.table("edge_action_executions").size(), 2u);
}

TEST_F(FlushRecords, RefusedRowsStayCountedAndTheRestGoOn) {
    for (const char* k : {"k1", "k2", "k3"}) queue_->enqueue(bare(k));
    // The second request is refused.
    int seen = 0;
    cloud_.route("POST", "/rest/v1/edge_action_executions",
                 [&](const test::FakeRequest& req, const test::RouteParams&) {
                     if (++seen == 2) return test::FakeResponse::json(400, json{{"code", "23514"}});
                     return cloud_.table_rest(req, "edge_action_executions");
                 });
    test::LogCapture logs;
    EXPECT_EQ(flush_records(*queue_, client()), (FlushCounts{2, 1}));
    EXPECT_EQ(posts().size(), 3u);
    EXPECT_EQ(logs.count("debug automation.flush_deferred: 留痕上行失败（下轮补传）：Supabase 400"),
              1u)
        << ::testing::PrintToString(logs.lines());
    const auto left = ActionRecordQueue::open(dir_.path())->entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].record.idempotency_key, "k2");
    EXPECT_EQ(left[0].attempts, 1u);
    EXPECT_TRUE(left[0].delayed);
}

TEST_F(FlushRecords, NoAnswerEndsThePass) {
    for (const char* k : {"k1", "k2", "k3"}) queue_->enqueue(bare(k));
    test::Fault drop;
    drop.drop = true;
    drop.times = 1;
    cloud_.set_fault("POST /rest/v1/{table}", drop);
    EXPECT_EQ(flush_records(*queue_, client()), (FlushCounts{0, 1}));
    EXPECT_EQ(posts().size(), 1u);
    const auto left = queue_->entries();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].attempts, 1u);
    EXPECT_EQ(left[1].attempts, 0u);
    EXPECT_FALSE(left[1].delayed);
    EXPECT_EQ(left[2].attempts, 0u);
    // The next pass delivers all three.
    EXPECT_EQ(flush_records(*queue_, client()), (FlushCounts{3, 0}));
    EXPECT_TRUE(queue_->pending().empty());
}

}  // namespace
}  // namespace plenwarth
