#include "logging/procutil.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "base/process.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

Child spawn_sleep() {
    auto c = Child::spawn({.argv = {"sleep", "30"}});
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::move(*c);
}

class CaptureRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { kill_all_registered_captures(); }
    void TearDown() override { kill_all_registered_captures(); }
};

TEST_F(CaptureRegistryTest, StoresIdsOnceAndIgnoresZero) {
    register_capture_pid(0);
    EXPECT_TRUE(registered_capture_pids().empty());
    register_capture_pid(4242);
    register_capture_pid(4242);
    EXPECT_EQ(registered_capture_pids(), std::vector<std::uint32_t>{4242});
    unregister_capture_pid(4242);
    EXPECT_TRUE(registered_capture_pids().empty());
    unregister_capture_pid(4242);  // absent: nothing happens
}

TEST_F(CaptureRegistryTest, ExitSweepKillsLiveCapturesAndEmptiesTheSet) {
    Child a = spawn_sleep();
    Child b = spawn_sleep();
    register_capture_pid(static_cast<std::uint32_t>(a.pid()));
    register_capture_pid(static_cast<std::uint32_t>(b.pid()));
    EXPECT_EQ(kill_all_registered_captures(), 2u);
    EXPECT_TRUE(registered_capture_pids().empty());
    for (Child* c : {&a, &b}) {
        auto st = c->wait_for(5s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->signal, SIGKILL);
    }
}

TEST_F(CaptureRegistryTest, ExitSweepOverEndedProcessesKillsNothing) {
    Child a = spawn_sleep();
    auto pid = static_cast<std::uint32_t>(a.pid());
    a.kill_and_wait();  // ended and reaped
    register_capture_pid(pid);
    EXPECT_EQ(kill_all_registered_captures(), 0u);
    EXPECT_TRUE(registered_capture_pids().empty());
}

TEST(ProcessPrimitives, AliveKillAndCommandLine) {
    Child a = spawn_sleep();
    auto pid = static_cast<std::uint32_t>(a.pid());
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(process_cmdline(pid), std::optional<std::string>("sleep 30"));
    EXPECT_TRUE(kill_process(pid));
    a.wait_for(5s);
    EXPECT_FALSE(process_alive(pid)) << "reaped: the id is free";
    EXPECT_EQ(process_cmdline(pid), std::nullopt);

    EXPECT_TRUE(process_alive(1));
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(kill_process(0));
    EXPECT_EQ(process_cmdline(0), std::nullopt);
    // Ids that would become negative pid_t values address process groups or
    // every process; they are never signalled.
    EXPECT_FALSE(process_alive(0xFFFFFFFFu));
    EXPECT_FALSE(kill_process(0xFFFFFFFFu));
    EXPECT_FALSE(kill_process(0x80000000u));
}

}  // namespace
}  // namespace plenwarth
