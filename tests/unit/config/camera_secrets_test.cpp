/*
 * Pins how camera and recorder logins are normalised, read from TOML, written back and looked up
 * through HubConfig. Case tables feed text to HubConfig::from_toml, and accepted input goes
 * through to_toml and a second parse, so reader and writer have to agree. The later tests fill a
 * HubConfig through its setters and check the three lists directly: two are keyed by the exact
 * camera id, the third by the normalised recorder host. The last test joins the two vision lists,
 * where a camera's own login goes ahead of its recorder's.
 */
#include "config/camera_secrets.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Trimming and lower-casing follow Unicode, not just ASCII: U+3000 and U+00A0 go at the ends, and
// the lower form of sigma depends on its place in the word, so mapping one character at a time is
// not enough. The result can be longer than the input: İ takes 2 bytes, i plus U+0307 takes 3.
// Ill-formed bytes pass through unchanged, while valid letters beside them are still lowered.
TEST(NormalizeNvrHost, TrimsAndLowerCases) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {" NVR-Gate.Local ", "nvr-gate.local"},
        {"\t192.168.1.10\n", "192.168.1.10"},
        {"\xE3\x80\x80Host\xC2\xA0", "host"},              // ideographic space, no-break space
        {"A B", "a b"},                                    // inner white space stays
        {"\xC3\x84RGER.example", "\xC3\xA4rger.example"},  // Ä -> ä
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},           // İ -> i + combining dot above
        {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},          // ΟΣ -> ος (final sigma)
        {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},          // ΣΟ -> σο
        {"   ", ""},
        {"", ""},
        {"\xC0\xA0Host", "\xC0\xA0host"},  // an overlong space is no white space
        {"\xC0\xAF", "\xC0\xAF"},          // an overlong "/" stays as it is, no "/"
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_nvr_host(c.in), c.out) << c.in;
}

// An entry may be a table or a positional array in the order camera_id, username, password. A
// missing username reads as empty text, and surplus keys or a fourth array value are dropped:
// ["c2", "u2", "p2", 4] gives {c2, u2, p2}.
TEST(RtspSecretEntry, ReadsEveryAcceptedForm) {
    struct Case {
        const char* name;
        const char* toml;
        std::vector<RtspSecretEntry> expected;
    } cases[] = {
        {"absent list is empty", "", {}},
        {"array of tables",
         "[[dezizidado_rtsp_secrets]]\ncamera_id = \"c1\"\nusername = \"u\"\npassword = \"p\"\n",
         {{"c1", "u", "p"}}},
        {"no username",
         "[[dezizidado_rtsp_secrets]]\ncamera_id = \"c1\"\npassword = \"p\"\n",
         {{"c1", "", "p"}}},
        {"inline tables and arrays, extra values ignored",
         "dezizidado_rtsp_secrets = [{ camera_id = \"c1\", password = \"p\", note = 1 }, [\"c2\", "
         "\"u2\", \"p2\", 4]]\n",
         {{"c1", "", "p"}, {"c2", "u2", "p2"}}},
        {"empty texts are values",
         "dezizidado_rtsp_secrets = [[\"\", \"\", \"\"]]\n",
         {{"", "", ""}}},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        EXPECT_EQ(cfg->dezizidado_rtsp_secrets, c.expected) << c.name;
        // This parse sees the writer's own text, which need not have the form of the input: an
        // entry that came in as an array is written as a table and must still compare equal.
        auto again = HubConfig::from_toml(cfg->to_toml());
        ASSERT_TRUE(again.has_value()) << c.name;
        EXPECT_EQ(again->dezizidado_rtsp_secrets, c.expected) << c.name << " (after writing)";
    }
}

// One bad entry fails the whole parse, and the message names the fault without the password. For a
// password of the wrong type it says just "an integer", while a wrong camera_id may be quoted as
// `1`. The first case puts hunter2 into the username, so a username beside a missing password has
// to stay out as well.
TEST(RtspSecretEntry, RefusesBadEntriesWithoutShowingPasswords) {
    struct Case {
        const char* name;
        const char* toml;
        const char* error;
    } cases[] = {
        {"no password",
         "[[vision_rtsp_secrets]]\ncamera_id = \"c1\"\nusername = \"hunter2-user\"\n",
         "missing field `password`"},
        {"no camera id", "[[vision_rtsp_secrets]]\npassword = \"hunter2\"\n",
         "missing field `camera_id`"},
        {"password as number", "[[vision_rtsp_secrets]]\ncamera_id = \"c1\"\npassword = 8675309\n",
         "invalid type: an integer, expected a string"},
        {"positional password as number", "vision_rtsp_secrets = [[\"c1\", \"u\", 8675309]]\n",
         "invalid type: an integer, expected a string"},
        {"two values", "vision_nvr_rtsp_secrets = [[\"nvr\", \"hunter2\"]]\n",
         "invalid length 2, expected struct RtspSecretEntry with 3 elements"},
        {"entry as text", "vision_nvr_rtsp_secrets = [\"hunter2\"]\n",
         "expected struct RtspSecretEntry"},
        {"list as table", "[dezizidado_rtsp_secrets]\ncamera_id = \"c\"\npassword = \"hunter2\"\n",
         "invalid type: map, expected a sequence"},
        {"other key wrong on the password's line",
         "dezizidado_rtsp_secrets = [{ camera_id = 1, password = \"hunter2\" }]\n",
         "invalid type: integer `1`, expected a string"},
        {"syntax error on the password's line",
         "[[dezizidado_rtsp_secrets]]\ncamera_id = \"c\"\npassword = \"hunter2\" x\n", "line 3"},
    };
    for (const auto& c : cases) {
        auto cfg = HubConfig::from_toml(c.toml);
        ASSERT_FALSE(cfg.has_value()) << c.name;
        EXPECT_THAT(cfg.error(), HasSubstr(c.error)) << c.name;
        // Both markers are checked in each case, though a case holds just one of them, so the
        // table needs no column for the secret.
        EXPECT_THAT(cfg.error(), Not(HasSubstr("hunter2"))) << c.name;
        EXPECT_THAT(cfg.error(), Not(HasSubstr("8675309"))) << c.name;
    }
}

TEST(RtspSecretEntry, ListsWrittenOnlyWhenNotEmpty) {
    HubConfig cfg;
    std::string empty = cfg.to_toml();
    // The three list names share this ending, so one search covers them all.
    EXPECT_THAT(empty, Not(HasSubstr("rtsp_secrets")));

    cfg.set_rtsp_secret("c1", "", "");
    cfg.set_vision_rtsp_secret("v1", "u", "p");
    // Goes in as NVR and is written as nvr, because this setter normalises the host before it
    // stores it; the other two setters keep the key as given.
    cfg.set_vision_nvr_rtsp_secret("NVR", "a", "b");
    std::string text = cfg.to_toml();
    EXPECT_EQ(
        test::table_text(text, "[[dezizidado_rtsp_secrets]]"),
        "[[dezizidado_rtsp_secrets]]\ncamera_id = \"c1\"\nusername = \"\"\npassword = \"\"\n");
    EXPECT_EQ(
        test::table_text(text, "[[vision_nvr_rtsp_secrets]]"),
        "[[vision_nvr_rtsp_secrets]]\ncamera_id = \"nvr\"\nusername = \"a\"\npassword = \"b\"\n");

    // After the last entry goes, the list leaves the file.
    EXPECT_TRUE(cfg.clear_rtsp_secret("c1"));
    auto back = HubConfig::from_toml(cfg.to_toml());
    ASSERT_TRUE(back.has_value());
    EXPECT_THAT(cfg.to_toml(), Not(HasSubstr("dezizidado_rtsp_secrets")));
    EXPECT_TRUE(back->dezizidado_rtsp_secrets.empty());
    // Dropping one list must leave its neighbours alone.
    EXPECT_EQ(back->vision_rtsp_secrets, cfg.vision_rtsp_secrets);
}

// A setter replaces the entry with the same key where it stands and appends when there is none.
// Camera ids are compared byte for byte, so "cam", "Cam" and " cam" are three keys, which together
// with "other" makes 4 entries.
TEST(CameraLogins, StoreReplacesInPlaceAndKeysAreExact) {
    HubConfig cfg;
    cfg.set_rtsp_secret("cam", "u1", "p1");
    cfg.set_rtsp_secret("other", "u", "p");
    cfg.set_rtsp_secret("cam", "u2", "p2");
    ASSERT_EQ(cfg.dezizidado_rtsp_secrets.size(), 2u);
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets[0], (RtspSecretEntry{"cam", "u2", "p2"}));
    cfg.set_rtsp_secret("Cam", "x", "y");
    cfg.set_rtsp_secret(" cam", "x", "y");
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets.size(), 4u);
    ASSERT_NE(cfg.rtsp_secret("cam"), nullptr);
    EXPECT_EQ(cfg.rtsp_secret("cam")->password, "p2");
    EXPECT_TRUE(cfg.has_rtsp_secret("Cam"));
    EXPECT_FALSE(cfg.has_rtsp_secret("cam "));

    cfg.set_vision_rtsp_secret("v", "a", "b");
    cfg.set_vision_rtsp_secret("V", "c", "d");
    EXPECT_EQ(cfg.vision_rtsp_secrets.size(), 2u);
    // With a snapshot, one comparison proves that a clear without a match changes nothing in the
    // whole config.
    HubConfig before = cfg;
    EXPECT_FALSE(cfg.clear_vision_rtsp_secret(" v"));
    EXPECT_FALSE(cfg.clear_rtsp_secret("nobody"));
    EXPECT_EQ(cfg, before);
}

// Lookup and replacement act on the first match, while clearing removes each match. Were clear to
// stop at the first, the second "c" with its old password would come back into force.
TEST(CameraLogins, DuplicatesFromTheFile) {
    HubConfig cfg;
    // Assigned directly, since the setter would replace the first "c" instead of adding another.
    cfg.dezizidado_rtsp_secrets = {{"c", "u1", "p1"}, {"d", "x", "y"}, {"c", "u2", "p2"}};
    EXPECT_EQ(cfg.rtsp_secret("c")->username, "u1");
    cfg.set_rtsp_secret("c", "u3", "p3");
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets[0].username, "u3");
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets[2].username, "u2");
    EXPECT_TRUE(cfg.clear_rtsp_secret("c"));
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets, (std::vector<RtspSecretEntry>{{"d", "x", "y"}}));
}

// Set, get and clear all normalise the host they are given, so spellings that differ in case or
// outer white space reach one entry. That is why storing pw2 keeps the size at 1.
TEST(CameraLogins, RecorderHostsAreNormalised) {
    HubConfig cfg;
    cfg.set_vision_nvr_rtsp_secret("  NVR-Gate.Local ", "admin", "pw");
    ASSERT_EQ(cfg.vision_nvr_rtsp_secrets.size(), 1u);
    EXPECT_EQ(cfg.vision_nvr_rtsp_secrets[0].camera_id, "nvr-gate.local");
    ASSERT_NE(cfg.vision_nvr_rtsp_secret("nvr-GATE.local\t"), nullptr);
    EXPECT_EQ(cfg.vision_nvr_rtsp_secret("nvr-GATE.local\t")->password, "pw");
    cfg.set_vision_nvr_rtsp_secret("NVR-GATE.LOCAL", "admin", "pw2");
    EXPECT_EQ(cfg.vision_nvr_rtsp_secrets.size(), 1u);
    EXPECT_TRUE(cfg.clear_vision_nvr_rtsp_secret(" Nvr-Gate.Local"));
    EXPECT_TRUE(cfg.vision_nvr_rtsp_secrets.empty());

    // A blank host is stored under the empty key; refusing it is the callers' task.
    cfg.set_vision_nvr_rtsp_secret("   ", "u", "p");
    EXPECT_EQ(cfg.vision_nvr_rtsp_secrets[0].camera_id, "");
}

// Reading a file keeps the key as typed, whereas lookups compare the normalised argument with the
// stored text. " NVR " becomes "nvr", which differs from the stored " NVR ", so even the identical
// spelling finds nothing and the setter appends a second entry.
TEST(CameraLogins, HandWrittenRecorderKeysAreNeverMatched) {
    auto cfg = HubConfig::from_toml("vision_nvr_rtsp_secrets = [[\" NVR \", \"u\", \"p\"]]\n");
    ASSERT_TRUE(cfg.has_value()) << cfg.error();
    EXPECT_EQ(cfg->vision_nvr_rtsp_secret("NVR"), nullptr);
    EXPECT_FALSE(cfg->clear_vision_nvr_rtsp_secret(" NVR "));
    cfg->set_vision_nvr_rtsp_secret(" NVR ", "u2", "p2");
    ASSERT_EQ(cfg->vision_nvr_rtsp_secrets.size(), 2u);
    EXPECT_EQ(cfg->vision_nvr_rtsp_secrets[0].camera_id, " NVR ");
    EXPECT_EQ(cfg->vision_nvr_rtsp_secrets[1].camera_id, "nvr");
}

// The own login is looked up by camera id, and the host counts only when there is none.
// vision_credential_set_local has to agree with the resolver, so both get the same arguments in
// each case.
TEST(CameraLogins, ResolveOrder) {
    HubConfig cfg;
    cfg.set_vision_rtsp_secret("cam", "own", "own-pw");
    cfg.set_vision_nvr_rtsp_secret("nvr.local", "rec", "rec-pw");
    // Without this entry the blank-host cases would prove little: it is there to be found if
    // resolving went on with a host that normalises to nothing.
    cfg.set_vision_nvr_rtsp_secret("", "blank", "blank-pw");

    struct Case {
        const char* name;
        const char* camera;
        // nullopt stands for a camera without a host, a different input from a blank text although
        // both end without a recorder login.
        std::optional<std::string_view> host;
        std::optional<RtspCredentials> expected;
    } cases[] = {
        {"own login wins", "cam", "NVR.local", RtspCredentials{"own", "own-pw"}},
        {"recorder when no own login", "cam2", " Nvr.Local ", RtspCredentials{"rec", "rec-pw"}},
        {"no host", "cam2", std::nullopt, std::nullopt},
        {"blank host never finds the empty key", "cam2", "  ", std::nullopt},
        {"empty host", "cam2", "", std::nullopt},
        {"unknown recorder", "cam2", "other", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cfg.resolve_vision_credentials(c.camera, c.host), c.expected) << c.name;
        EXPECT_EQ(cfg.vision_credential_set_local(c.camera, c.host), c.expected.has_value())
            << c.name;
    }

    // The own entry wins even with empty texts, and counts as stored.
    cfg.set_vision_rtsp_secret("cam3", "", "");
    EXPECT_EQ(cfg.resolve_vision_credentials("cam3", "nvr.local"), (RtspCredentials{"", ""}));
    // No host is needed here, as the camera's own entry settles the answer.
    EXPECT_TRUE(cfg.vision_credential_set_local("cam3", std::nullopt));

    // After the own login goes, the recorder's takes over.
    EXPECT_TRUE(cfg.clear_vision_rtsp_secret("cam"));
    EXPECT_EQ(cfg.resolve_vision_credentials("cam", "nvr.local"),
              (RtspCredentials{"rec", "rec-pw"}));
}

}  // namespace
}  // namespace plenwarth
