// The media-server sidecar against scripts standing in for the program, each
// case in a process of its own inside new user, network, mount and PID
// namespaces (unshare -rnmp --fork --mount-proc): ports 9997 and 8554 and the
// cleanup's pkill reach nothing outside the test.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/process.hpp"
#include "config/live_debug.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::live_gateway {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using K = MediamtxErrorKind;

// rerun_inside sets this to "1" for the process it spawns. The same binary runs each test twice,
// and the variable tells the inner run to execute the body instead of unsharing again.
constexpr const char* kInside = "PLENWARTH_SIDECAR_NS";

bool inside_namespaces() {
    const char* v = std::getenv(kInside);
    return v && std::string_view(v) == "1";
}

// Runs the current test again inside fresh namespaces; its outcome is this one's.
void rerun_inside() {
    ProcessOptions probe;
    probe.argv = {"unshare", "-rnmp", "--fork", "--mount-proc", "true"};
    probe.timeout = 10s;
    // The probe runs `true` under the same unshare flags as the real run, so a host that forbids
    // namespaces gives a skip and not a failure.
    if (auto r = run_process(probe); !r || !r->success())
        GTEST_SKIP() << "cannot make user, network, mount and PID namespaces here";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    ProcessOptions o;
    // -r maps the user to root, which bringing up loopback needs. --fork is there because a new
    // PID namespace takes in only children of the process that asked for it, and --mount-proc
    // gives that namespace its own /proc, so a process search sees nothing outside.
    o.argv = {"unshare",
              "-rnmp",
              "--fork",
              "--mount-proc",
              fs::read_symlink("/proc/self/exe").string(),
              fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name())};
    o.env_set = {{kInside, "1"}};
    // Longer than the slowest case inside: a test under patient_start may start two servers, each
    // with a wait of up to 30 s.
    o.timeout = 120s;
    o.merge_stderr = true;
    auto r = run_process(o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->success()) << r->out;
    // A zero exit code is not enough, since gtest also exits with 0 when the filter matches
    // nothing or the test is skipped. The count shows that one test ran and passed.
    EXPECT_NE(r->out.find("[  PASSED  ] 1 test"), std::string::npos) << r->out;
}

class Sidecar : public test::SandboxTest {
protected:
    void SetUp() override {
        if (!inside_namespaces()) return;
        ProcessOptions lo;
        lo.argv = {"ip", "link", "set", "lo", "up"};
        auto r = run_process(lo);
        ASSERT_TRUE(r && r->success()) << "loopback of the namespace";
        reset_gateway_for_tests();
        ensure_clear_failure();
    }
    void TearDown() override {
        if (!inside_namespaces()) return;
        reset_gateway_for_tests();
        init_live_debug_params(LiveDebugParams{});
    }
    // A Python server as the media server takes seconds to answer on a busy
    // machine: the start wait is the knob's longest, so only a server that
    // never answers runs it out.
    static void patient_start() {
        LiveDebugParams knobs;
        knobs.mediamtx_start_wait_secs = 30;
        init_live_debug_params(knobs);
    }
    // A script as the media-server program; `run` is what it does when started
    // with the configuration (it answers --version with `version`).
    fs::path program(std::string_view run, std::string_view version = "exit 0") {
        const auto p = home() / "bin" / "mediamtx";
        fs::create_directories(p.parent_path());
        // The `starts` line comes after the --version branch, whose default is "exit 0". A
        // self-check therefore leaves no trace, and starts() counts real launches only.
        std::ofstream(p) << "#!/bin/sh\n"
                         << "if [ \"$1\" = --version ]; then " << version << "; fi\n"
                         << "echo started >> '" << (home() / "starts").string() << "'\n"
                         << run << "\n";
        ::chmod(p.c_str(), 0755);
        // Held in the fixture and not in a local, so that the setting outlasts this call and
        // covers the test's later ensure calls.
        env_.emplace("PLENWARTH_MEDIAMTX_PATH", p.string());
        return p;
    }
    // A folder a static HTTP server answers the health request from.
    fs::path api_root() {
        const auto root = home() / "api";
        // The folders mirror the URL path /v3/config/global/get, so a plain file server answers
        // that request with the file's content.
        fs::create_directories(root / "v3" / "config" / "global");
        std::ofstream(root / "v3" / "config" / "global" / "get") << "{}";
        return root;
    }
    // `exec` replaces the shell with Python, so the pid the caller holds is the server's own and a
    // kill ends the server, not just a shell around it.
    std::string api_server_command() {
        return fmt::format("exec python3 -m http.server 9997 --bind 127.0.0.1 --directory '{}'",
                           api_root().string());
    }
    // If nothing was ever started the file is missing, the first getline fails and the count is 0.
    int starts() {
        std::ifstream f(home() / "starts");
        int n = 0;
        for (std::string line; std::getline(f, line);) ++n;
        return n;
    }
    std::optional<test::ScopedEnv> env_;
};

// A macro because the `return` has to leave the test body itself; from a function the outer
// process would go on into the body and use the host's ports.
#define IN_NAMESPACES()         \
    if (!inside_namespaces()) { \
        rerun_inside();         \
        return;                 \
    }

TEST_F(Sidecar, BadProgramsAreRefusedWithTheirKinds) {
    IN_NAMESPACES();
    // program() has not yet set PLENWARTH_MEDIAMTX_PATH here, so with the search path cut down the
    // first call has no program to resolve.
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    {
        test::LogCapture log;
        auto r = ensure_mediamtx_once();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, K::ProgramMissing);
        EXPECT_EQ(r.error().message, "本机未找到 mediamtx（直播分发组件），无法起流");
        EXPECT_EQ(log.count("resolved[none]）"), 1u);
    }
    const auto p = program("exit 0");
    // The first two rows share a message: 0644 has no execute bit at all, which stops even the
    // namespace's root, and the second file is empty. Only the script that exits by itself, with
    // 3, carries an exit code; one killed by a signal or cut off by the timeout has none.
    const struct {
        std::string body;
        mode_t mode;
        std::string message;
        std::optional<int> exit_code;
    } cases[] = {
        {"#!/bin/sh\nexit 0\n", 0644, "mediamtx 程序文件不可用（空文件或不可执行）", std::nullopt},
        {"", 0755, "mediamtx 程序文件不可用（空文件或不可执行）", std::nullopt},
        {"#!/bin/sh\nexit 3\n", 0755, "mediamtx 自检运行失败（二进制可能损坏）", 3},
        {"#!/bin/sh\nkill -9 $$\n", 0755, "mediamtx 自检运行失败（二进制可能损坏）", std::nullopt},
        {"#!/bin/sh\nexec sleep 30\n", 0755, "mediamtx 自检超时（二进制无响应）", std::nullopt},
    };
    for (const auto& c : cases) {
        std::ofstream(p, std::ios::trunc) << c.body;
        ::chmod(p.c_str(), c.mode);
        auto r = ensure_mediamtx_once();
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().kind, K::ProgramUnusable) << c.body;
        EXPECT_EQ(r.error().message, c.message) << c.body;
        EXPECT_EQ(r.error().exit_code, c.exit_code) << c.body;
    }
    EXPECT_FALSE(fs::exists(home() / "Library"));
}

TEST_F(Sidecar, StartsItsOwnServerWritesTheConfigAndSeesItDie) {
    IN_NAMESPACES();
    patient_start();
    program(api_server_command());
    test::LogCapture log;
    ASSERT_TRUE(ensure_mediamtx_once());
    EXPECT_EQ(log.count("live: 本地 mediamtx 分发面已拉起（健康探针通过）"), 1u);
    const auto dir = mediamtx_live_dir();
    std::ifstream yml(dir / "mediamtx.yml");
    std::string text((std::istreambuf_iterator<char>(yml)), {});
    EXPECT_EQ(text, render_edge_mediamtx_config());
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file-type bits that st_mode also holds. Folder and log must be open to
    // their owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(mediamtx_log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(mediamtx_alive());

    ASSERT_TRUE(ensure_mediamtx_once()) << "the managed child answers: kept";
    EXPECT_EQ(starts(), 1);

    const auto pid = with_gateway([](LiveGatewayState& s) { return s.mediamtx_child->pid(); });
    ::kill(pid, SIGKILL);
    // kill() returns before the process is gone. Waiting for the child keeps the next check from
    // racing with its death.
    with_gateway([](LiveGatewayState& s) { s.mediamtx_child->wait_for(5000ms); });
    EXPECT_FALSE(mediamtx_alive()) << "a dead child is not alive";
    ASSERT_TRUE(ensure_mediamtx_once()) << "started again";
    EXPECT_EQ(starts(), 2);
}

TEST_F(Sidecar, AdoptsARunningServerAndNoticesWhenItGoes) {
    IN_NAMESPACES();
    // A launch of this program would exit with 9, so the success below can only come from the
    // server already running.
    program("exit 9");
    SpawnOptions so;
    // Into a pipe, Python would hold its first line back in a buffer, and the poll below would run
    // out although the server is up.
    so.argv = {"sh", "-c", "export PYTHONUNBUFFERED=1; " + api_server_command()};
    so.out = Stdio::Pipe;
    auto server = Child::spawn(so);
    ASSERT_TRUE(server);
    // Ready once it says it serves (its first line).
    pollfd p{server->stdout_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << "the server never said it serves";
    test::LogCapture log;
    auto r = ensure_mediamtx_once();
    ASSERT_TRUE(r);
    EXPECT_EQ(log.count("live: 接管已在运行的 mediamtx 实例（健康探针通过）"), 1u);
    EXPECT_EQ(starts(), 0) << "no child of its own";
    EXPECT_FALSE(fs::exists(mediamtx_live_dir() / "mediamtx.yml"));
    EXPECT_TRUE(mediamtx_alive());

    server->kill_and_wait();
    // This call is also what clears the flag: `adopted` is read right after it, with no other
    // ensure in between.
    EXPECT_FALSE(mediamtx_alive()) << "a refused connection clears the adoption";
    EXPECT_FALSE(with_gateway([](LiveGatewayState& s) { return s.adopted; }));
}

TEST_F(Sidecar, AChildThatExitsAtOnceIsRememberedAfterTwoTries) {
    IN_NAMESPACES();
    // Only the real start exits with 7; --version still succeeds, so the self-check passes and the
    // failure falls in the launch.
    program("exit 7");
    test::LogCapture log;
    auto first = ensure_mediamtx();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, K::ExitedImmediately);
    EXPECT_EQ(first.error().exit_code, 7);
    EXPECT_EQ(starts(), 2) << "one retry at once";
    EXPECT_EQ(log.count("live: mediamtx 拉起首试失败（exited_immediately：mediamtx "
                        "拉起后立即退出），自动重试一回"),
              1u);
    auto again = ensure_mediamtx();
    ASSERT_FALSE(again);
    // ensure_mediamtx keeps its failure, unlike ensure_mediamtx_once: the second call gives an
    // equal error and the count stays at 2.
    EXPECT_EQ(again.error(), first.error());
    EXPECT_EQ(starts(), 2) << "the remembered failure answers";
}

TEST_F(Sidecar, ASilentApiTimesOutAndAHeldRtspPortIsReported) {
    IN_NAMESPACES();
    // The kernel completes connections for a listening socket, but nobody accepts or replies, so
    // the health request connects and then hears nothing. patient_start is left out here, which
    // spares the test a 30 s wait.
    program(
        "exec python3 -c 'import socket,time\n"
        "s=socket.socket(); s.bind((\"127.0.0.1\", 9997)); s.listen(); time.sleep(60)'");
    auto r = ensure_mediamtx_once();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::HealthTimeout);
    // A child that timed out must not stay in the state, or the second half would begin with a
    // managed server.
    EXPECT_FALSE(with_gateway([](LiveGatewayState& s) { return s.mediamtx_child.has_value(); }));

    // Something else holds 8554: the cleanup cannot free it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kMediaServerRtspPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    test::LogCapture log;
    // The socket is closed right after this call, ahead of the ASSERT that could leave the test
    // early.
    r = ensure_mediamtx_once();
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, K::PortInUse);
    EXPECT_EQ(log.count("live: mediamtx 端口被占用且实例不健康，清理残留进程"), 1u);
}

}  // namespace
}  // namespace plenwarth::live_gateway
