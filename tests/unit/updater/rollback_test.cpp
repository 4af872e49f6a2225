// The backup of the running release and the checks a rollback makes on its
// staged copy, on real folders.
#include "updater/rollback.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>

#include "config/paths.hpp"
#include "support/core/sandbox.hpp"
#include "updater/service.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

// Writes an install prefix of `version` with a program of `program_bytes`.
void make_release(const fs::path& dir, const std::string& version,
                  std::size_t program_bytes = 100) {
    // The folder's total size is the version text plus program_bytes plus 13 bytes of index.html:
    // 6 + 100 + 13 = 119 for a six-character version and the default program. The size checks
    // below build on this sum.
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share" / "plenwarth");
    // Written as given, so a test can pass a trailing line feed or text that differs from the
    // folder's name.
    write_all(dir / "VERSION", version);
    write_all(dir / "bin" / "plenwarth", std::string(program_bytes, 'x'));
    write_all(dir / "share" / "plenwarth" / "index.html", "<html></html>");
}

// Lays out an installation under the sandbox home: one folder per version in `releases`, and a
// `current` link that selects one of them.
class RollbackTest : public test::SandboxTest {
protected:
    fs::path root() const { return home() / "opt" / "plenwarth"; }
    fs::path release(std::string_view v) const { return root() / "releases" / std::string(v); }
    void install(std::string_view v) {
        make_release(release(v), std::string(v));
        // The link target is relative to root(). Creating the link throws if `current` already
        // exists, so a test can install once and adds further versions with make_release.
        fs::create_directory_symlink(fs::path("releases") / std::string(v), root() / "current");
    }
};

TEST_F(RollbackTest, TheBundleIsTheReleaseFolderOfAnInstallation) {
    install("0.2.32");
    struct Case {
        fs::path exe;
        std::optional<fs::path> bundle;
    };
    // Each rejected path breaks one condition: the program's name, the `bin` folder, the
    // `releases` folder above the version, or being inside an installation at all. The last one is
    // a bare name with no folders to climb.
    const Case cases[] = {
        {release("0.2.32") / "bin" / "plenwarth", release("0.2.32")},
        {release("0.2.32") / "bin" / "plenwarth_next", std::nullopt},
        {release("0.2.32") / "libexec" / "plenwarth", std::nullopt},
        {root() / "builds" / "0.2.32" / "bin" / "plenwarth", std::nullopt},
        {"/usr/bin/plenwarth", std::nullopt},
        {"plenwarth", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exe);
        EXPECT_EQ(app_bundle_of(c.exe), c.bundle);
    }
    // Without the `current` link it is no installation.
    fs::remove(root() / "current");
    EXPECT_EQ(app_bundle_of(release("0.2.32") / "bin" / "plenwarth"), std::nullopt);
    fs::create_directory(root() / "current");  // a folder is not the link either
    EXPECT_EQ(app_bundle_of(release("0.2.32") / "bin" / "plenwarth"), std::nullopt);
}

TEST_F(RollbackTest, BackupCopiesTheRunningReleaseAndReplacesTheOldOne) {
    EXPECT_EQ(backup_app(std::nullopt).error(),
              "当前不是从 .app 启动，无法备份（开发环境正常现象）");
    install("0.2.32");
    // Also creates the backup folder itself, so the backup below meets an older one. `stale` has
    // to vanish, since a copy merged into the old folder would mix two releases.
    fs::create_directories(backup_path() / "stale");
    auto done = backup_app(release("0.2.32"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, upgrade::current_version());
    EXPECT_EQ(read_all(backup_path() / "VERSION"), "0.2.32");
    EXPECT_EQ(read_all(backup_path() / "bin" / "plenwarth"), std::string(100, 'x'));
    EXPECT_FALSE(fs::exists(backup_path() / "stale"));

    EXPECT_EQ(backup_app(root() / "releases" / "missing").error(), "复制 .app 备份失败");
}

TEST_F(RollbackTest, AFailedBackupLeavesThePreviousOneWhole) {
    // The old backup is 0.2.31, a version neither source has, so reading 0.2.31 afterwards proves
    // that no part of the failed copy reached it.
    make_release(backup_path(), "0.2.31");
    install("0.2.32");
    // A program of 256 KiB is four times the 64 KiB file limit used below, so its copy breaks off
    // midway while the small VERSION file still fits.
    make_release(release("0.2.33"), "0.2.33", 256 * 1024);
    struct Case {
        const char* name;
        fs::path source;
        rlim_t file_limit;  // a full disk part way through the copy
    };
    const Case cases[] = {
        {"the source is gone", root() / "releases" / "missing", RLIM_INFINITY},
        {"the disk fills up", release("0.2.33"), 64 * 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rlimit before{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
        rlimit lowered = before;
        // Only the soft limit is lowered, because an unprivileged process could not raise a
        // lowered hard limit again. The min keeps the soft value within the hard one, which
        // setrlimit demands, also when the case asks for RLIM_INFINITY.
        lowered.rlim_cur = std::min(c.file_limit, before.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
        const auto done = backup_app(c.source);
        // The limit holds for the whole process, so it is put back right after the call, before
        // any expectation can report or the next case can write.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
        EXPECT_EQ(done.error(), "复制 .app 备份失败");
        EXPECT_EQ(read_all(backup_path() / "VERSION"), "0.2.31");
        EXPECT_EQ(read_all(backup_path() / "bin" / "plenwarth"), std::string(100, 'x'));
        // The backup is the only entry beside itself, so the failed attempt left no partial copy
        // next to it.
        EXPECT_EQ(std::distance(fs::directory_iterator(backup_path().parent_path()), {}), 1);
    }
}

TEST_F(RollbackTest, DirSizeCountsFilesFollowsLinkedFoldersAndCountsLinksThemselves) {
    const fs::path d = home() / "sized";
    fs::create_directories(d / "a" / "b");
    write_all(d / "one", std::string(10, '1'));
    write_all(d / "a" / "b" / "two", std::string(20, '2'));
    fs::create_directories(home() / "elsewhere");
    write_all(home() / "elsewhere" / "three", std::string(30, '3'));
    // The folder link adds the 30 bytes of the file behind it, while the two links below add the
    // length of their target text. That makes 10 + 20 + 30 + 3 + 4 = 67.
    fs::create_directory_symlink(home() / "elsewhere", d / "linked");
    fs::create_symlink("one", d / "link-to-file");  // its own size: 3 bytes of target
    fs::create_symlink("gone", d / "dangling");     // 4 bytes
    EXPECT_EQ(dir_size_bytes(d), 10u + 20u + 30u + 3u + 4u);
    EXPECT_EQ(dir_size_bytes(home() / "missing"), 0u);
}

TEST_F(RollbackTest, StagedCopyMustBeWholeBeforeItIsSwitchedIn) {
    const fs::path backup = home() / "backup";
    // 981 program bytes, 6 of VERSION and 13 of index.html make 1000, so a staged size in bytes
    // reads directly as tenths of a percent of the backup.
    make_release(backup, "0.2.32", 1000 - 6 - 13);  // 1000 bytes in all
    ASSERT_EQ(dir_size_bytes(backup), 1000u);
    struct Case {
        const char* name;
        // Fills the staged folder, which does not exist when this is called.
        std::function<void(const fs::path&)> make;
        std::optional<std::string> error;
    };
    // On this folder layout the Info.plist message stands for the VERSION file, both when it is
    // missing and when it is not a regular file.
    const std::string kPlist =
        "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。";
    const std::string kMain = "回滚备份复制不完整（缺主程序），已取消回滚，当前应用没有被改动。";
    const std::string kSize = "回滚备份复制不完整（大小对不上），已取消回滚，当前应用没有被改动。";
    // The size limit is 80 percent, inclusive: 781 + 19 = 800 bytes pass and 780 + 19 = 799 fail.
    // The cases without a program keep only 19 bytes, far below the limit, yet expect the
    // missing-program message, so that check has to come before the size check.
    const Case cases[] = {
        {"whole", [](const fs::path& s) { make_release(s, "0.2.32", 981); }, std::nullopt},
        {"800 of 1000 bytes", [](const fs::path& s) { make_release(s, "0.2.32", 781); },
         std::nullopt},
        {"799 of 1000 bytes", [](const fs::path& s) { make_release(s, "0.2.32", 780); }, kSize},
        {"no VERSION",
         [](const fs::path& s) {
             make_release(s, "0.2.32", 981);
             fs::remove(s / "VERSION");
         },
         kPlist},
        {"VERSION is a folder",
         [](const fs::path& s) {
             make_release(s, "0.2.32", 981);
             fs::remove(s / "VERSION");
             fs::create_directory(s / "VERSION");
         },
         kPlist},
        {"empty bin",
         [](const fs::path& s) {
             make_release(s, "0.2.32", 981);
             fs::remove(s / "bin" / "plenwarth");
         },
         kMain},
        {"no bin",
         [](const fs::path& s) {
             make_release(s, "0.2.32", 981);
             fs::remove_all(s / "bin");
         },
         kMain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path staged = home() / "staged";
        fs::remove_all(staged);
        c.make(staged);
        const Status got = validate_staged_app(staged, backup);
        if (c.error) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.error);
        } else {
            EXPECT_TRUE(got) << got.error();
        }
    }
    // An empty backup skips the size rule.
    const fs::path empty = home() / "empty";
    fs::create_directories(empty);
    const fs::path tiny = home() / "tiny";
    // 1 + 6 + 13 = 20 bytes against a backup of 0, where a ratio would have no meaning. The
    // presence checks still apply, which is why this is a full release.
    make_release(tiny, "0.2.32", 1);
    EXPECT_TRUE(validate_staged_app(tiny, empty));
}

// The state builds up from step to step: no backup folder, a folder with no version on record,
// then last_good_version as the fallback, and last mac_backup_version, which wins over it. The
// folder's existence alone makes a rollback available.
TEST_F(RollbackTest, RollbackInfoNamesTheBackupVersion) {
    EXPECT_EQ(
        rollback_info(),
        (RollbackInfo{false, std::nullopt, "还没有上一版本的备份（更新过一次之后就会自动保留）"}));
    fs::create_directories(backup_path());
    EXPECT_EQ(rollback_info(), (RollbackInfo{true, std::nullopt, std::nullopt}));
    upgrade::with_state([](upgrade::UpdateState& s) { s.last_good_version = "0.2.31"; });
    EXPECT_EQ(rollback_info(), (RollbackInfo{true, "0.2.31", std::nullopt}));
    upgrade::with_state([](upgrade::UpdateState& s) { s.mac_backup_version = "0.2.30"; });
    EXPECT_EQ(rollback_info(), (RollbackInfo{true, "0.2.30", std::nullopt}));
}

}  // namespace
}  // namespace plenwarth::updater

namespace plenwarth::updater {
namespace {

// Notes which program would be started and then reports failure, so a rollback through it takes
// the path that undoes the switch.
struct RestartRecorder : UpdaterApp {
    std::vector<fs::path> programs;
    Status emit(std::string_view, const nlohmann::ordered_json&) override { return {}; }
    std::string restart_into(const fs::path& program) override {
        programs.push_back(program);
        return "exec failed";
    }
};

class SwitchTest : public RollbackTest {
protected:
    // Running 0.2.33 from an installation; the backup holds 0.2.32.
    void SetUp() override {
        install("0.2.33");
        // The trailing line feed is deliberate: it must be trimmed when the text names the release
        // folder, but the copied VERSION file keeps it.
        make_release(backup_path(), "0.2.32\n");
    }
    // Gives the link's stored text without resolving it, so it compares with a relative path such
    // as releases/0.2.32.
    fs::path current_target() const { return fs::read_symlink(root() / "current"); }
    std::vector<std::string> log_lines() const {
        std::vector<std::string> out;
        std::istringstream in(read_all(config_dir() / "rollback.log"));
        // Cuts off whatever precedes the last " rollback " and keeps the word itself. A line
        // without it stays whole, because npos + 1 wraps to 0.
        for (std::string l; std::getline(in, l);)
            out.push_back(l.substr(l.rfind(" rollback ") + 1));
        return out;
    }
};

TEST_F(SwitchTest, TheBackupBecomesTheCurrentRelease) {
    auto program = switch_to_backup(release("0.2.33"));
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(*program, root() / "current" / "bin" / "plenwarth");
    EXPECT_EQ(current_target(), fs::path("releases/0.2.32"));
    EXPECT_EQ(read_all(release("0.2.32") / "VERSION"), "0.2.32\n");
    EXPECT_TRUE(fs::exists(release("0.2.33"))) << "the running release stays";
    EXPECT_FALSE(fs::exists(root() / "releases" / ".rollback-staging"));
    EXPECT_FALSE(fs::exists(root() / "current.new"));
    EXPECT_FALSE(fs::exists(root() / ".trevolan-write-probe"));
    // The marker holds the version compiled into the program, not the 0.2.33 of the folder name
    // used here. It is what launch_bookkeeping reads as the version rolled back from.
    EXPECT_EQ(read_all(config_dir() / "rollback-done"), upgrade::current_version());
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"rollback swap start", "rollback swap done, reopened"}));
}

TEST_F(SwitchTest, AFolderOfTheBackupsVersionThatIsNotRunningIsReplaced) {
    make_release(release("0.2.32"), "stale", 5);
    // A file the backup does not have: it would survive if the copy were laid over the old folder.
    write_all(release("0.2.32") / "leftover", "x");
    ASSERT_TRUE(switch_to_backup(release("0.2.33")));
    EXPECT_EQ(read_all(release("0.2.32") / "VERSION"), "0.2.32\n");
    EXPECT_FALSE(fs::exists(release("0.2.32") / "leftover"));
}

TEST_F(SwitchTest, RefusedRollbacksLeaveTheRunningReleaseCurrent) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<fs::path> bundle;
        std::string error;
    };
    // A VERSION text that cannot serve as a plain folder name is refused with the same message as
    // a missing one. The line feed case has it in the middle, unlike the trailing one from SetUp,
    // which is trimmed. Naming 0.2.33 gets its own error, since the switch would have to replace
    // the folder the program runs from.
    const Case cases[] = {
        {"not an installation", [] {}, std::nullopt,
         "找不到当前 .app 位置，无法自动回滚。请从官网下载页重新安装上一版本。"},
        {"no backup", [] { fs::remove_all(backup_path()); }, release("0.2.33"),
         "没有上一版本的备份，无法回滚。"},
        {"backup without VERSION", [] { fs::remove(backup_path() / "VERSION"); }, release("0.2.33"),
         "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。"},
        {"backup naming the running release",
         [] { write_all(backup_path() / "VERSION", "0.2.33"); }, release("0.2.33"),
         "应用路径异常，无法回滚。"},
        {"backup naming no plain folder", [] { write_all(backup_path() / "VERSION", "../0.2.32"); },
         release("0.2.33"),
         "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。"},
        {"backup naming a folder with a line feed",
         [] { write_all(backup_path() / "VERSION", "0.2.32\nx"); }, release("0.2.33"),
         "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。"},
        {"backup naming a folder with a backslash",
         [] { write_all(backup_path() / "VERSION", "0.2.32\\x"); }, release("0.2.33"),
         "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。"},
        {"backup naming a folder with a control byte",
         [] {
             // The literal is split because a hex escape takes in all hex digits that follow:
             // "\x0132" would be one escape and not a control byte followed by "32".
             write_all(backup_path() / "VERSION", std::string("0.2.\x01"
                                                              "32"));
         },
         release("0.2.33"),
         "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a whole backup again, so that arrange introduces the single defect
        // under test.
        fs::remove_all(backup_path());
        make_release(backup_path(), "0.2.32");
        c.arrange();
        auto got = switch_to_backup(c.bundle);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        // Common to all refusals: the link, the running release and the marker are untouched. A
        // marker left behind would make the next launch record a rollback that did not happen.
        EXPECT_EQ(current_target(), fs::path("releases/0.2.33"));
        EXPECT_FALSE(fs::exists(root() / "releases" / ".rollback-staging"));
        EXPECT_FALSE(fs::exists(config_dir() / "rollback-done"));
        EXPECT_EQ(read_all(release("0.2.33") / "VERSION"), "0.2.33");
    }
}

TEST_F(SwitchTest, AFailedStartSwitchesBack) {
    RestartRecorder app;
    bool announced = false;
    // The callback has to run while the switch is in force. Its inner check sees the marker, which
    // the undo after the failed restart removes again.
    const Status got = rollback_release(app, release("0.2.33"), [&] {
        announced = true;
        EXPECT_TRUE(fs::exists(config_dir() / "rollback-done"));
    });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "启动回滚脚本失败: exec failed");
    EXPECT_TRUE(announced);
    // The start goes through the `current` link and not through the release folder, so it runs
    // whatever the link selects at that moment.
    EXPECT_EQ(app.programs, (std::vector<fs::path>{root() / "current" / "bin" / "plenwarth"}));
    EXPECT_EQ(current_target(), fs::path("releases/0.2.33"));
    EXPECT_FALSE(fs::exists(config_dir() / "rollback-done"));
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"rollback swap start", "rollback swap done, reopened",
                                        "rollback FAILED: reopen failed, restoring"}));
}

}  // namespace
}  // namespace plenwarth::updater
