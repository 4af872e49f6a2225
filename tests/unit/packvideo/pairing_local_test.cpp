/*
 * Checks that issuing a pairing code stores its SHA-256 hash and issue time, not the code itself,
 * in a JSON file that only its owner can read or write. A folder that cannot be created comes back
 * as an error.
 */
#include "packvideo/pv_standalone/pairing_local.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "support/temp_dir.hpp"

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
    // Both rounds use the same folder, so the second also shows that a new code replaces the old
    // record. The fraction .120 keeps its three digits.
    for (const Case& c : {Case{"2025-03-01T08:15:30Z", "2025-03-01T08:15:30Z"},
                          Case{"2025-03-01T08:15:30.120Z", "2025-03-01T08:15:30.120Z"}}) {
        auto state = issue_pairing_code(where, "ABC234", *parse_rfc3339(c.at));
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->pairing_code_hash, sha256_hex("ABC234"));
        EXPECT_EQ(test::read_all(where / "standalone-pairing.json"),
                  "{\n  \"pairing_code_hash\": \"" + sha256_hex("ABC234") +
                      "\",\n  \"issued_at\": \"" + c.written + "\"\n}");
    }
    // The mask keeps the permission bits and drops the file type that st_mode also holds.
    struct stat st {};
    ASSERT_EQ(::stat((where / "standalone-pairing.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
}

TEST(StandalonePairing, AFolderThatCannotBeMadeFailsTheIssue) {
    test::TempDir dir;
    // A plain file already has the folder's name, so the directory cannot be made.
    test::write_all(dir.path() / "standalone", "a file");
    auto state = issue_pairing_code(dir.path() / "standalone", "ABC234");
    EXPECT_FALSE(state);
}

}  // namespace
}  // namespace plenwarth::pv_standalone
