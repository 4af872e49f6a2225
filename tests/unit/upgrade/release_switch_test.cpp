// Installing a release into a temporary installation R with real packages
// whose program is a stand-in: the good switch, every bad package leaving
// `current` alone, and what a crash left behind swept by the next install.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "base/atomic_file.hpp"
#include "support/core/file_watch.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/temp_dir.hpp"
#include "support/release/release_kit.hpp"
#include "upgrade/release_install.hpp"

namespace plenwarth::upgrade {
namespace {

namespace fs = std::filesystem;
using test::StandIn;

class SwitchReleaseTest : public ::testing::Test {
protected:
    SwitchReleaseTest() {
        EXPECT_TRUE(create_dirs(running_ / "bin", 0755));
        EXPECT_TRUE(write_file_atomic(running_ / "VERSION", "0.2.32\n"));
        EXPECT_TRUE(write_file_atomic(running_ / "bin" / "plenwarth", "old"));
        fs::create_directory_symlink("releases/0.2.32", root_ / "current");
    }

    // install_release of `spec`'s package on a thread of its own. The clock
    // moves past the trial's 10 s once the stand-in is ready (it must not
    // move before: a stand-in that ends at once must be seen ending), and
    // past the 5 s after SIGTERM for one that ignores it.
    Result<fs::path> install(const test::PackageSpec& spec, std::string_view version = "0.2.33") {
        EXPECT_TRUE(write_file_atomic(package_, test::release_package(spec)));
        std::optional<Result<fs::path>> result;
        std::atomic<bool> done{false};
        std::jthread run([&] {
            result = install_release(running_, package_, version, home_, *clock_);
            done = true;
        });
        const bool reaches_trial =
            spec.version == version &&
            spec.version_file.value_or(spec.version + "\n") == spec.version + "\n" &&
            spec.printed_version.value_or(spec.version) == spec.version && spec.extra.empty();
        if (reaches_trial && spec.start != StandIn::Crash) {
            EXPECT_TRUE(test::wait_in_folder(
                home_, [&] { return fs::exists(home_ / "ready"); }, std::chrono::seconds{60}));
            EXPECT_TRUE(test::parked(*clock_, 1));
            clock_->advance(std::chrono::seconds{10});
            if (spec.start == StandIn::IgnoreTerm) {
                EXPECT_TRUE(test::eventually([&] { return clock_->pending_waits() == 1 || done; },
                                             std::chrono::seconds{20}));
                clock_->advance(std::chrono::seconds{5});
            }
        }
        run.join();
        return *result;
    }

    fs::path current_target() const {
        std::error_code ec;
        return fs::read_symlink(root_ / "current", ec);
    }
    std::vector<std::string> releases() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root_ / "releases"))
            names.push_back(e.path().filename().string());
        std::ranges::sort(names);
        return names;
    }

    test::TempDir tmp_;
    const fs::path root_ = tmp_.path() / "R";
    const fs::path running_ = root_ / "releases" / "0.2.32";
    const fs::path package_ = tmp_.path() / "p.tar.gz";
    const fs::path home_ = tmp_.path() / "updates" / "trial-home";
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

TEST_F(SwitchReleaseTest, AGoodPackageBecomesCurrentAfterItsTrialStart) {
    // Leftovers of earlier attempts and an older release beside the running one.
    ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.30" / "bin"));
    ASSERT_TRUE(create_dirs(root_ / "releases" / ".staging-0.2.31" / "bin"));
    fs::create_directory_symlink("releases/.staging-0.2.31", root_ / "current.new");

    auto program = install({.version = "0.2.33"});
    ASSERT_TRUE(program) << program.error();
    EXPECT_EQ(*program, root_ / "current" / "bin" / "plenwarth");
    EXPECT_EQ(current_target(), fs::path("releases/0.2.33"));
    EXPECT_EQ(releases(), (std::vector<std::string>{"0.2.32", "0.2.33"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "current.new")));
    EXPECT_EQ(read_file(root_ / "current" / "VERSION"), "0.2.33\n");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "current" / "bin" / "plenwarth").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_FALSE(fs::exists(home_));  // the trial's HOME is gone again
}

TEST_F(SwitchReleaseTest, ABadPackageLeavesTheRunningReleaseCurrent) {
    struct Case {
        const char* name;
        test::PackageSpec spec;
        const char* error;                    // part of the error text
        std::string_view version = "0.2.33";  // the version asked to install
    };
    const std::vector<Case> cases = {
        {"VERSION names another version",
         {.version = "0.2.33", .version_file = "0.2.34\n"},
         "VERSION says 0.2.34 instead of 0.2.33"},
        {"--version names another version",
         {.version = "0.2.33", .printed_version = "0.2.32"},
         "--version says 0.2.32 instead of 0.2.33"},
        {"crash at start", {.version = "0.2.33", .start = StandIn::Crash}, "exit status: 3"},
        {"no end after SIGTERM",
         {.version = "0.2.33", .start = StandIn::IgnoreTerm},
         "did not end after SIGTERM"},
        {"an entry outside the top folder",
         {.version = "0.2.33", .extra = {{"plenwarth-0.2.33/../evil", "x"}}},
         "package entry refused"},
        {"another top folder",
         {.version = "0.2.33", .extra = {{"other/file", "x"}}},
         "package entry refused"},
        {"a package of another version", {.version = "0.2.34"}, "package entry refused"},
        // The version names a folder under releases/: one plain component.
        {"a line feed in the version name", {.version = "0.2.33"}, "bad version name", "0.2.33\n"},
        {"a backslash in the version name", {.version = "0.2.33"}, "bad version name", "0.2\\33"},
        {"a DEL in the version name", {.version = "0.2.33"}, "bad version name", "0.2.33\x7f"},
        {"a hidden version name", {.version = "0.2.33"}, "bad version name", ".0.2.33"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto program = install(c.spec, c.version);
        ASSERT_FALSE(program);
        EXPECT_NE(program.error().find(c.error), std::string::npos) << program.error();
        EXPECT_EQ(current_target(), fs::path("releases/0.2.32"));
        EXPECT_EQ(releases(), (std::vector<std::string>{"0.2.32"}));
        EXPECT_EQ(clock_->pending_waits(), 0u);
    }
}

TEST_F(SwitchReleaseTest, WhatACrashLeftIsSweptByTheNextInstall) {
    // Each state as a crash at that point of an installation leaves it. Until
    // `current` is switched, the start still finds the running release.
    struct Case {
        const char* name;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"half a staging folder",
         [&] {
             ASSERT_TRUE(create_dirs(root_ / "releases" / ".staging-0.2.33" / "bin"));
             ASSERT_TRUE(
                 write_file_atomic(root_ / "releases" / ".staging-0.2.33" / "VERSION", "0.2.33\n"));
         }},
        {"current.new made, not renamed",
         [&] {
             ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.33" / "bin"));
             fs::create_directory_symlink("releases/0.2.33", root_ / "current.new");
         }},
        {"renamed in place, not switched",
         [&] { ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.33" / "bin")); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.leave();
        EXPECT_EQ(current_target(), fs::path("releases/0.2.32"));
        auto program = install({.version = "0.2.33"});
        ASSERT_TRUE(program) << program.error();
        EXPECT_EQ(current_target(), fs::path("releases/0.2.33"));
        EXPECT_EQ(releases(), (std::vector<std::string>{"0.2.32", "0.2.33"}));
        // Back to the running release for the next case.
        ASSERT_TRUE(point_current_at(root_, "releases/0.2.32"));
        fs::remove_all(root_ / "releases" / "0.2.33");
    }
}

TEST_F(SwitchReleaseTest, TheReleaseCurrentNamesIsNeverSwept) {
    // An installation whose restart failed: 0.2.33 is current, 0.2.32 still runs.
    ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.33" / "bin"));
    ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.30" / "bin"));
    ASSERT_TRUE(point_current_at(root_, "releases/0.2.33"));
    sweep_installation(root_, running_);
    EXPECT_EQ(releases(), (std::vector<std::string>{"0.2.32", "0.2.33"}));
    EXPECT_EQ(current_target(), fs::path("releases/0.2.33"));
}

TEST_F(SwitchReleaseTest, OnlyACurrentReleaseThatDoesNotRunIsInstalledForTheNextStart) {
    ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.33" / "bin"));
    ASSERT_TRUE(create_dirs(root_ / "releases" / "0.2.34" / "bin"));
    // `current` still names the running release: nothing waits for a restart.
    EXPECT_EQ(current_release(root_), "0.2.32");
    EXPECT_FALSE(installed_for_next_start(running_, "0.2.32"));
    EXPECT_FALSE(installed_for_next_start(running_, "0.2.33"));
    ASSERT_TRUE(point_current_at(root_, "releases/0.2.33"));
    EXPECT_EQ(current_release(root_), "0.2.33");
    struct Case {
        const char* why;
        std::string_view version;
        bool installed;
    };
    for (const Case& c :
         {Case{"current, not running", "0.2.33", true},
          Case{"present but not current", "0.2.34", false},
          Case{"the running release", "0.2.32", false}, Case{"no such release", "0.2.35", false},
          Case{"a name that climbs out", "../R/releases/0.2.33", false},
          Case{"a hidden name", ".staging-0.2.33", false}, Case{"empty", "", false}}) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(installed_for_next_start(running_, c.version), c.installed);
    }
    // The folder gone while the link stays: not installed.
    fs::remove_all(root_ / "releases" / "0.2.33");
    EXPECT_FALSE(installed_for_next_start(running_, "0.2.33"));
    fs::remove(root_ / "current");
    EXPECT_EQ(current_release(root_), "");
}

}  // namespace
}  // namespace plenwarth::upgrade
