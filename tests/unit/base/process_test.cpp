#include "base/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stop_token>
#include <thread>

#include "logging/procutil.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// A child sees standard input, output and error only, whatever the station
// holds open without close-on-exec (Asio's sockets, a lock file).
TEST(RunProcess, AChildSeesNoDescriptorAboveStandardError) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);  // not close-on-exec
    const int file = ::open("/proc/self/exe", O_RDONLY);        // not close-on-exec either
    ASSERT_GE(file, 0);
    auto listed = run_process({.argv = {"sh", "-c", "ls /proc/self/fd"}});
    auto spawned = Child::spawn({.argv = {"sh", "-c", "ls /proc/self/fd"}, .out = Stdio::Pipe});
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(file);
    ASSERT_TRUE(listed) << listed.error();
    // ls itself holds one descriptor for the listing, numbered 3.
    EXPECT_EQ(listed->out, "0\n1\n2\n3\n");
    ASSERT_TRUE(spawned) << spawned.error();
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(spawned->stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, n);
    EXPECT_EQ(out, "0\n1\n2\n3\n");
}

// A detached child is not waited for, and yet leaves no zombie behind.
TEST(SpawnDetached, TheChildRunsOnAndIsReapedWhenItEnds) {
    test::TempDir dir;
    const auto mark = dir.path() / "ran";
    auto pid = spawn_detached({.argv = {"sh", "-c", "sleep 0.2; touch '" + mark.string() + "'"}});
    ASSERT_TRUE(pid) << pid.error();
    EXPECT_FALSE(std::filesystem::exists(mark));  // not waited for
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
        std::this_thread::sleep_for(10ms);
        // Reaped: the pid no longer exists (a zombie would still answer kill 0).
        gone = std::filesystem::exists(mark) && ::kill(*pid, 0) != 0;
    }
    EXPECT_TRUE(gone);
    auto missing = spawn_detached({.argv = {"/nonexistent/tool"}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory");
}

TEST(RunProcess, CollectsOutputAndExitCode) {
    struct Case {
        const char* name;
        std::vector<std::string> argv;
        std::optional<int> exit_code;
        std::string out, err;
    };
    const Case cases[] = {
        {"stdout and status 0", {"sh", "-c", "printf hello"}, 0, "hello", ""},
        {"stderr apart", {"sh", "-c", "printf oops >&2; exit 3"}, 3, "", "oops"},
        {"arguments are not re-split by a shell",
         {"printf", "%s|", "a b", "$HOME;rm"},
         0,
         "a b|$HOME;rm|",
         ""},
    };
    for (const auto& c : cases) {
        auto r = run_process({.argv = c.argv});
        ASSERT_TRUE(r) << c.name << ": " << r.error();
        EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
        EXPECT_EQ(r->out, c.out) << c.name;
        EXPECT_EQ(r->err, c.err) << c.name;
        EXPECT_FALSE(r->timed_out) << c.name;
    }
}

TEST(RunProcess, MissingProgramIsAStartError) {
    auto r = run_process({.argv = {"/nonexistent/tool-xyz"}});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("No such file"), std::string::npos) << r.error();
}

// Whether a killed process is gone (reaped by init once re-parented) within
// a bounded moment.
bool gone_soon(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
    test::TempDir dir;
    auto pidfile = dir.path() / "grandchild.pid";
    // The child starts a grandchild that would outlive it, then hangs.
    auto started = std::chrono::steady_clock::now();
    auto r = run_process(
        {.argv = {"sh", "-c", "sleep 30 & echo $! > '" + pidfile.string() + "'; sleep 30"},
         .timeout = 300ms});
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    EXPECT_FALSE(r->success());
    EXPECT_LT(took, 10s);
    std::ifstream in(pidfile);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0);
    // Killed and, being re-parented, reaped by init soon after: give it a bounded moment.
    EXPECT_TRUE(gone_soon(grandchild));
}

// A stop request ends the run at once, whole group included; one made before
// the start ends it too.
TEST(RunProcess, StopRequestKillsTheWholeGroup) {
    test::TempDir dir;
    const auto fifo = dir.path() / "grandchild.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::stop_source stop;
    pid_t grandchild = 0;
    // Opening the fifo blocks until the child writes: the test's event.
    std::thread watcher([&] {
        std::ifstream in(fifo);
        in >> grandchild;
        stop.request_stop();
    });
    auto r =
        run_process({.argv = {"sh", "-c", "sleep 30 & echo $! > '" + fifo.string() + "'; sleep 30"},
                     .timeout = 60s,
                     .stop = stop.get_token()});
    watcher.join();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_FALSE(r->success());
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_soon(grandchild));

    std::stop_source early;
    early.request_stop();
    auto started = std::chrono::steady_clock::now();
    auto r2 = run_process({.argv = {"sleep", "30"}, .timeout = 60s, .stop = early.get_token()});
    ASSERT_TRUE(r2);
    EXPECT_TRUE(r2->stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunProcess, LeftoverChildrenDoNotHoldTheCallerAfterExit) {
    // The leader exits at once but leaves a child holding stdout open.
    auto started = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sh", "-c", "sleep 30 & echo done"}, .timeout = 20s});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "done\n");
    EXPECT_TRUE(r->success());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(RunProcess, TheTimeOutHoldsAfterTheLeaderExited) {
    // The leader exits at once; a grandchild that left its group (a new
    // session) keeps standard output open and is no longer killed with it.
    // It writes its id once it has its session; the leader waits for that.
    test::TempDir dir;
    const auto file = (dir.path() / "left").string();
    const std::string script =
        "setsid sh -c 'echo $$ > \"$0\"; exec sleep 30' \"$0\" &\n"
        "i=0; while [ ! -s \"$0\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "cat \"$0\"\n";
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process({.argv = {"sh", "-c", script, file}, .timeout = 2s});
    ASSERT_TRUE(r) << r.error();
    const pid_t left = std::atoi(r->out.c_str());
    if (left > 0) ::kill(left, SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "drained past the time-out";
    EXPECT_TRUE(r->timed_out) << "the output was held open past the time-out";
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->success());
}

TEST(RunProcess, AStopHoldsAfterTheLeaderExited) {
    // As above, but the run has a long time-out and is stopped once the
    // leader is gone: the grandchild that left the group waits until the
    // leader has been reaped, then tells the test through a fifo.
    test::TempDir dir;
    const auto file = (dir.path() / "left").string();
    const auto fifo = dir.path() / "leader-gone.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string script =
        "setsid sh -c 'echo $$ > \"$0\"; i=0;"
        " while kill -0 \"$1\" 2>/dev/null && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done;"
        " echo gone > \"$2\"; exec sleep 60' \"$0\" $$ \"$1\" &\n"
        "i=0; while [ ! -s \"$0\" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n";
    std::stop_source stop;
    std::thread watcher([&] {
        std::ifstream in(fifo);
        std::string word;
        in >> word;
        stop.request_stop();
    });
    auto r = run_process({.argv = {"sh", "-c", script, file, fifo.string()},
                          .timeout = 30s,
                          .stop = stop.get_token()});
    watcher.join();
    pid_t left = 0;
    std::ifstream(file) >> left;
    if (left > 0) ::kill(left, SIGKILL);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->stopped);
    EXPECT_FALSE(r->timed_out) << "the stop was ignored until the time-out";
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_FALSE(r->success());
}

TEST(RunProcess, StdinEnvCwdAndOutputCap) {
    test::TempDir dir;
    auto r = run_process({.argv = {"sh", "-c", "cat; printf \"|$PLW_X|$PLW_GONE|\"; pwd"},
                          .cwd = dir.path(),
                          .env_set = {{"PLW_X", "set"}},
                          .env_unset = {"PLW_GONE"},
                          .stdin_data = std::string("input")});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->out, "input|set||" + std::filesystem::canonical(dir.path()).string() + "\n");

    auto big = run_process({.argv = {"head", "-c", "100000", "/dev/zero"}, .max_output = 1000});
    ASSERT_TRUE(big);
    EXPECT_EQ(big->out.size(), 1000u);
    EXPECT_TRUE(big->out_truncated);
    EXPECT_TRUE(big->success());

    // Standard error may have a cap of its own; output keeps the general one.
    auto both =
        run_process({.argv = {"sh", "-c", "head -c 5000 /dev/zero; head -c 5000 /dev/zero >&2"},
                     .max_output = 3000,
                     .max_error_output = 100});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->out.size(), 3000u);
    EXPECT_EQ(both->err.size(), 100u);
    EXPECT_TRUE(both->out_truncated && both->err_truncated);
}

TEST(Child, DestroyingARunningChildKillsAndReapsIt) {
    pid_t pid = 0;
    {
        auto c = Child::spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(c);
        pid = c->pid();
        EXPECT_TRUE(c->running());
        EXPECT_FALSE(c->wait_for(50ms));
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the id no longer exists
}

// A wait on the station clock ends with the child, at the clock's deadline
// (the child still running) or at a stop request, whichever comes first.
TEST(Child, WaitUntilEndsWithTheChildTheClockOrAStop) {
    ManualClock clock;
    auto quick = Child::spawn({.argv = {"sh", "-c", "exit 3"}});
    ASSERT_TRUE(quick);
    auto st = quick->wait_until(clock, clock.mono() + 20s);
    ASSERT_TRUE(st) << "the child's end, with the clock standing still";
    EXPECT_EQ(st->exit_code, 3);

    for (const bool by_stop : {false, true}) {
        SCOPED_TRACE(by_stop ? "stop requested" : "deadline reached");
        auto slow = Child::spawn({.argv = {"sleep", "30"}});
        ASSERT_TRUE(slow);
        std::stop_source stop;
        std::optional<ExitStatus> result{ExitStatus{}};
        std::jthread waiter(
            [&] { result = slow->wait_until(clock, clock.mono() + 20s, stop.get_token()); });
        ASSERT_TRUE(test::parked(clock, 1)) << "the deadline is one of the clock's waits";
        if (by_stop) {
            stop.request_stop();
        } else {
            clock.advance(20s);
        }
        waiter.join();
        EXPECT_FALSE(result) << "nothing while the child runs";
        EXPECT_EQ(clock.pending_waits(), 0u) << "no wait outlives the call";
        EXPECT_TRUE(slow->running());
        EXPECT_EQ(slow->kill_and_wait().signal, SIGKILL);
    }
}

TEST(Child, PipesAndExitStatus) {
    auto c = Child::spawn({.argv = {"sh", "-c", "read x; echo got:$x; exit 4"},
                           .in = Stdio::Pipe,
                           .out = Stdio::Pipe});
    ASSERT_TRUE(c);
    ASSERT_EQ(::write(c->stdin_fd(), "abc\n", 4), 4);
    c->close_stdin();
    auto st = c->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->exit_code, 4);
    char buf[64] = {};
    ssize_t n = ::read(c->stdout_fd(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), "got:abc\n");
}

// A child's end reads the same wherever it is written, a signal the system
// has no name for (a real-time one) included.
TEST(ExitStatusText, EveryEndHasOneForm) {
    const int unnamed = SIGRTMIN + 6;
    ASSERT_EQ(::sigabbrev_np(unnamed), nullptr) << "the row needs a signal without a name";
    const struct {
        const char* why;
        ExitStatus status;
        std::string text;
    } rows[] = {
        {"a clean exit", {0, std::nullopt}, "exit status: 0"},
        {"a failed exit", {1, std::nullopt}, "exit status: 1"},
        {"a kill", {std::nullopt, SIGKILL}, "signal: 9 (SIGKILL)"},
        {"an interrupt", {std::nullopt, SIGINT}, "signal: 2 (SIGINT)"},
        {"a signal without a name", {std::nullopt, unnamed}, "signal: " + std::to_string(unnamed)},
        {"nothing known", {}, "exit status: unknown"},
    };
    for (const auto& r : rows) EXPECT_EQ(exit_status_text(r.status), r.text) << r.why;

    // The status a real child ended with by that signal reads the same.
    auto c = Child::spawn({.argv = {"sh", "-c", "kill -" + std::to_string(unnamed) + " $$"}});
    ASSERT_TRUE(c);
    auto st = c->wait_for(10s);
    ASSERT_TRUE(st);
    EXPECT_EQ(exit_status_text(*st), "signal: " + std::to_string(unnamed));
}

// ---- No child outlives the station ------------------------------------------

TEST(ExitList, EveryChildIsListedWhileItRunsAndNoneStartsOnceTheStationExits) {
    auto child = Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(child) << child.error();
    const auto pid = static_cast<std::uint32_t>(child->pid());
    auto listed = listed_exit_children();
    EXPECT_NE(std::ranges::find(listed, pid), listed.end());
    child->kill_and_wait();
    listed = listed_exit_children();
    EXPECT_EQ(std::ranges::find(listed, pid), listed.end()) << "unlisted when reaped";

    begin_station_exit();
    EXPECT_TRUE(station_exiting());
    auto refused = Child::spawn({.argv = {"sleep", "30"}});
    auto ran = run_process({.argv = {"true"}});
    cancel_station_exit();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Operation canceled");
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), "Operation canceled");
    EXPECT_FALSE(station_exiting());
    EXPECT_TRUE(run_process({.argv = {"true"}}));
}

// Run alone, in a process of its own (below): starts a child from a thread
// that then ends and another through run_process, writes their ids and waits
// to be killed.
TEST(DISABLED_KilledStation, StartsChildren) {
    const char* file = std::getenv("PLENWARTH_TEST_PIDS");
    ASSERT_NE(file, nullptr);
    std::optional<Child> child;
    std::thread([&] {
        auto c = Child::spawn({.argv = {"sleep", "60"}});
        if (c) child.emplace(std::move(*c));
    }).join();
    ASSERT_TRUE(child);
    std::thread([] { (void)run_process({.argv = {"sleep", "60"}, .timeout = 60s}); }).detach();
    std::optional<pid_t> second;
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& e : std::filesystem::directory_iterator("/proc")) {
            const auto name = e.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(e.path() / "stat");
            std::string pid, comm, state;
            pid_t ppid = 0;
            if (stat >> pid >> comm >> state >> ppid && ppid == ::getpid() &&
                std::stoi(pid) != child->pid() && comm == "(sleep)")
                second = std::stoi(pid);
        }
        return second.has_value();
    }));
    // The thread that started the first one has ended: it still runs.
    EXPECT_FALSE(child->wait_for(200ms));
    std::ofstream(file) << child->pid() << "\n" << *second << "\n";
    for (;;) ::pause();
}

TEST(ParentDeath, AStationKilledOutrightTakesItsChildrenWithIt) {
    test::TempDir dir;
    const auto pids = dir.path() / "pids";
    auto station = Child::spawn(
        {.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_also_run_disabled_tests", "--gtest_filter=DISABLED_KilledStation.*"},
         .env_set = {{"PLENWARTH_TEST_PIDS", pids.string()}},
         .err = Stdio::Inherit});
    ASSERT_TRUE(station) << station.error();
    std::vector<ProcessRef> children;
    ASSERT_TRUE(test::eventually(
        [&] {
            std::ifstream in(pids);
            std::vector<pid_t> got;
            for (pid_t p = 0; in >> p;) got.push_back(p);
            if (got.size() < 2) return false;
            for (const pid_t p : got)
                if (auto ref = ProcessRef::open(static_cast<std::uint32_t>(p)))
                    children.push_back(std::move(*ref));
            return true;
        },
        60s))
        << "the station never started its children";
    ASSERT_EQ(children.size(), 2u);
    station->kill_and_wait();
    for (const auto& c : children) {
        EXPECT_TRUE(c.wait_gone(10s)) << "child " << c.pid() << " outlived its station";
        c.signal(SIGKILL);
    }
}

}  // namespace
}  // namespace plenwarth
