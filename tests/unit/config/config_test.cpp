/*
 * Follows config.toml on disk: where it lies below HOME, how a first load creates it, how later
 * loads fill in missing hub values and save them, and what remains when reading, parsing or
 * writing fails. The fixture pairs the sandbox's home folder with a hand-set clock, so generated
 * times can be compared exactly, and a back-dated modification time shows whether a load wrote.
 * Tests that lower the file size limit come in pairs: an ordinary case starts a disabled one by
 * name, because the limit applies to the whole process.
 */
#include "config/config.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "support/core/case_alone.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;
using test::write_all;

// Drops the file type bits, so the result compares directly with 0600. EXPECT is used because
// ASSERT cannot return from a function that yields a value; after a failed stat the zeroed struct
// gives mode 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// An empty text passes too, so the length needs a check of its own.
bool all_lower_hex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A pairing code has six digits from 2 to 9, so 234567 passes and 123456 does not.
bool is_code(std::string_view s) {
    return s.size() == 6 &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '2' && c <= '9'; });
}

class ConfigTest : public test::SandboxTest {
protected:
    // Stands still until a test advances it. The .123 makes it visible whether milliseconds reach
    // the file.
    ManualClock clock{*parse_rfc3339("2025-03-01T08:15:30.123Z")};
    // Spelled out instead of calling config_path(), so that the path code is tested against an
    // independent value.
    fs::path file() const { return home() / "Library/Application Support/TrevolanHub/config.toml"; }
    void put(std::string_view text) { write_all(file(), text); }
    // Marks the file with an old modification time, so a rewrite shows.
    fs::file_time_type age_file() {
        // Two days are far beyond the resolution of file times. Without the shift, a rewrite right
        // after the creation could carry the same time and go unnoticed.
        auto old = fs::file_time_type::clock::now() - 48h;
        fs::last_write_time(file(), old);
        // Read back instead of returning `old`, since the file system may store the time more
        // coarsely than the clock gives it.
        return fs::last_write_time(file());
    }
};

TEST_F(ConfigTest, PathsFollowHome) {
    EXPECT_EQ(config_dir(), home() / "Library/Application Support/TrevolanHub");
    EXPECT_EQ(config_path(), file());
    {
        test::ScopedEnv slash("HOME", home().string() + "/");
        EXPECT_EQ(config_path(), file()) << "no doubled slash";
    }
    {
        // A HOME that is not valid UTF-8 is treated like an unset one: the path falls back to the
        // working directory.
        test::ScopedEnv bad("HOME", "/tmp/\xff\xfe");
        EXPECT_EQ(config_dir(), fs::path("./Library/Application Support/TrevolanHub"));
    }
    {
        test::ScopedEnv unset("HOME", std::nullopt);
        EXPECT_EQ(config_dir(), fs::path("./Library/Application Support/TrevolanHub"));
        EXPECT_FALSE(fs::exists(config_dir())) << "config_dir creates nothing";
    }
    // Exactly one slash ends up between the parts; none is added after an empty first part, which
    // keeps the result relative.
    EXPECT_EQ(join_path("", "a/b"), "a/b");
    EXPECT_EQ(join_path("/", "a"), "/a");
    EXPECT_EQ(join_path("x", "a"), "x/a");
    EXPECT_EQ(join_path("x/", "a"), "x/a");
}

TEST_F(ConfigTest, FirstRunCreatesTheFile) {
    auto cfg = HubConfig::load_or_init(clock);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->format_version, 0u);
    EXPECT_EQ(cfg->hub.token_salt.size(), 32u);
    EXPECT_TRUE(all_lower_hex(cfg->hub.token_salt));
    EXPECT_TRUE(is_code(cfg->hub.pairing_code)) << cfg->hub.pairing_code;
    EXPECT_EQ(cfg->hub.pairing_code_rotated_at, clock.now());
    EXPECT_TRUE(is_uuid_text(cfg->hub.hub_id));
    EXPECT_EQ(cfg->hub.hub_id.size(), 36u);
    EXPECT_TRUE(cfg->hub.debug_logging);
    EXPECT_FALSE(cfg->hub.token_hash);
    // Both modes shut out group and others, as the file holds the token salt, the pairing code and
    // the camera logins.
    EXPECT_EQ(mode_of(file()), 0600u);
    EXPECT_EQ(mode_of(file().parent_path()), 0700u);
    std::string text = read_all(file());
    EXPECT_TRUE(text.starts_with("format_version = 0\n")) << text;
    EXPECT_NE(text.find("pairing_code_rotated_at = \"2025-03-01T08:15:30.123Z\""),
              std::string::npos)
        << text;

    auto mtime = age_file();
    // Had the second load generated a new code, its rotation time would be an hour later and the
    // comparison would fail.
    clock.advance(1h);
    auto again = HubConfig::load_or_init(clock);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *cfg);
    EXPECT_EQ(fs::last_write_time(file()), mtime) << "a second load writes nothing";
}

// An empty file is valid TOML, so it is no parse error: it loads as defaults, and the missing
// values are generated and saved as on a first run.
TEST_F(ConfigTest, EmptyFileLoadsDefaultsAndIsFilledIn) {
    put("");
    auto cfg = HubConfig::load_or_init(clock);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->hub.token_salt.size(), 32u);
    EXPECT_TRUE(is_code(cfg->hub.pairing_code));
    EXPECT_EQ(cfg->hub.pairing_code_rotated_at, clock.now());
    EXPECT_TRUE(is_uuid_text(cfg->hub.hub_id));
    std::string text = read_all(file());
    EXPECT_NE(text.find("[hub]"), std::string::npos) << text;
    auto back = HubConfig::from_toml(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *cfg);
}

// The version is an unsigned 32-bit number: 4294967295 is the largest accepted, 4294967296 fails.
// Integers are read by value, so 0x10 gives 16 and is written back as 16. Text, negative numbers
// and floats fail, 7.0 included although it is whole. An unfamiliar version is neither refused nor
// changed.
TEST_F(ConfigTest, FormatVersionKeptAndRefusedForms) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> kept;  // nothing: the load fails
    };
    const Case cases[] = {
        {"format_version = 7\n", 7},
        {"format_version = 4294967295\n", 4294967295u},
        {"format_version = 0x10\n", 16},
        {"format_version = \"7\"\n", std::nullopt},
        {"format_version = -1\n", std::nullopt},
        {"format_version = 4294967296\n", std::nullopt},
        {"format_version = 7.0\n", std::nullopt},
        {"format_version = 99999999999999999999\n", std::nullopt},  // not even a TOML integer
    };
    for (const auto& c : cases) {
        // These files have no [hub], so each accepted load also generates values and saves, which
        // shows that the version survives a rewrite.
        put(c.text);
        auto cfg = HubConfig::load_or_init(clock);
        if (c.kept) {
            ASSERT_TRUE(cfg) << c.text << cfg.error();
            EXPECT_EQ(cfg->format_version, *c.kept);
            EXPECT_TRUE(
                read_all(file()).starts_with("format_version = " + std::to_string(*c.kept) + "\n"))
                << "kept through the fill-in save";
        } else {
            ASSERT_FALSE(cfg) << c.text;
            EXPECT_TRUE(cfg.error().starts_with("解析配置失败: ")) << cfg.error();
            EXPECT_EQ(read_all(file()), c.text) << "the file is not touched";
        }
    }
}

// Invalid UTF-8 counts as a failed read, not a failed parse, hence the different prefix. A
// directory in the file's place also fails the read; it must not pass for a missing file, which
// would start a first run.
TEST_F(ConfigTest, UnreadableFiles) {
    put("format_version = 1\n[hub]\ndisplay_name = \"\xff\xfe\"\n");
    auto bad_utf8 = HubConfig::load_or_init(clock);
    ASSERT_FALSE(bad_utf8);
    EXPECT_TRUE(bad_utf8.error().starts_with("读取配置失败: ")) << bad_utf8.error();
    EXPECT_EQ(read_all(file()), "format_version = 1\n[hub]\ndisplay_name = \"\xff\xfe\"\n");

    fs::remove(file());
    fs::create_directory(file());
    auto dir = HubConfig::load_or_init(clock);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().starts_with("读取配置失败: ")) << dir.error();
    EXPECT_TRUE(fs::is_directory(file()));
}

// Syntax errors and wrong values share one prefix and both give a line. The rotation time has to
// be quoted text: a bare TOML date-time is another type and fails, as does text that is no time.
TEST_F(ConfigTest, BadTomlAndBadValues) {
    for (const char* text : {
             "[hub\n",
             "[hub]\nsetup_done = \"yes\"\n",
             "[hub]\npairing_code_rotated_at = 2025-03-01T08:15:30Z\n",  // a bare TOML date-time
             "[hub]\npairing_code_rotated_at = \"yesterday\"\n",
             "hub = \"x\"\n",
             "hub = 1\n",
         }) {
        put(text);
        auto mtime = age_file();
        auto cfg = HubConfig::load_or_init(clock);
        ASSERT_FALSE(cfg) << text;
        EXPECT_TRUE(cfg.error().starts_with("解析配置失败: TOML parse error at line "))
            << cfg.error();
        EXPECT_EQ(read_all(file()), text);
        // Equal content alone would not reveal a rewrite with the same bytes.
        EXPECT_EQ(fs::last_write_time(file()), mtime);
    }
    put("hub = \"x\"\n");
    EXPECT_NE(HubConfig::load_or_init(clock).error().find("expected struct HubSection"),
              std::string::npos);
}

// The config keeps nothing of what it did not recognise, so a save writes the known fields alone.
// Salt, code and id are all present here, so the load does not save by itself; the explicit save()
// drops the comment and the unknown keys.
TEST_F(ConfigTest, UnknownKeysAndCommentsGoneAfterSave) {
    put("# operator note\nformat_version = 2\nmystery = 1\n[hub]\ntoken_salt = \"s\"\npairing_code "
        "= \"234567\"\n"
        "hub_id = \"id\"\nFlavour = \"x\"  # trailing\n[unknown_table]\na = 1\n");
    auto cfg = HubConfig::load_or_init(clock);
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_TRUE(cfg->save());
    std::string text = read_all(file());
    for (const char* gone : {"#", "mystery", "Flavour", "unknown_table"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone << " in\n" << text;
    EXPECT_EQ(HubConfig::from_toml(text).value(), *cfg);
}

// Only an empty salt, code or id triggers a write. With all three present the load leaves the file
// alone, so hand-made formatting lasts until the next save.
TEST_F(ConfigTest, CompleteFileIsNotRewritten) {
    const std::string text =
        "format_version = 0\n\n[hub]\ntoken_salt = \"  \"\npairing_code = \"234567\"\nhub_id = "
        "\"not-a-uuid\"\n";
    put(text);
    auto mtime = age_file();
    auto cfg = HubConfig::load_or_init(clock);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->hub.token_salt, "  ") << "blanks count as present";
    EXPECT_EQ(cfg->hub.hub_id, "not-a-uuid") << "present values are not checked";
    EXPECT_FALSE(cfg->hub.pairing_code_rotated_at)
        << "a present code keeps its (absent) rotation time";
    EXPECT_EQ(read_all(file()), text);
    EXPECT_EQ(fs::last_write_time(file()), mtime);
}

// Each of the three values is handled by itself: a missing or empty one is generated and the
// others stay. The rotation time goes with the code. In the first case the time from 2020 gives
// way to the clock's now, while the second keeps its code and so keeps the time absent.
TEST_F(ConfigTest, FillInRules) {
    struct Case {
        const char* hub;
        bool salt_new, code_new, id_new;
    };
    const Case cases[] = {
        {"token_salt = \"salt\"\npairing_code = \"\"\npairing_code_rotated_at = "
         "\"2020-01-01T00:00:00Z\"\nhub_id = \"id\"\n",
         false, true, false},
        {"pairing_code = \"234567\"\nhub_id = \"id\"\n", true, false, false},
        {"token_salt = \"salt\"\npairing_code = \"234567\"\n", false, false, true},
        {"", true, true, true},
    };
    for (const auto& c : cases) {
        put(std::string("[hub]\n") + c.hub + "display_name = \"Desk 3\"\n");
        // from_toml fills nothing in, so `before` shows the file as written and a difference from
        // it means the load generated that value.
        auto before = HubConfig::from_toml(read_all(file())).value();
        auto cfg = HubConfig::load_or_init(clock);
        ASSERT_TRUE(cfg) << cfg.error();
        EXPECT_EQ(cfg->hub.token_salt != before.hub.token_salt, c.salt_new) << c.hub;
        EXPECT_EQ(cfg->hub.pairing_code != before.hub.pairing_code, c.code_new) << c.hub;
        EXPECT_EQ(cfg->hub.hub_id != before.hub.hub_id, c.id_new) << c.hub;
        if (c.salt_new) {
            EXPECT_EQ(cfg->hub.token_salt.size(), 32u);
        }
        if (c.id_new) {
            EXPECT_TRUE(is_uuid_text(cfg->hub.hub_id));
        }
        if (c.code_new) {
            EXPECT_TRUE(is_code(cfg->hub.pairing_code));
            EXPECT_EQ(cfg->hub.pairing_code_rotated_at, clock.now())
                << "the rotation time becomes now";
        } else {
            EXPECT_EQ(cfg->hub.pairing_code_rotated_at, before.hub.pairing_code_rotated_at);
        }
        EXPECT_EQ(cfg->hub.display_name, "Desk 3");
        EXPECT_EQ(HubConfig::from_toml(read_all(file())).value(), *cfg) << "the fill-in was saved";
    }
}

TEST_F(ConfigTest, HomeUnsetUsesTheWorkingDirectory) {
    test::TempDir work;
    fs::path old = fs::current_path();
    fs::current_path(work.path());
    {
        test::ScopedEnv unset("HOME", std::nullopt);
        auto cfg = HubConfig::load_or_init(clock);
        ASSERT_TRUE(cfg) << cfg.error();
    }
    // The working directory belongs to the process, so later tests would inherit the changed one.
    fs::current_path(old);
    EXPECT_TRUE(
        fs::is_regular_file(work.path() / "Library/Application Support/TrevolanHub/config.toml"));
    EXPECT_FALSE(fs::exists(file()));
}

// A save makes the missing folder itself and does not rely on an earlier load having left it in
// place.
TEST_F(ConfigTest, SaveRecreatesTheFolderAndTightensTheMode) {
    auto cfg = HubConfig::load_or_init(clock).value();
    fs::remove_all(home() / "Library");
    cfg.hub.display_name = "after removal";
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(HubConfig::from_toml(read_all(file())).value(), cfg);

    ::chmod(file().c_str(), 0666);
    // The config has not changed since the last save, yet the mode must be narrowed again.
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(mode_of(file()), 0600u);
}

// Filling in is the task of load_or_init. save writes even an empty pairing code as it is, and the
// copy shows that the object is not altered either.
TEST_F(ConfigTest, SaveWritesWhatItIsGivenAndChangesNothing) {
    auto cfg = HubConfig::load_or_init(clock).value();
    cfg.hub.pairing_code = "";  // a save does not fill anything in
    cfg.hub.token_hash = "h";
    HubConfig copy = cfg.clone();
    ASSERT_TRUE(cfg.save());
    EXPECT_EQ(cfg, copy);
    auto back = HubConfig::from_toml(read_all(file())).value();
    EXPECT_EQ(back, cfg);
}

// Both fields are absent in a fresh config, so a value showing up in the original could only come
// through shared storage.
TEST_F(ConfigTest, CloneIsIndependent) {
    auto cfg = HubConfig::load_or_init(clock).value();
    HubConfig copy = cfg.clone();
    copy.hub.display_name = "copy";
    copy.hub.pairing_code_prev = "999999";
    EXPECT_FALSE(cfg.hub.display_name);
    EXPECT_FALSE(cfg.hub.pairing_code_prev);
}

// Files may hold at most `limit` bytes while this lives (root included).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the
        // write fail with EFBIG, so the code under test sees an ordinary error.
        handler_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit lim = old_;
        // Only the soft limit goes down. The hard limit stays, so the destructor can raise the
        // soft one again without special rights.
        lim.rlim_cur = limit;
        ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // The limit goes back before the handler does, so no write can meet the low limit with the
    // default signal action in force.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, handler_);
    }

private:
    rlimit old_{};
    sighandler_t handler_;
};

// The limit is the process's: beside threads earlier cases left running it
// would fail them or they it, so the case runs in a process of its own.
TEST_F(ConfigTest, FailedWriteKeepsTheOldContent) {
    // Keep this text in step with the class and test names below, as the case is chosen by name.
    test::run_case_alone("DISABLED_ConfigTestAlone.FailedWriteKeepsTheOldContent");
}

// GoogleTest skips suites whose name begins with DISABLED_, so an ordinary run does not execute
// these bodies beside the other tests.
class DISABLED_ConfigTestAlone : public ConfigTest {};

TEST_F(DISABLED_ConfigTestAlone, FailedWriteKeepsTheOldContent) {
    auto cfg = HubConfig::load_or_init(clock).value();
    const std::string before = read_all(file());
    // At 8192 characters the new text cannot fit into the 64 bytes allowed below, so the save has
    // to fail.
    cfg.hub.display_name = std::string(8192, 'x');
    {
        FileSizeLimit limit(64);
        auto st = cfg.save();
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().starts_with("写入配置失败: ")) << st.error();
    }
    EXPECT_EQ(read_all(file()), before);
    EXPECT_EQ(mode_of(file()), 0600u);
    // A save that goes through a temporary file in this folder has to remove it on failure as
    // well.
    for (const auto& e : fs::directory_iterator(file().parent_path()))
        EXPECT_EQ(e.path().filename(), "config.toml") << "no leftover sibling";
}

TEST_F(ConfigTest, FailedCreationFailsTheLoad) {
    test::run_case_alone("DISABLED_ConfigTestAlone.FailedCreationFailsTheLoad");
}

// The load has to fail and not hand out a config whose generated salt, code and id were never
// stored: the next start would make different ones, and anything tied to the first set would no
// longer match.
TEST_F(DISABLED_ConfigTestAlone, FailedCreationFailsTheLoad) {
    {
        FileSizeLimit limit(16);
        auto cfg = HubConfig::load_or_init(clock);
        ASSERT_FALSE(cfg);
        EXPECT_TRUE(cfg.error().starts_with("写入配置失败: ")) << cfg.error();
    }
    // A partly written file must not remain, since the next load would take it for an existing
    // config and try to parse it.
    EXPECT_FALSE(fs::exists(file()));
    // A fill-in whose save fails also fails the load and leaves the file as it was.
    put("[hub]\nhub_id = \"id\"\n");
    {
        FileSizeLimit limit(16);
        auto cfg = HubConfig::load_or_init(clock);
        ASSERT_FALSE(cfg);
        EXPECT_TRUE(cfg.error().starts_with("写入配置失败: ")) << cfg.error();
    }
    EXPECT_EQ(read_all(file()), "[hub]\nhub_id = \"id\"\n");
}

// With a plain file named Library in the path, save fails while making the folder. The load fails
// sooner, at reading: a path that runs through a plain file gives ENOTDIR, not the ENOENT of a
// missing file, so it is not treated as a first run.
TEST_F(ConfigTest, FolderThatCannotBeMade) {
    write_all(home() / "Library", "a file where the folder should be");
    HubConfig cfg;
    auto st = cfg.save();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with("创建配置目录失败: ")) << st.error();
    auto load = HubConfig::load_or_init(clock);
    ASSERT_FALSE(load);
    EXPECT_TRUE(load.error().starts_with("读取配置失败: ")) << load.error();
}

// 16:15:30 at +08:00 is 08:15:30 in UTC: the same instant, written with a Z. A time without a
// fraction gets none, while the clock's .123 is kept. The empty pairing_code matters, since it
// forces the fill-in that rewrites the file; otherwise the text read back would be the one put
// there.
TEST_F(ConfigTest, TimesWithOffsetsAreWrittenInUtc) {
    put("[hub]\ntoken_salt = \"s\"\npairing_code = \"\"\nhub_id = \"id\"\n"
        "pairing_code_prev = \"345678\"\npairing_code_prev_expires_at = "
        "\"2025-03-02T16:15:30+08:00\"\n");
    auto cfg = HubConfig::load_or_init(clock).value();
    EXPECT_EQ(cfg.hub.pairing_code_prev_expires_at, parse_rfc3339("2025-03-02T08:15:30Z"));
    std::string text = read_all(file());
    EXPECT_NE(text.find("pairing_code_prev_expires_at = \"2025-03-02T08:15:30Z\""),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("pairing_code_rotated_at = \"2025-03-01T08:15:30.123Z\""),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace plenwarth
