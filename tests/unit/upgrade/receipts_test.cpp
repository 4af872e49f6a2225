// The receipt queue file: one receipt per command and stage, the capacity,
// damaged files, failed saves and the hand-over's "acked" receipt.
#include "upgrade/receipts.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.hpp"
#include "base/time.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::upgrade {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Gives each test its own folder and log capture. The queue is held only in the file, so the tests
// look at it by loading it again.
class ReceiptQueueTest : public ::testing::Test {
protected:
    // The placeholder keeps a missing file apart from an empty one, which would both read as ""
    // otherwise.
    std::string text() { return read_file(path_).value_or("<none>"); }
    // Goes around the queue's own saving to plant any text at all, damaged ones included. The
    // stream closes at the end of the statement, so a load right after it sees the whole text.
    void write(const std::string& t) { std::ofstream(path_, std::ios::binary) << t; }
    // Reduces each receipt to the pair that identifies it, in file order.
    std::vector<std::pair<std::string, std::string>> keys() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : load_receipt_queue(path_)) out.emplace_back(r.command_id, r.stage);
        return out;
    }

    test::TempDir dir_;
    // Built from dir_, so it has to be declared after it: members are initialised in the order of
    // their declaration.
    fs::path path_ = receipt_queue_path(dir_.path());
    test::LogCapture log_;
};

// Command id and stage together identify a receipt. The same command with a new stage is appended,
// while a repeated pair succeeds without adding or changing anything.
TEST_F(ReceiptQueueTest, OneReceiptPerCommandAndStageInQueueOrder) {
    ASSERT_TRUE(enqueue_receipt_to(path_, "c1", "acked", {{"kind", "upgrade"}}, "row-1"));
    // The second "acked" keeps the first one's detail and row.
    ASSERT_TRUE(enqueue_receipt_to(path_, "c1", "acked", {{"kind", "other"}}, std::nullopt));
    ASSERT_TRUE(enqueue_receipt_to(
        path_, "c1", "failed", {{"target_version", "0.2.33"}, {"reason_code", "x"}}, std::nullopt));
    // This entry point takes the folder instead of the file's path, and no hub row. The receipt
    // lands in the same queue with an empty row.
    ASSERT_TRUE(enqueue_receipt_file(dir_.path(), "c2", "succeeded", {{"version", "0.2.33"}}));
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(keys(), (std::vector<P>{{"c1", "acked"}, {"c1", "failed"}, {"c2", "succeeded"}}));

    const auto q = load_receipt_queue(path_);
    EXPECT_EQ(q[0].detail, json({{"kind", "upgrade"}}));
    EXPECT_EQ(q[0].hub_row_id, "row-1");
    EXPECT_EQ(q[2].hub_row_id, std::nullopt);
    const auto at = parse_rfc3339(q[0].queued_at);
    ASSERT_TRUE(at) << q[0].queued_at;
    // The offset is written out as +00:00. A parser would take "Z" as well, so the text itself is
    // checked.
    EXPECT_TRUE(q[0].queued_at.ends_with("+00:00")) << q[0].queued_at;

    // Pretty-printed, keys in the record's order, detail keys sorted, the
    // absent row written as null; no sibling left behind.
    const std::string t = text();
    // Loading would hide the order of keys and the spacing, so the raw text is compared.
    EXPECT_TRUE(t.starts_with("[\n  {\n    \"command_id\": \"c1\",\n    \"stage\": \"acked\",\n"))
        << t;
    EXPECT_NE(t.find("\"detail\": {\n      \"reason_code\": \"x\",\n      \"target_version\""),
              std::string::npos)
        << t;
    EXPECT_NE(t.find("\"hub_row_id\": null"), std::string::npos);
    EXPECT_LT(t.find("\"hub_row_id\""), t.find("\"queued_at\""));
    EXPECT_FALSE(fs::exists(dir_.path() / "upgrade-receipt-queue.json.new"));
}

TEST_F(ReceiptQueueTest, TheOldestGoPastTwoHundred) {
    std::vector<QueuedReceipt> full;
    // Fills the queue to its limit in one save, with the ids c0 to c199, so that the next enqueue
    // is the first to go over it.
    for (int i = 0; i < 200; ++i)
        full.push_back({"c" + std::to_string(i), "acked", json::object(), std::nullopt,
                        "2026-12-18T03:00:00+00:00"});
    ASSERT_TRUE(save_receipt_queue(path_, full));
    ASSERT_TRUE(enqueue_receipt_to(path_, "new", "acked", json::object(), std::nullopt));
    const auto q = load_receipt_queue(path_);
    ASSERT_EQ(q.size(), 200u);
    // With 201 receipts c0 is dropped, so c1 leads and the new one stands last. The loss is logged
    // once, with the number dropped.
    EXPECT_EQ(q.front().command_id, "c1");
    EXPECT_EQ(q.back().command_id, "new");
    EXPECT_EQ(log_.count("远程升级回执队列超上限，丢弃最旧 1 条"), 1u);
}

// Damage is not reported to the caller: loading gives an empty queue, and enqueueing then writes a
// new file over the damaged text.
TEST_F(ReceiptQueueTest, DamagedFilesReadAsAnEmptyQueueAndTheNextSaveMendsThem) {
    // The empty file and the plain "[]" are the harmless ends of the list. The rest fail on
    // syntax, on a top level that is no array, on a missing field, a repeated key, a wrong type or
    // text after the array.
    const std::vector<std::string> damaged = {
        "",
        "[]",
        "not json",
        "{}",
        "[{\"command_id\": \"a\", \"stage\": \"acked\"}]",  // no queued_at
        "[{\"command_id\": \"a\", \"command_id\": \"b\", \"stage\": \"acked\", "
        "\"queued_at\": \"2026-12-18T03:00:00+00:00\"}]",  // a repeated key
        "[{\"command_id\": 1, \"stage\": \"acked\", \"queued_at\": \"t\"}]",
        "[] []",
    };
    for (const auto& t : damaged) {
        SCOPED_TRACE(t);
        write(t);
        EXPECT_TRUE(load_receipt_queue(path_).empty());
        ASSERT_TRUE(enqueue_receipt_to(path_, "n", "acked", json::object(), std::nullopt));
        const auto q = load_receipt_queue(path_);
        // Exactly one receipt shows that no part of the damaged text was carried into the new
        // file.
        ASSERT_EQ(q.size(), 1u);
        EXPECT_EQ(q[0].command_id, "n");
    }
    // Unknown keys are ignored and a missing detail and row read as null.
    write(R"([{"command_id": "a", "stage": "acked", "queued_at": "t", "extra": [1]}])");
    const auto q = load_receipt_queue(path_);
    // The record loads although its queued_at is just "t": the field must be a string, but loading
    // does not check that it is a time.
    ASSERT_EQ(q.size(), 1u);
    EXPECT_TRUE(q[0].detail.is_null());
    EXPECT_EQ(q[0].hub_row_id, std::nullopt);
}

// Saving makes the parent folder, writes the sibling and renames it over the queue file. Each step
// is blocked in turn and is told by the start of its error text.
TEST_F(ReceiptQueueTest, AFailedSaveLeavesTheQueueFileAndNamesTheStep) {
    ASSERT_TRUE(enqueue_receipt_to(path_, "c1", "acked", json::object(), std::nullopt));
    const std::string before = text();

    // A folder in the sibling's place: the sibling cannot be written.
    const fs::path sibling = dir_.path() / "upgrade-receipt-queue.json.new";
    // The folder holds an entry of its own, so it can neither be opened as a file nor removed as
    // an empty folder.
    fs::create_directories(sibling / "x");
    auto r = enqueue_receipt_to(path_, "c2", "acked", json::object(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("回执队列写入失败: ")) << r.error();
    // The earlier receipt is still there byte for byte, since the queue file itself is replaced
    // only by the last step.
    EXPECT_EQ(text(), before);
    fs::remove_all(sibling);

    // A folder in the queue file's place: the sibling is written, the rename fails.
    const fs::path blocked = receipt_queue_path(dir_.path() / "b");
    // This also creates the parent "b", so the first two steps succeed and only the rename onto a
    // folder is left to fail.
    fs::create_directories(blocked / "x");
    r = enqueue_receipt_to(blocked, "c", "acked", json::object(), std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("回执队列替换失败: ")) << r.error();

    // A file in the parent folder's place.
    std::ofstream(dir_.path() / "f") << "x";
    // "f" is a regular file, so no folder can be made at that path and the save stops at its first
    // step.
    r = enqueue_receipt_to(receipt_queue_path(dir_.path() / "f"), "c", "acked", json::object(),
                           std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("回执队列目录创建失败: ")) << r.error();
}

// The request is submitted first and its receipt queued second, so a refused request leaves no
// "acked" behind. The return value tells about the submission only.
TEST_F(ReceiptQueueTest, AnAcceptedHandOverQueuesAckedEvenWhenQueueingFails) {
    UpgradeHandle handle;
    const UpgradeExecutionRequest a{.command_id = "A",
                                    .kind = "rollback",
                                    .target_version = "0.2.31",
                                    .origin = "console",
                                    .hub_row_id = "row-1"};
    ASSERT_TRUE(submit_and_enqueue_ack(handle, path_, a, "row-1"));
    auto q = load_receipt_queue(path_);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].stage, "acked");
    // The detail carries the kind and the target version. The request's origin is not part of it.
    EXPECT_EQ(q[0].detail, json({{"kind", "rollback"}, {"target_version", "0.2.31"}}));
    EXPECT_EQ(q[0].hub_row_id, "row-1");

    // The mailbox is full: refused, nothing queued.
    UpgradeExecutionRequest b = a;
    b.command_id = "B";
    // Request A was never taken out of the handle, so there is no room for B.
    EXPECT_FALSE(submit_and_enqueue_ack(handle, path_, b, "row-1"));
    EXPECT_EQ(load_receipt_queue(path_).size(), 1u);

    // The queue cannot be saved: the submission stands all the same.
    (void)handle.take_execution();
    std::ofstream(dir_.path() / "f") << "x";
    EXPECT_TRUE(submit_and_enqueue_ack(handle, receipt_queue_path(dir_.path() / "f"), b, "row-1"));
    // B can be taken from the handle although its receipt was lost. The log line checked next is
    // the only trace of that loss.
    EXPECT_EQ(handle.take_execution(), b);
    EXPECT_EQ(log_.count("远程升级 acked 回执入队失败（执行已提交）: 回执队列目录创建失败"), 1u);
}

}  // namespace
}  // namespace plenwarth::upgrade
