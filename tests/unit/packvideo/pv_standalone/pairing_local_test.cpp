#include "packvideo/pv_standalone/pairing_local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/desk.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;

TEST(StandalonePairing, IssueWritesTheHashAndTimeIndentedByTwo) {
    test::TempDir dir;
    const fs::path where = dir.path() / "standalone";  // made when missing
    struct Case {
        const char* at;
        const char* written;
    };
    for (const Case& c : {Case{"2025-03-01T08:15:30Z", "2025-03-01T08:15:30Z"},
                          Case{"2025-03-01T08:15:30.120Z", "2025-03-01T08:15:30.120Z"}}) {
        auto state = issue_pairing_code(where, "ABC234", *parse_rfc3339(c.at));
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->pairing_code_hash, sha256_hex("ABC234"));
        EXPECT_EQ(test::read_all(where / "standalone-pairing.json"),
                  "{\n  \"pairing_code_hash\": \"" + sha256_hex("ABC234") +
                      "\",\n  \"issued_at\": \"" + c.written + "\"\n}");
    }
    struct stat st {};
    ASSERT_EQ(::stat((where / "standalone-pairing.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// The state file is written in a private folder through a sibling of its
// own, moved over the target: a stale sibling of a fixed name plays no part.
TEST(StandalonePairing, TheStateIsWrittenThroughASiblingOfItsOwn) {
    test::TempDir dir;
    const fs::path where = dir.path() / "standalone";
    fs::create_directories(where);
    fs::permissions(where, fs::perms(0700));
    test::write_all(where / "standalone-pairing.new", "stale");
    ASSERT_TRUE(issue_pairing_code(where, "ABC234"));
    EXPECT_EQ(test::read_all(where / "standalone-pairing.new"), "stale");
    EXPECT_TRUE(load_pairing_state(where));

    const fs::path fresh = dir.path() / "made" / "standalone";
    ASSERT_TRUE(issue_pairing_code(fresh, "ABC234"));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
}

// The supervisor and a window command may write the state at the same time:
// every write succeeds and the file always reads whole.
TEST(StandalonePairing, TwoWritersAtOnceBothSucceed) {
    test::TempDir dir;
    const fs::path where = dir.path() / "standalone";
    ASSERT_TRUE(issue_pairing_code(where, "ABC234"));
    std::atomic<int> failed{0}, unreadable{0};
    auto writer = [&](const char* code) {
        for (int i = 0; i < 300; ++i) {
            if (!issue_pairing_code(where, code)) ++failed;
            if (!load_pairing_state(where)) ++unreadable;
        }
    };
    std::thread a(writer, "ABC234");
    std::thread b(writer, "XYZ789");
    a.join();
    b.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
}

TEST(StandalonePairing, AFolderThatCannotBeMadeFailsTheIssue) {
    test::TempDir dir;
    test::write_all(dir.path() / "standalone", "a file");
    auto state = issue_pairing_code(dir.path() / "standalone", "ABC234");
    EXPECT_FALSE(state);
}

}  // namespace
}  // namespace plenwarth::pv_standalone
