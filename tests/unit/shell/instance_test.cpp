#include "shell/instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "logging/procutil.hpp"
#include "shell/lifecycle.hpp"
#include "support/core/case_alone.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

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
    const auto handed = second->hand_over({{"x"}, "/"}, std::chrono::milliseconds(300));
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), "已有实例在运行，但 5 秒内未应答唤起请求");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

// A listener on the wake socket's name, run by the test as another user
// (nobody): it takes one connection and reports how many bytes it was sent.
class ForeignListener {
public:
    explicit ForeignListener(const std::string& name) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path + 1, name.data(), name.size());
        const auto alen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        int ready[2], report[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only system calls from here on.
            ::close(ready[0]);
            ::close(report[0]);
            char ok = 0;
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::setgid(65534) == 0 && ::setuid(65534) == 0 && fd >= 0 &&
                ::bind(fd, reinterpret_cast<sockaddr*>(&addr), alen) == 0 && ::listen(fd, 4) == 0)
                ok = 1;
            (void)!::write(ready[1], &ok, 1);
            if (!ok) ::_exit(1);
            const int peer = ::accept(fd, nullptr, nullptr);
            long got = 0;
            char buf[256];
            pollfd p{peer, POLLIN, 0};
            while (peer >= 0 && ::poll(&p, 1, 3000) > 0) {
                const ssize_t n = ::read(peer, buf, sizeof buf);
                if (n <= 0) break;
                got += n;
            }
            (void)!::write(report[1], &got, sizeof got);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(report[1]);
        report_ = report[0];
        char ok = 0;
        listening_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
    }
    ~ForeignListener() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (report_ >= 0) ::close(report_);
    }
    bool listening() const { return listening_; }
    // The bytes the listener received from its one connection.
    std::optional<long> received() {
        pollfd p{report_, POLLIN, 0};
        long got = 0;
        if (::poll(&p, 1, 10000) <= 0 || ::read(report_, &got, sizeof got) != sizeof got)
            return std::nullopt;
        return got;
    }

private:
    pid_t pid_ = -1;
    int report_ = -1;
    bool listening_ = false;
};

// An abstract socket name is open to every user of the machine: another
// user's process may hold the station's name first. The station that cannot
// bind it says so at error level, and a later launch gives its arguments and
// working directory to nobody but a process of its own user.
TEST(SingleInstance, AWakeNameHeldByAnotherUserGetsNothingAndIsReported) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the listener as another user";
    test::TempDir dir;
    ForeignListener squatter(instance_socket_name(dir.path()));
    ASSERT_TRUE(squatter.listening());

    test::LogCapture log;
    auto first = Instance::acquire(dir.path());
    ASSERT_EQ(first->role(), Instance::Role::Primary);
    first->log_wake_problem();
    EXPECT_EQ(log.lines(), std::vector<std::string>{"error 单实例唤起通道的名字已被占用（" +
                                                    instance_socket_name(dir.path()) +
                                                    "），重复启动无法唤起本实例"});

    auto second = Instance::acquire(dir.path());
    ASSERT_EQ(second->role(), Instance::Role::Secondary);
    const auto handed = second->hand_over({{"/usr/bin/plenwarth", "--secret-arg"}, "/home/me"});
    ASSERT_FALSE(handed);
    EXPECT_EQ(handed.error(), "单实例唤起通道被其他用户（uid 65534）占用，未交出启动参数");
    EXPECT_EQ(squatter.received(), 0L);
}

// Running out of descriptors for a moment (a busy station) pauses the wake
// channel; it answers again once descriptors are free. The case lowers the
// process's limit on open files and counts on knowing which descriptor the
// waiting accept holds: threads that earlier cases left running open and
// close their own, so it runs in a process of its own.
TEST(SingleInstance, TheWakeChannelOutlivesARunOutOfDescriptors) {
    test::run_case_alone("DISABLED_SingleInstanceAlone.TheWakeChannelOutlivesARunOutOfDescriptors");
}

TEST(DISABLED_SingleInstanceAlone, TheWakeChannelOutlivesARunOutOfDescriptors) {
    test::TempDir dir;
    test::LogCapture log;
    auto first = Instance::acquire(dir.path());
    ASSERT_EQ(first->role(), Instance::Role::Primary);
    std::mutex mu;
    std::condition_variable cv;
    std::vector<LaunchRequest> got;
    first->serve([&](LaunchRequest r) {
        std::lock_guard lock(mu);
        got.push_back(std::move(r));
        cv.notify_all();
    });

    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string name = instance_socket_name(dir.path());
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    const std::string request = R"({"args":["plenwarth"],"cwd":"/"})"
                                "\n";
    const auto answer = [](int fd) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return std::string("(no answer)");
        char ack[8] = {};
        const auto n = ::read(fd, ack, sizeof ack);
        return n > 0 ? std::string(ack, static_cast<std::size_t>(n)) : std::string("(closed)");
    };

    const auto wake = [&](int fd) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), addr_len) != 0)
            return std::string("(connect: ") + std::strerror(errno) + ")";
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            return std::string("(write failed)");
        return answer(fd);
    };

    // One whole wake first, read to its end: the serving thread is then
    // waiting in accept, which has already taken the descriptor number it
    // will hand out (so lowering the limit now does not touch that accept).
    {
        const int warm = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(warm, 0);
        EXPECT_EQ(wake(warm), "ok\n");
        EXPECT_EQ(answer(warm), "(closed)");
        ::close(warm);
    }
    // Both clients' sockets first. Then find the number the waiting accept
    // holds: the only one below the lowest free number that is not open.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int in_flight = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    ASSERT_GE(in_flight, 0);
    int held = -1;
    for (int tries = 0; held < 0 && tries < 5000; ++tries) {
        const int lowest_free = ::dup(0);
        ASSERT_GE(lowest_free, 0);
        ::close(lowest_free);
        for (int fd = 0; fd < lowest_free && held < 0; ++fd)
            if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) held = fd;
        if (held < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(held, 0) << "the serving thread waits in accept";

    // With the limit at that number, the connection in flight is taken on the
    // held number; once it is answered and closed, the next accept finds no
    // descriptor free below the limit.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(held);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const std::string in_flight_answer = wake(in_flight);
    const bool failed_once = log.wait_for("单实例唤起通道", std::chrono::seconds(10));
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ::close(in_flight);
    EXPECT_EQ(in_flight_answer, "ok\n");
    ASSERT_TRUE(failed_once);
    EXPECT_EQ(log.count("单实例唤起通道暂时无法接受连接（Too many open files），稍后重试"), 1U)
        << ::testing::PrintToString(log.lines());

    EXPECT_EQ(wake(client), "ok\n") << "the wake channel answers again";
    ::close(client);
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return got.size() == 3; }));
    EXPECT_EQ(got[2].args, std::vector<std::string>{"plenwarth"});
    EXPECT_EQ(log.count("单实例唤起通道停止"), 0U);
}

TEST(SingleInstance, ALockThatCannotBeTriedIsReportedAndStartupGoesOn) {
    test::TempDir dir;
    test::write_all(dir.path() / "file", "x");
    auto inst = Instance::acquire(dir.path() / "file");  // not a folder
    EXPECT_EQ(inst->role(), Instance::Role::Unchecked);
    EXPECT_FALSE(inst->problem().empty());
}

TEST(Restart, AFailedExecAnswersAndTheProcessGoesOn) {
    // A capture of the station: the exit handling would end it.
    auto capture = Child::spawn({.argv = {"sleep", "30"}});
    ASSERT_TRUE(capture) << capture.error();
    register_capture_pid(static_cast<std::uint32_t>(capture->pid()));
    test::TempDir dir;
    test::write_all(dir.path() / "text", "not a program\n");
    ::chmod((dir.path() / "text").c_str(), 0755);
    test::write_all(dir.path() / "plain", "#!/bin/sh\n");
    const struct {
        std::filesystem::path program;
        const char* answer;
    } cases[] = {
        {"/nonexistent/plenwarth", "重启失败：No such file or directory"},
        {dir.path(), "重启失败：Permission denied"},
        {dir.path() / "plain", "重启失败：Permission denied"},
        {dir.path() / "text", "重启失败：Exec format error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        EXPECT_EQ(exec_again(c.program, {c.program.string(), "--minimized"}), c.answer);
    }
    EXPECT_FALSE(capture->try_wait()) << "the capture still runs";
    EXPECT_EQ(registered_capture_pids(),
              std::vector<std::uint32_t>{static_cast<std::uint32_t>(capture->pid())});
    unregister_capture_pid(static_cast<std::uint32_t>(capture->pid()));
    capture->kill_and_wait();
}

}  // namespace
}  // namespace plenwarth::shell
