#include "shell/instance.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "shell/lifecycle.hpp"
#include "support/temp_dir.hpp"

namespace plenwarth::shell {
namespace {

namespace fs = std::filesystem;

TEST(SingleInstance, ALaterLaunchFindsTheHolderAndHandsItsArgumentsOver) {
    test::TempDir dir;
    const fs::path data = dir.path() / "data dir";  // created by the first
    auto first = Instance::acquire(data);
    ASSERT_EQ(first->role(), Instance::Role::Primary) << first->problem();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);

    std::mutex mu;
    std::vector<LaunchRequest> got;
    first->serve([&](LaunchRequest r) {
        std::lock_guard lock(mu);
        got.push_back(std::move(r));
    });

    auto second = Instance::acquire(data);
    ASSERT_EQ(second->role(), Instance::Role::Secondary);
    EXPECT_TRUE(
        second->hand_over({{"/usr/bin/plenwarth", "--minimized", "名字 with space"}, "/tmp/x"}));
    EXPECT_TRUE(second->hand_over({{}, ""}));
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 2U);
    EXPECT_EQ(got[0].args,
              (std::vector<std::string>{"/usr/bin/plenwarth", "--minimized", "名字 with space"}));
    EXPECT_EQ(got[0].cwd, "/tmp/x");
}

TEST(SingleInstance, EachDataDirectoryHasItsOwnInstance) {
    test::TempDir a, b;
    auto first = Instance::acquire(a.path());
    auto other = Instance::acquire(b.path());
    EXPECT_EQ(first->role(), Instance::Role::Primary);
    EXPECT_EQ(other->role(), Instance::Role::Primary);
    EXPECT_NE(instance_socket_name(a.path()), instance_socket_name(b.path()));
    EXPECT_EQ(instance_socket_name(a.path()), instance_socket_name(a.path() / "."));
}

TEST(SingleInstance, AHolderThatNeverAnswersIsGivenUpOnInTime) {
    test::TempDir dir;
    auto first = Instance::acquire(dir.path());  // bound, but never serves
    ASSERT_EQ(first->role(), Instance::Role::Primary);
    auto second = Instance::acquire(dir.path());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(second->hand_over({{"x"}, "/"}, std::chrono::milliseconds(300)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(SingleInstance, ALockThatCannotBeTriedIsReportedAndStartupGoesOn) {
    test::TempDir dir;
    test::write_all(dir.path() / "file", "x");
    auto inst = Instance::acquire(dir.path() / "file");  // not a folder
    EXPECT_EQ(inst->role(), Instance::Role::Unchecked);
    EXPECT_FALSE(inst->problem().empty());
}

TEST(Restart, AFailedExecAnswersAndTheProcessGoesOn) {
    EXPECT_EQ(exec_again("/nonexistent/plenwarth", {"/nonexistent/plenwarth", "--minimized"}),
              "重启失败：No such file or directory");
}

}  // namespace
}  // namespace plenwarth::shell
