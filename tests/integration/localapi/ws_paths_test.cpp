// The local API server's less travelled paths against real sockets: the
// accept loop failing (as with a full descriptor table, in a child process), the graceful
// takeover from an older build whose listener goes away (or stays), LAN mode
// listening on every interface, and a page that stops reading while many
// station events are published.
//
// All traffic is on 127.0.0.1; every wait is bounded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "localapi/ws.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"
#include "support/core/ws_client.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using test::WsClient;

// A station of this installation in its own sandbox; serving with `server`
// unless `serve` is false (the test then starts the server itself).
std::unique_ptr<test::TestStation> station(WsServerOptions server = {}, bool serve = true) {
    test::TestStationOptions o;
    o.config.hub.hub_id = "hub-local-1";
    o.server = std::move(server);
    o.serve = serve;
    auto started = test::TestStation::start(std::move(o));
    if (!started) throw std::runtime_error(started.error());
    return std::move(*started);
}

// Captures the default logger's lines for the scope.
class LogCapture {
public:
    LogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }
    bool has(const std::string& text) const {
        for (const auto& line : sink_->last_formatted())
            if (line.find(text) != std::string::npos) return true;
        return false;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A plain TCP listener on 127.0.0.1 (not a WebSocket server, so the probe
// does not take it for a station): accepts and drops connections on its own
// thread until closed.
class PlainListener {
public:
    explicit PlainListener(std::uint16_t port = 0)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), port)) {
        acceptor_.async_accept([this](auto ec, tcp::socket s) { on_accept(ec, std::move(s)); });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PlainListener() {
        close();
        thread_.join();
    }
    std::uint16_t port() const { return port_; }
    // Closes the listening socket (the port comes free).
    void close() {
        asio::post(io_, [this] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
        });
        closed_ = true;
    }
    bool closed() const { return closed_; }

private:
    void on_accept(boost::system::error_code ec, tcp::socket s) {
        if (ec) return;
        boost::system::error_code ignored;
        s.close(ignored);
        acceptor_.async_accept([this](auto e, tcp::socket n) { on_accept(e, std::move(n)); });
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::uint16_t port_ = acceptor_.local_endpoint().port();
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

// ---- the accept loop failing ------------------------------------------------------------

// Makes every accept in this process fail with "too many open files", as the
// kernel does when the descriptor table is full. A filter in place of a really
// full table: the sanitizers' own checks need descriptors (a pipe per dynamic
// type check), and a full table turns them into false reports.
bool make_accept_fail_with_emfile() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_accept4, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EMFILE & SECCOMP_RET_DATA)),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    // Every thread of the process, the server's included.
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &prog) == 0;
}

// Runs in a child process: once the server listens, accepting fails as with a
// full descriptor table, and a client connects. The server cannot take the
// pending connection, which ends its accept loop: the status must read "failed".
int accept_failure_child() {
    WsServerOptions opts;
    opts.port = 0;
    opts.io_threads = 1;
    opts.blocking_threads = 1;
    auto st = station(opts, false);
    const auto& state = st->state();
    auto server = WsServer::start(state, opts);
    auto port = server->wait_bound(std::chrono::seconds(10));
    if (!port) return 2;
    if (state->ws_status() != WsStatus::Running) return 3;

    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (client < 0) return 4;
    if (!make_accept_fail_with_emfile()) return 5;

    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Another connection (the station's own look at its port) may reach the
    // failing accept first: the server has then ended and refuses this one.
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        !server->finished())
        return 7;
    for (int i = 0; i < 1000 && !server->finished(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool finished = server->finished();
    const WsStatus status = state->ws_status();
    ::close(client);
    if (!finished) return 8;
    return status == WsStatus::Failed ? 0 : 9;
}

TEST(WsServerPaths, AcceptFailureEndsTheServerWithStatusFailed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(accept_failure_child()), ::testing::ExitedWithCode(0), "");
}

// ---- graceful takeover from an older build -----------------------------------------------

PortOwnerInfo older_build(std::uint32_t pid) {
    PortOwnerInfo owner;
    owner.kind = PortOwnerKind::OwnLegacy;
    owner.pid = pid;
    owner.name = "plenwarth-old";
    return owner;
}

TEST(WsServerPaths, GracefulTakeoverBindsOnceTheOlderBuildLetsGo) {
    auto st = station({}, false);
    const auto& state = st->state();
    LogCapture log;
    PlainListener old_build;
    std::atomic<int> close_requests{0};
    std::atomic<std::uint32_t> asked_pid{0};
    std::thread exiting;
    WsServerOptions opts;
    opts.port = old_build.port();
    opts.takeover_pause = std::chrono::milliseconds(50);
    opts.lookup_owner = [](std::uint16_t) { return older_build(4242); };
    opts.request_close = [&](std::uint32_t pid) {
        ++close_requests;
        asked_pid = pid;
        // The older build exits a little later, as a real one does.
        exiting = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            old_build.close();
        });
        return true;
    };
    auto server = WsServer::start(state, opts);
    const auto bound = server->wait_bound(std::chrono::seconds(20));
    if (exiting.joinable()) exiting.join();
    ASSERT_EQ(bound, old_build.port());
    EXPECT_EQ(close_requests, 1);
    EXPECT_EQ(asked_pid, 4242u);
    EXPECT_EQ(state->ws_status(), WsStatus::Running);
    EXPECT_EQ(state->port_owner(), older_build(4242));
    EXPECT_EQ(state->port_takeover(), older_build(4242));
    EXPECT_TRUE(log.has(
        "端口被自家旧版 Hub 占用（pid=4242），已发优雅关闭信号（sent=true），等端口空闲后接管…"));
    EXPECT_TRUE(log.has("端口接管成功：旧版 Hub 已退出，本实例已接管打印服务"));
    WsClient page(*bound);
    EXPECT_EQ(page.request({{"id", "1"}, {"action", "hub.info"}})["ok"], true);
}

TEST(WsServerPaths, GracefulTakeoverGivesUpWhileTheOlderBuildStays) {
    auto st = station({}, false);
    const auto& state = st->state();
    LogCapture log;
    PlainListener old_build;
    WsServerOptions opts;
    opts.port = old_build.port();
    opts.takeover_rounds = 4;
    opts.takeover_pause = std::chrono::milliseconds(20);
    opts.lookup_owner = [](std::uint16_t) { return older_build(77); };
    opts.request_close = [](std::uint32_t) { return false; };
    auto server = WsServer::start(state, opts);
    EXPECT_FALSE(server->wait_bound(std::chrono::seconds(20)));
    EXPECT_TRUE(server->finished());
    EXPECT_EQ(state->ws_status(), WsStatus::PortInUseOther);
    EXPECT_EQ(state->port_owner(), older_build(77));
    EXPECT_FALSE(state->port_takeover());
    EXPECT_TRUE(log.has("（sent=false）"));
    EXPECT_TRUE(log.has("优雅关闭后 10 秒内端口仍未空闲，接管未成（UI 提供一键强制接管）"));
    EXPECT_TRUE(
        log.has(fmt::format("WebSocket 端口 {} 已被占用（被其他程序占用），本实例打印服务未启动，"
                            "ws_status=port_in_use_other，端口属主定性：kind=own_legacy "
                            "pid=Some(77) exe_name=Some(\"plenwarth-old\")",
                            old_build.port())));
    // The older build kept its port throughout.
    EXPECT_FALSE(old_build.closed());
}

// ---- LAN mode -----------------------------------------------------------------------------

// Whether /proc/net/tcp lists a listening socket on 0.0.0.0:port.
bool listening_on_any(std::uint16_t port) {
    std::ifstream tcp_table("/proc/net/tcp");
    std::string line;
    const std::string local = fmt::format("00000000:{:04X}", port);
    while (std::getline(tcp_table, line)) {
        std::istringstream fields(line);
        std::string slot, local_addr, remote, st;
        fields >> slot >> local_addr >> remote >> st;
        if (local_addr == local && st == "0A") return true;
    }
    return false;
}

TEST(WsServerPaths, LanModeListensOnEveryInterface) {
    LogCapture log;
    WsServerOptions opts;
    opts.lan_mode = true;
    auto lan = station(opts);
    const std::optional<std::uint16_t> port = lan->port();
    EXPECT_TRUE(listening_on_any(*port));
    EXPECT_TRUE(log.has(fmt::format("WebSocket 服务已监听 0.0.0.0:{}", *port)));
    WsClient page(*port);  // through the loopback address only
    EXPECT_EQ(page.request({{"id", "1"}, {"action", "hub.info"}})["ok"], true);

    // Without LAN mode: the loopback address only.
    opts.lan_mode = false;
    auto local = station(opts);
    const std::optional<std::uint16_t> local_port = local->port();
    EXPECT_FALSE(listening_on_any(*local_port));
    EXPECT_TRUE(log.has(fmt::format("WebSocket 服务已监听 127.0.0.1:{}", *local_port)));
}

// ---- a page that stops reading ------------------------------------------------------------

HubEvent big_event(const std::string& tag, std::size_t bytes) {
    return HubEvent{HubEvent::DeviceStatusChanged{tag + std::string(bytes, 'x'), "ready"}};
}

// Reads frames until one satisfies `want` (at most `limit` frames); how many came before it,
// or nothing when it never came.
template <class Want>
std::optional<int> read_until(WsClient& c, int limit, Want want) {
    for (int i = 0; i < limit; ++i) {
        auto frame = c.recv_text();
        if (!frame) return std::nullopt;
        if (want(json::parse(*frame))) return i;
    }
    return std::nullopt;
}

TEST(WsServerPaths, PageThatStopsReadingStallsNoOtherPageAndCatchesUpLater) {
    auto st = station();
    const auto& state = st->state();
    const std::optional<std::uint16_t> port = st->port();
    WsClient stuck(*port), reader(*port);
    // The subscriptions exist once each page had one answer.
    ASSERT_EQ(stuck.request({{"id", "s"}, {"action", "hub.info"}})["ok"], true);
    ASSERT_EQ(reader.request({{"id", "r"}, {"action", "hub.info"}})["ok"], true);

    // Far more than the socket buffers, the outbound queue and the bus keep:
    // the stuck page's writer blocks, its queue fills, its subscription lags.
    constexpr int kEvents = 400;
    constexpr std::size_t kEventBytes = 64 * 1024;
    std::atomic<int> reader_seen{0};
    std::thread reading([&] {
        // The other page reads everything as it comes.
        auto n = read_until(reader, kEvents + 1, [&](const json& f) {
            ++reader_seen;
            return f["data"]["device_id"].get<std::string>().starts_with("last");
        });
        (void)n;
    });
    for (int i = 0; i < kEvents; ++i) state->events.send(big_event("e", kEventBytes));
    state->events.send(big_event("last", 16));
    reading.join();
    EXPECT_GT(reader_seen.load(), 0);

    // The server still answers the other page and new pages at once.
    auto info = reader.request({{"id", "again"}, {"action", "hub.info"}});
    EXPECT_EQ(info["id"], "again");
    WsClient fresh(*port);
    EXPECT_EQ(fresh.request({{"id", "f"}, {"action", "hub.info"}})["ok"], true);

    // The stuck page asks something, then reads again: it gets what was kept
    // (it lost the oldest events without notice), its answer, and events
    // published after it caught up.
    stuck.send_text(R"({"id":"late","action":"hub.info"})");
    int events_before_answer = 0;
    auto answered = read_until(stuck, kEvents + 70, [&](const json& f) {
        if (f.contains("event")) ++events_before_answer;
        return f.value("id", "") == "late";
    });
    ASSERT_TRUE(answered) << "the stuck page never got its answer";
    state->events.send(big_event("after", 16));
    int events_after_answer = 0;
    auto after = read_until(stuck, 100, [&](const json& f) {
        if (!f.contains("event")) return false;
        ++events_after_answer;
        return f["data"]["device_id"].get<std::string>().starts_with("after");
    });
    // The oldest were dropped without notice: fewer than all 401 earlier events came.
    EXPECT_LT(events_before_answer + events_after_answer - 1, kEvents + 1);
    EXPECT_TRUE(after) << "events published after the catch-up must arrive";
}

}  // namespace
}  // namespace plenwarth
