// Load on the local API server: 1, 16 and 64 paired connections, each sending
// requests one after another, against a bare Beast echo server in the same
// run (same client code, same thread counts), so the figures show what the
// station adds over WebSocket framing. Counters: requests per second and the
// p50/p99 round trip in microseconds. A second benchmark opens idle paired
// connections and reports the resident memory each one costs.
//
// All traffic is on 127.0.0.1; every loop is bounded by the benchmark's
// iteration count and the socket time-outs.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "config/pairing.hpp"
#include "localapi/hub_state.hpp"
#include "localapi/ws.hpp"

namespace {

using namespace plenwarth;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr int kRequestsPerConnection = 200;
const std::string kToken = "bench-token";

struct Client {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    explicit Client(std::uint16_t port) {
        ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        timeval tv{5, 0};
        ::setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ws.handshake("127.0.0.1", "/");
        ws.text(true);
    }
    bool round_trip(const std::string& text) {
        beast::error_code ec;
        ws.write(asio::buffer(text), ec);
        if (ec) return false;
        beast::flat_buffer buf;
        ws.read(buf, ec);
        return !ec;
    }
};

// A bare Beast echo server: one coroutine per connection, echoing text frames.
class EchoServer {
  public:
    explicit EchoServer(std::size_t threads)
        : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~EchoServer() {
        io_.stop();
        for (auto& t : threads_) t.join();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

  private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accepted = co_await acceptor_.async_accept(asio::make_strand(io_),
                                                            asio::as_tuple(asio::use_awaitable));
            auto& [ec, sock] = accepted;
            if (ec) co_return;
            asio::co_spawn(sock.get_executor(), session(std::move(sock)), asio::detached);
        }
    }
    static asio::awaitable<void> session(tcp::socket sock) {
        websocket::stream<tcp::socket> ws(std::move(sock));
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        for (;;) {
            beast::flat_buffer buf;
            auto [rec, n] = co_await ws.async_read(buf, asio::as_tuple(asio::use_awaitable));
            if (rec) co_return;
            ws.text(ws.got_text());
            auto [wec, m] =
                co_await ws.async_write(buf.data(), asio::as_tuple(asio::use_awaitable));
            if (wec) co_return;
        }
    }
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

struct Station {
    std::filesystem::path dir;
    std::shared_ptr<HubState> state;
    std::unique_ptr<WsServer> server;
    std::uint16_t port = 0;
    Station() {
        dir = std::filesystem::temp_directory_path() /
              ("plenwarth-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        HubConfig cfg;
        cfg.hub.token_salt = "salt";
        cfg.hub.token_hash = hash_token("salt", kToken);
        state = HubState::with_base_dir(std::move(cfg), dir);
        WsServerOptions opts;
        opts.port = 0;
        server = WsServer::start(state, opts);
        port = server->wait_bound().value_or(0);
    }
    ~Station() {
        server.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void run_load(benchmark::State& st, std::uint16_t port, const std::string& request) {
    const int conns = static_cast<int>(st.range(0));
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < conns; ++i) clients.push_back(std::make_unique<Client>(port));
    std::vector<double> latencies;
    double seconds = 0;
    std::int64_t done = 0;
    for (auto _ : st) {
        std::vector<std::vector<double>> per(conns);
        std::atomic<int> failures{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> threads;
        for (int i = 0; i < conns; ++i)
            threads.emplace_back([&, i] {
                per[i].reserve(kRequestsPerConnection);
                for (int k = 0; k < kRequestsPerConnection; ++k) {
                    const auto a = std::chrono::steady_clock::now();
                    if (!clients[i]->round_trip(request)) {
                        ++failures;
                        return;
                    }
                    per[i].push_back(std::chrono::duration<double, std::micro>(
                                         std::chrono::steady_clock::now() - a)
                                         .count());
                }
            });
        for (auto& t : threads) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        for (auto& v : per) {
            done += static_cast<std::int64_t>(v.size());
            latencies.insert(latencies.end(), v.begin(), v.end());
        }
        if (failures) st.SkipWithError("a request failed");
    }
    std::sort(latencies.begin(), latencies.end());
    auto pct = [&](double p) {
        return latencies.empty() ? 0.0
                                 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
    };
    st.counters["req_per_s"] = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    st.counters["p50_us"] = pct(0.50);
    st.counters["p99_us"] = pct(0.99);
}

void BM_StationRequests(benchmark::State& st) {
    Station station;
    run_load(st, station.port,
             R"({"id":"b","action":"hub.bindings_list","token":")" + kToken + R"("})");
}

void BM_BareEchoServer(benchmark::State& st) {
    EchoServer echo(WsServerOptions{}.io_threads);
    run_load(st, echo.port(),
             R"({"id":"b","action":"hub.bindings_list","token":")" + kToken + R"("})");
}

long resident_kib() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_IdleConnectionMemory(benchmark::State& st) {
    Station station;
    const int conns = static_cast<int>(st.range(0));
    for (auto _ : st) {
        const long before = resident_kib();
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < conns; ++i) {
            clients.push_back(std::make_unique<Client>(station.port));
            clients.back()->round_trip(R"({"id":"b","action":"hub.bindings_list","token":")" +
                                       kToken + R"("})");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        st.counters["rss_kib_per_idle_conn"] = static_cast<double>(resident_kib() - before) / conns;
    }
}

}  // namespace

BENCHMARK(BM_StationRequests)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareEchoServer)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionMemory)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
