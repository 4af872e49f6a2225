/*
 * Checks how capture processes are tracked and ended, using real child processes. Tests spawn a
 * sleeping child that obeys SIGINT or one that ignores it, register the process id or open a
 * ProcessRef, run the sweep or end_capture, and then read the wait status to see which signal did
 * the work. The registry outlives a single test, so its fixture empties it around each one.
 * Single-process primitives are covered last, including ids that must never reach kill().
 */
#include "logging/procutil.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "base/clock.hpp"
#include "base/process.hpp"
#include "support/video/capture_children.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// The 30 seconds outlast the waits in these tests, so a child seen as ended was ended by a signal
// and not by its own timeout.
Child spawn_sleep() {
    auto c = Child::spawn({.argv = {"sleep", "30"}});
    EXPECT_TRUE(c) << (c ? "" : c.error());
    return std::move(*c);
}

Child spawn_deaf() { return test::spawn_sigint_deaf(); }

// An id left behind by one test would be counted and signalled by the sweep of the next, which
// would break the exact counts expected below.
void drop_registry() {
    for (auto pid : registered_capture_pids()) unregister_capture_pid(pid);
}

class CaptureRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { drop_registry(); }
    void TearDown() override { drop_registry(); }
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

TEST_F(CaptureRegistryTest, ExitSweepEndsCapturesWithSigintAndEmptiesTheSet) {
    Child a = spawn_sleep();
    Child b = spawn_sleep();
    register_capture_pid(static_cast<std::uint32_t>(a.pid()));
    register_capture_pid(static_cast<std::uint32_t>(b.pid()));
    EXPECT_EQ(end_all_registered_captures(*system_clock()), 2u);
    EXPECT_TRUE(registered_capture_pids().empty());
    // The sweep leaves the exit status for the Child object to collect. The status names the
    // signal, which proves that neither capture needed SIGKILL.
    for (Child* c : {&a, &b}) {
        auto st = c->wait_for(5s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->signal, SIGINT);
    }
}

TEST_F(CaptureRegistryTest, ExitSweepKillsWhatIgnoresSigintAfterOneSharedGrace) {
    // Three captures deaf to SIGINT and one that obeys: the grace is spent
    // once for all of them, then the deaf ones are killed.
    std::vector<Child> deaf;
    for (int i = 0; i < 3; ++i) deaf.push_back(spawn_deaf());
    Child obeys = spawn_sleep();
    for (auto& c : deaf) register_capture_pid(static_cast<std::uint32_t>(c.pid()));
    register_capture_pid(static_cast<std::uint32_t>(obeys.pid()));

    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(end_all_registered_captures(*system_clock()), 4u);
    const auto took = std::chrono::steady_clock::now() - started;

    // The lower bound shows that the deaf captures were not killed early. The upper bound is three
    // graces less one second, so 5 s against the 6 s of separate waits, which leaves slack for a
    // slow machine.
    EXPECT_GE(took, kCaptureGrace) << "the deaf captures had their grace";
    // Once per capture would be 6 s and more.
    EXPECT_LT(took, 3 * kCaptureGrace - 1s) << "one grace for all, not one per capture";
    for (auto& c : deaf) {
        auto st = c.wait_for(5s);
        ASSERT_TRUE(st);
        EXPECT_EQ(st->signal, SIGKILL);
    }
    auto st = obeys.wait_for(5s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, SIGINT);
}

TEST_F(CaptureRegistryTest, ExitSweepLeavesWhatIsNotOurRunningChild) {
    // Ended and reaped (its id may be anyone's now), and a process that is
    // not our child (init): neither is signalled.
    Child a = spawn_sleep();
    auto pid = static_cast<std::uint32_t>(a.pid());
    // Reaping has to come before the sweep, because an unreaped child would still hold its id and
    // still belong to this process.
    a.kill_and_wait();
    register_capture_pid(pid);
    register_capture_pid(1);
    EXPECT_EQ(end_all_registered_captures(*system_clock()), 0u);
    EXPECT_TRUE(registered_capture_pids().empty());
}

TEST(EndCapture, SigintFirstThenKill) {
    struct Case {
        const char* why;
        bool deaf;
        int ended_by;
    };
    for (const Case& c :
         {Case{"obeys SIGINT", false, SIGINT}, Case{"deaf to SIGINT", true, SIGKILL}}) {
        Child child = c.deaf ? spawn_deaf() : spawn_sleep();
        auto ref = ProcessRef::open(static_cast<std::uint32_t>(child.pid()));
        ASSERT_TRUE(ref) << c.why;
        EXPECT_EQ(ref->parent(), static_cast<std::uint32_t>(::getpid())) << c.why;
        // Both rows expect the same result, so it cannot tell a polite end from a forced one; only
        // the wait status below does.
        auto end = end_capture(*ref, *system_clock(), 300ms, 5s);
        EXPECT_EQ(end, (CaptureEnd{.sent = true, .gone = true})) << c.why;
        auto st = child.wait_for(5s);
        ASSERT_TRUE(st) << c.why;
        EXPECT_EQ(st->signal, c.ended_by) << c.why;
        // Ended (a zombie until reaped above): nothing more is sent.
        EXPECT_EQ(ref->parent(), std::nullopt) << c.why;
        // A second call on an ended process still reports it as gone, but with nothing sent.
        EXPECT_EQ(end_capture(*ref, *system_clock(), 300ms, 300ms),
                  (CaptureEnd{.sent = false, .gone = true}))
            << c.why;
        EXPECT_FALSE(ref->signal_group(SIGKILL)) << c.why;
    }
}

TEST(ProcessPrimitives, AliveKillAndCommandLine) {
    Child a = spawn_sleep();
    auto pid = static_cast<std::uint32_t>(a.pid());
    EXPECT_TRUE(process_alive(pid));
    EXPECT_EQ(process_cmdline(pid), std::optional<std::string>("sleep 30"));
    EXPECT_TRUE(kill_process(pid));
    // A killed child keeps its id as a zombie until it is waited for, so the checks below depend
    // on this wait.
    a.wait_for(5s);
    EXPECT_FALSE(process_alive(pid)) << "reaped: the id is free";
    EXPECT_EQ(process_cmdline(pid), std::nullopt);

    EXPECT_TRUE(process_alive(1));
    // For kill(), 0 means the caller's own process group, so passing it on would hit the test
    // program itself.
    EXPECT_FALSE(process_alive(0));
    EXPECT_FALSE(kill_process(0));
    EXPECT_EQ(process_cmdline(0), std::nullopt);
    // Ids that would become negative pid_t values address process groups or
    // every process; they are never signalled.
    EXPECT_FALSE(process_alive(0xFFFFFFFFu));
    // As a signed 32-bit value 0xFFFFFFFF is -1, which kill() reads as every process it may
    // signal, and 0x80000000 is the lowest negative value.
    EXPECT_FALSE(kill_process(0xFFFFFFFFu));
    EXPECT_FALSE(kill_process(0x80000000u));
}

}  // namespace
}  // namespace plenwarth
