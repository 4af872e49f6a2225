// The local WebSocket server: the server thread, binding its port (and
// taking it over from an older build of the station), the accept loop, and
// the owner's start and stop. One connection's task is in connection.cpp.
#include <spdlog/spdlog.h>

#include "base/debug_quote.hpp"
#include "base/panic.hpp"
#include "localapi/probe.hpp"
#include "localapi/ws/internal.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"

namespace plenwarth {

namespace ws_server {

std::string endpoint_text(const tcp::endpoint& ep) {
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

namespace {

// The error's kind, system code and message, as the server's log lines show it.
std::string debug_text(const error_code& ec) {
    return fmt::format("{} (category {}, code {}): {}", ec.category().name(), ec.category().name(),
                       ec.value(), ec.message());
}

// Lines that any client can cause at will, each kind limited on its own.
LogRate& connection_end_lines() {
    static LogRate r("WS 连接处理结束");
    return r;
}
LogRate& cap_lines() {
    static LogRate r("WS 连接数已达上限");
    return r;
}

error_code bind_listener(tcp::acceptor& acc, const tcp::endpoint& ep) {
    error_code ec;
    acc.open(ep.protocol(), ec);
    if (ec) return ec;
    acc.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acc.close(ignored);
    }
    return ec;
}

Task<std::optional<tcp::acceptor>> attempt_legacy_takeover(Impl& impl,
                                                           std::optional<PortOwnerInfo> owner,
                                                           asio::ip::address addr) {
    if (!owner || owner->kind != PortOwnerKind::OwnLegacy || !owner->pid) co_return std::nullopt;
    const std::uint32_t pid = *owner->pid;
    bool sent = false;
    try {
        auto job = [pid, close = impl.opts.request_close] {
            return close ? close(pid) : request_graceful_close(pid);
        };
        sent = co_await impl.run_blocking(std::move(job));
    } catch (const std::exception&) {
        sent = false;
    }
    spdlog::info(
        "端口被自家旧版 Hub 占用（pid={}），已发优雅关闭信号（sent={}），等端口空闲后接管…", pid,
        sent);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (int i = 0; i < impl.opts.takeover_rounds; ++i) {
        timer.expires_after(impl.opts.takeover_pause);
        co_await timer.async_wait(use_tuple);
        tcp::acceptor acc(ex);
        const std::uint16_t port = impl.opts.port ? *impl.opts.port : ws_port();
        if (!bind_listener(acc, tcp::endpoint(addr, port))) {
            impl.state->set_port_takeover(owner);
            spdlog::info("端口接管成功：旧版 Hub 已退出，本实例已接管打印服务");
            co_return std::optional<tcp::acceptor>(std::move(acc));
        }
    }
    spdlog::warn("优雅关闭后 10 秒内端口仍未空闲，接管未成（UI 提供一键强制接管）");
    co_return std::nullopt;
}

// Asks the peer that holds the port whether it is a station.
Task<PeerProbe> probe_port_holder(Impl& impl, std::uint16_t port) {
    const std::string url = "ws://127.0.0.1:" + std::to_string(port);
    PeerProbe probe;
    try {
        auto job = [url] { return probe_peer_detailed_on(url, ProbePolicy{}); };
        probe = co_await impl.run_blocking(std::move(job));
    } catch (const std::exception&) {
        probe = PeerProbe{PeerProbe::Kind::Uncertain, ProbeReason::ResponseTimeout, {}, {}};
    }
    co_return probe;
}

// The program that holds the port, as the system tells it.
Task<PortOwnerInfo> find_port_owner(Impl& impl, std::uint16_t port) {
    PortOwnerInfo found;
    try {
        auto job = [port, lookup = impl.opts.lookup_owner] {
            return lookup ? lookup(port) : lookup_port_owner(port);
        };
        found = co_await impl.run_blocking(std::move(job));
    } catch (const std::exception&) {
        found = PortOwnerInfo{};
    }
    co_return found;
}

// After the bind found the port in use: records who holds it (the server's
// status and the port's owner), takes the port over from an older build of
// the station, and otherwise logs why the server does not start. The
// listener, or nothing.
Task<std::optional<tcp::acceptor>> take_over_port(Impl& impl, const asio::ip::address& addr,
                                                  std::uint16_t port) {
    HubState& state = *impl.state;
    const PeerProbe probe = co_await probe_port_holder(impl, port);
    const bool station = probe.kind == PeerProbe::Kind::Hub;
    state.set_ws_status(station ? WsStatus::PortInUseOwn : WsStatus::PortInUseOther);
    std::optional<PortOwnerInfo> owner;
    std::string kind_text = "own_verified_not_probed";
    if (!station) {
        const PortOwnerInfo found = co_await find_port_owner(impl, port);
        kind_text = std::string(to_string(found.kind));
        state.set_port_owner(found);
        owner = found;
    }
    std::optional<tcp::acceptor> acc = co_await attempt_legacy_takeover(impl, owner, addr);
    if (!acc) {
        const std::string pid = owner ? some_or_none(owner->pid) : "None";
        const std::string name = owner ? debug_optional(owner->name) : "None";
        spdlog::error(
            "WebSocket 端口 {} "
            "已被占用（{}），本实例打印服务未启动，ws_status={}，端口属主定性：kind={} pid={} "
            "exe_name={}",
            port,
            station ? "另一个 Plenwarth 正在运行（可能是开机自启的那个，或旧版本没退干净）"
                    : "被其他程序占用",
            to_string(state.ws_status()), kind_text, pid, name);
    }
    co_return acc;
}

// The end line of a connection's task that ended on an exception or an error.
void log_connection_end(const tcp::endpoint& peer, std::exception_ptr e, error_code result) {
    std::string why;
    if (e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            why = ex.what();
        }
    } else if (result) {
        why = result.message();
    }
    if (!why.empty() && connection_end_lines().admit())
        spdlog::warn("WS 连接处理结束（{}）: {}", endpoint_text(peer), why);
}

// Starts the task of an accepted connection that was given a place.
void start_connection(Impl& impl, Socket socket, const Strand& strand,
                      std::shared_ptr<Lifeline> life) {
    error_code pec;
    tcp::endpoint peer = socket.remote_endpoint(pec);
    // Answers and events are small frames written as soon as they exist;
    // without this an event written right after an answer waits for the
    // page's delayed acknowledgement (tens of milliseconds).
    socket.set_option(tcp::no_delay(true), pec);
    asio::co_spawn(
        strand, handle_connection(std::move(socket), peer, impl.state, impl, std::move(life)),
        [peer](std::exception_ptr e, error_code result) { log_connection_end(peer, e, result); });
}

// Accepts connections until the listener fails or closes; each one that is
// given a place runs on a strand of its own.
Task<error_code> accept_loop(Impl& impl, tcp::acceptor& acc) {
    for (;;) {
        auto strand = asio::make_strand(impl.io);
        auto accepted = co_await acc.async_accept(strand, use_tuple);
        auto& [aec, socket] = accepted;
        if (aec) {
            if (impl.stopping) co_return aec;
            // The service is down from here on: the status must not read "running",
            // and the server reads finished before its listener closes.
            impl.state->set_ws_status(WsStatus::Failed);
            impl.mark_finished();
            co_return aec;
        }
        auto life = admit_connection(impl, strand);
        if (!life) {
            if (cap_lines().admit())
                spdlog::warn("WS 连接数已达上限 {}，拒绝新连接", impl.opts.max_connections);
            error_code ignored;
            socket.close(ignored);
            continue;
        }
        start_connection(impl, std::move(socket), strand, std::move(life));
    }
}

Task<error_code> serve(Impl& impl) {
    HubState& state = *impl.state;
    set_diag(state.config.read([](const HubConfig& c) { return c.hub.debug_logging; }));
    const auto addr = impl.opts.lan_mode ? asio::ip::address(asio::ip::address_v4::any())
                                         : asio::ip::address(asio::ip::address_v4::loopback());
    const std::uint16_t port = impl.opts.port ? *impl.opts.port : ws_port();
    auto ex = co_await asio::this_coro::executor;
    std::optional<tcp::acceptor> acc{tcp::acceptor(ex)};
    error_code ec = bind_listener(*acc, tcp::endpoint(addr, port));
    if (ec && ec != asio::error::address_in_use) {
        state.set_ws_status(WsStatus::Failed);
        spdlog::error("WebSocket 绑定失败: {}", debug_text(ec));
        co_return ec;
    }
    if (ec) {
        acc = co_await take_over_port(impl, addr, port);
        if (!acc) co_return ec;
    }
    state.set_ws_status(WsStatus::Running);
    const std::uint16_t bound_port = acc->local_endpoint().port();
    spdlog::info("WebSocket 服务已监听 {}:{}", addr.to_string(), bound_port);
    struct ListenerHook {
        Impl& impl;
        ~ListenerHook() { impl.acceptor = nullptr; }
    } listener_hook{impl};
    impl.acceptor = &*acc;
    impl.mark_bound(bound_port);
    co_return co_await accept_loop(impl, *acc);
}

void launch(Impl& impl) {
    asio::co_spawn(impl.serve_strand, serve(impl), [&impl](std::exception_ptr e, error_code ec) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                spdlog::error("WebSocket 服务退出: {}", ex.what());
            }
        } else if (ec && !impl.stopping) {
            spdlog::error("WebSocket 服务退出: {}", debug_text(ec));
        }
        impl.mark_finished();
        // Ends every connection task that still runs; stop() closes them
        // itself first.
        if (!impl.stopping) impl.io.stop();
    });
}

}  // namespace

}  // namespace ws_server

using ws_server::bind_listener;
using ws_server::error_code;
using ws_server::evict;
using ws_server::launch;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

WsServer::WsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<WsServer> WsServer::start(std::shared_ptr<HubState> state,
                                          WsServerOptions options) {
    auto impl = std::make_unique<Impl>(std::move(state), options);
    spdlog::info("WebSocket 服务线程启动");
    launch(*impl);
    for (std::size_t i = 0; i < std::max<std::size_t>(1, options.io_threads); ++i)
        impl->threads.emplace_back([io = &impl->io] { io->run(); });
    return std::unique_ptr<WsServer>(new WsServer(std::move(impl)));
}

WsServer::~WsServer() { stop(); }

std::optional<std::uint16_t> WsServer::wait_bound(std::chrono::milliseconds timeout) {
    return impl_->wait_bound(timeout);
}

bool WsServer::finished() const { return impl_->finished(); }

void WsServer::stop() {
    if (!impl_ || impl_->threads.empty()) return;
    Impl& impl = *impl_;
    impl.stopping = true;
    // First ask: no new connections, every connection closes its socket and
    // gives its place back. Then, after a bounded wait (a request in work on
    // the pool may hold one), force.
    asio::post(impl.serve_strand, [&impl] {
        error_code ignored;
        if (impl.acceptor) impl.acceptor->close(ignored);
    });
    {
        std::unique_lock lock(impl.mutex);
        for (auto& [seq, life] : impl.live) {
            life->evicting = true;
            evict(life);
        }
        impl.cv.wait_for(lock, std::chrono::seconds(2), [&] { return impl.live.empty(); });
    }
    impl_->io.stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // Requests in work finish before the connection frames go away with the io_context.
    impl_->blocking.join();
}

void wait_loopback_port_free(std::uint16_t port) {
    for (int i = 0; i < 10; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        asio::io_context io;
        tcp::acceptor acc(io);
        if (!bind_listener(acc, tcp::endpoint(asio::ip::address_v4::loopback(), port))) break;
    }
}

void spawn_ws_serve(std::shared_ptr<HubState> state, bool lan_mode) {
    WsServerOptions options;
    options.lan_mode = lan_mode;
    std::thread([state = std::move(state), options] {
        guard_thread([&] {
            auto impl = std::make_unique<WsServer::Impl>(state, options);
            spdlog::info("WebSocket 服务线程启动");
            launch(*impl);
            std::vector<std::thread> extra;
            for (std::size_t i = 1; i < options.io_threads; ++i)
                extra.emplace_back([io = &impl->io] { guard_thread([io] { io->run(); }); });
            impl->io.run();
            for (auto& t : extra) t.join();
            impl->blocking.join();
        });
    }).detach();
}

}  // namespace plenwarth
