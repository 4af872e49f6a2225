// The measurement queue's writer killed with SIGKILL: what it acknowledged
// survives, whole.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <random>

#include "dimensioning/dim_queue.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::dimensioning {
namespace {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

QueueEntry entry(std::string ref) {
    return {std::move(ref), ojson::object(), "2025-03-01T08:00:00+00:00", 1, std::nullopt};
}

std::vector<std::string> refs(const std::vector<QueueEntry>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.client_ref);
    return out;
}

// A writer killed with SIGKILL at a random moment: every ref it had been
// told was appended is in the file, once and in order, and reads. Only the
// append in flight at the kill may have left a torn last line, which the
// next append steps over.
TEST(QueueKill, KilledWriterLosesNoAcknowledgedEntry) {
    test::TempDir tmp;
    const fs::path q_ = tmp.path() / "dimensioning-queue.jsonl";
    std::mt19937 random(20251218);
    const std::string filler(8000, 'z');  // long lines: the kill may land mid-write
    std::size_t total = 0;
    for (int round = 0; round < 20; ++round) {
        // Each round starts from a queue of one earlier entry.
        {
            std::lock_guard lock(queue_lock(q_));
            ASSERT_TRUE(queue_rewrite(q_, {entry("before")}));
        }
        std::vector<std::string> acked{"before"};
        const int wait_for = std::uniform_int_distribution<int>(1, 6)(random);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(out[0]);
            for (int i = 0; i < 200; ++i) {
                QueueEntry e = entry(std::to_string(round) + "-" + std::to_string(i));
                e.payload = ojson{{"filler", filler}};
                if (!queue_append(q_, e)) ::_exit(2);
                const std::string ack = e.client_ref + "\n";
                (void)!::write(out[1], ack.data(), ack.size());
            }
            ::_exit(0);
        }
        ::close(out[1]);
        std::string said;
        char buf[256];
        int lines = 0;
        while (lines < wait_for) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            said.append(buf, n);
            lines = static_cast<int>(std::count(said.begin(), said.end(), '\n'));
        }
        ::kill(child, SIGKILL);
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, n);
        ::close(out[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " ended by itself: " << status;
        for (std::size_t at = 0, nl; (nl = said.find('\n', at)) != std::string::npos; at = nl + 1)
            acked.push_back(said.substr(at, nl - at));

        const auto raw = queue_load_raw(q_);
        EXPECT_LE(raw.unreadable.size(), 1u) << "round " << round;
        const auto present = refs(raw.entries);
        // The acknowledged refs are a prefix of the file; at most the one
        // append in flight at the kill follows them, whole or torn.
        ASSERT_GE(present.size(), acked.size()) << "round " << round;
        EXPECT_TRUE(std::equal(acked.begin(), acked.end(), present.begin())) << "round " << round;
        EXPECT_LE(present.size() + raw.unreadable.size(), acked.size() + 1) << "round " << round;
        ASSERT_TRUE(queue_append(q_, entry("after")));
        const auto next = queue_load_raw(q_);
        EXPECT_EQ(next.entries.size(), raw.entries.size() + 1) << "round " << round;
        EXPECT_EQ(next.entries.back().client_ref, "after") << "round " << round;
        total += acked.size() - 1;
    }
    EXPECT_GE(total, 20u);
}

}  // namespace
}  // namespace plenwarth::dimensioning
