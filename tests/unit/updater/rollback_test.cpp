// The backup of the running release and the checks a rollback makes on its
// staged copy, on real folders.
#include "updater/rollback.hpp"

#include <gtest/gtest.h>

#include "config/paths.hpp"
#include "support/sandbox.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

namespace fs = std::filesystem;
using test::read_all;
using test::write_all;

// Writes an install prefix of `version` with a program of `program_bytes`.
void make_release(const fs::path& dir, const std::string& version,
                  std::size_t program_bytes = 100) {
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "share" / "plenwarth");
    write_all(dir / "VERSION", version);
    write_all(dir / "bin" / "plenwarth", std::string(program_bytes, 'x'));
    write_all(dir / "share" / "plenwarth" / "index.html", "<html></html>");
}

class RollbackTest : public test::SandboxTest {
protected:
    fs::path root() const { return home() / "opt" / "plenwarth"; }
    fs::path release(std::string_view v) const { return root() / "releases" / std::string(v); }
    void install(std::string_view v) {
        make_release(release(v), std::string(v));
        fs::create_directory_symlink(fs::path("releases") / std::string(v), root() / "current");
    }
};

TEST_F(RollbackTest, TheBundleIsTheReleaseFolderOfAnInstallation) {
    install("0.2.32");
    struct Case {
        fs::path exe;
        std::optional<fs::path> bundle;
    };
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
    fs::create_directories(backup_path() / "stale");
    auto done = backup_app(release("0.2.32"));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, upgrade::current_version());
    EXPECT_EQ(read_all(backup_path() / "VERSION"), "0.2.32");
    EXPECT_EQ(read_all(backup_path() / "bin" / "plenwarth"), std::string(100, 'x'));
    EXPECT_FALSE(fs::exists(backup_path() / "stale"));

    EXPECT_EQ(backup_app(root() / "releases" / "missing").error(), "复制 .app 备份失败");
}

TEST_F(RollbackTest, DirSizeCountsFilesFollowsLinkedFoldersAndCountsLinksThemselves) {
    const fs::path d = home() / "sized";
    fs::create_directories(d / "a" / "b");
    write_all(d / "one", std::string(10, '1'));
    write_all(d / "a" / "b" / "two", std::string(20, '2'));
    fs::create_directories(home() / "elsewhere");
    write_all(home() / "elsewhere" / "three", std::string(30, '3'));
    fs::create_directory_symlink(home() / "elsewhere", d / "linked");
    fs::create_symlink("one", d / "link-to-file");  // its own size: 3 bytes of target
    fs::create_symlink("gone", d / "dangling");      // 4 bytes
    EXPECT_EQ(dir_size_bytes(d), 10u + 20u + 30u + 3u + 4u);
    EXPECT_EQ(dir_size_bytes(home() / "missing"), 0u);
}

TEST_F(RollbackTest, StagedCopyMustBeWholeBeforeItIsSwitchedIn) {
    const fs::path backup = home() / "backup";
    make_release(backup, "0.2.32", 1000 - 6 - 13);  // 1000 bytes in all
    ASSERT_EQ(dir_size_bytes(backup), 1000u);
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::optional<std::string> error;
    };
    const std::string kPlist =
        "回滚备份复制不完整（缺 Info.plist），已取消回滚，当前应用没有被改动。";
    const std::string kMain = "回滚备份复制不完整（缺主程序），已取消回滚，当前应用没有被改动。";
    const std::string kSize =
        "回滚备份复制不完整（大小对不上），已取消回滚，当前应用没有被改动。";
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
    make_release(tiny, "0.2.32", 1);
    EXPECT_TRUE(validate_staged_app(tiny, empty));
}

TEST_F(RollbackTest, RollbackInfoNamesTheBackupVersion) {
    EXPECT_EQ(rollback_info(),
              (RollbackInfo{false, std::nullopt,
                            "还没有上一版本的备份（更新过一次之后就会自动保留）"}));
    fs::create_directories(backup_path());
    EXPECT_EQ(rollback_info(), (RollbackInfo{true, std::nullopt, std::nullopt}));
    upgrade::with_state([](upgrade::UpdateState& s) { s.last_good_version = "0.2.31"; });
    EXPECT_EQ(rollback_info(), (RollbackInfo{true, "0.2.31", std::nullopt}));
    upgrade::with_state([](upgrade::UpdateState& s) { s.mac_backup_version = "0.2.30"; });
    EXPECT_EQ(rollback_info(), (RollbackInfo{true, "0.2.30", std::nullopt}));
}

}  // namespace
}  // namespace plenwarth::updater
