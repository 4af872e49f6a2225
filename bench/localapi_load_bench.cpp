// Load on the local API server: 1, 16 and 64 connections, each sending
// requests one after another ("hub.info", and "hub.bindings_list" with the
// legacy token: an authorized action that touches no device), beside a bare
// Beast echo server in the same process (same client code, both on the
// station's 2 io threads). Each iteration runs one phase against each, the
// order alternating, so a load from elsewhere on the machine falls on both;
// the counters are the station's figures as ratios to the echo's: requests
// per second, p50 and p99 round trip, and for both servers the CPU time and
// the context switches per request (the process's, less the client threads'
// and the benchmark thread's own, so what the server's threads spent). The
// station logs through the real station logger into a scratch folder.
// Under attack: a paired page's p99 round trip alone and, in the same run,
// while 8 clients without a token keep sending 16 MiB messages (each cut off
// by the station at its 64 KiB limit for such clients, then sent again on a
// new connection). Run twice: with every CPU shared, and with the attackers
// on one half of the CPUs and the station and the page on the other.
// Further: a connect storm (connections opened, asked "hub.info" and closed,
// per second), the resident memory each idle connection costs in-process, and
// the resident memory of the station program itself (a child process with a
// scratch HOME), idle and holding 256 idle connections.
//
// All traffic is on 127.0.0.1; every loop is bounded by the benchmark's
// iteration count and the socket time-outs.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "localapi/ws.hpp"
#include "logging/logging.hpp"
#include "support/core/test_station.hpp"
#include "support/proc_rss.hpp"

extern char** environ;

namespace {

using namespace plenwarth;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Requests per connection and iteration: at least 200, and at least 6400 over
// all connections, so that few connections still give a meaningful p99.
constexpr int kRequestsPerConnection = 200;
constexpr int kRequestsPerIteration = 6400;
const std::string kToken = "bench-token";
const std::string kInfoRequest = R"({"id":"b","action":"hub.info"})";
const std::string kListRequest =
    R"({"id":"b","action":"hub.bindings_list","token":")" + kToken + R"("})";
const std::string& request_of(std::int64_t kind) { return kind == 0 ? kInfoRequest : kListRequest; }

// The station logger, installed once, writing into a scratch folder (removed
// at exit), with no console copy.
void install_station_logger() {
    static const bool installed = [] {
        static const std::filesystem::path dir =
            std::filesystem::temp_directory_path() /
            ("plenwarth-bench-log-" + std::to_string(::getpid()));
        LogSetup setup;
        setup.dir = dir;
        setup.console_fd = -1;
        setup.level_filter = "info";
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
        return static_cast<bool>(install_logging(setup));
    }();
    (void)installed;
}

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
        for (std::size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] {
                ::pthread_setname_np(::pthread_self(), "echo-io");
                io_.run();
            });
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

// The station in a private HOME, serving on a free port; its page token is kToken.
struct Station {
    std::unique_ptr<test::TestStation> station;
    std::uint16_t port = 0;
    Station() {
        install_station_logger();
        test::TestStationOptions o;
        o.page_token = kToken;
        if (auto started = test::TestStation::start(std::move(o))) {
            station = std::move(*started);
            port = station->port();
        }
    }
};

// CPU time (user and system, microseconds) and context switches (voluntary
// and forced) of RUSAGE_SELF or RUSAGE_THREAD.
struct Usage {
    double cpu_us = 0;
    double switches = 0;
    static Usage of(int who) {
        rusage r{};
        ::getrusage(who, &r);
        auto us = [](const timeval& t) { return t.tv_sec * 1e6 + static_cast<double>(t.tv_usec); };
        return {us(r.ru_utime) + us(r.ru_stime), static_cast<double>(r.ru_nvcsw + r.ru_nivcsw)};
    }
    Usage operator-(const Usage& o) const { return {cpu_us - o.cpu_us, switches - o.switches}; }
    Usage& operator+=(const Usage& o) {
        cpu_us += o.cpu_us;
        switches += o.switches;
        return *this;
    }
};

// One phase against one server: its round trips, their time, and what the
// server's threads spent.
struct Phase {
    std::vector<double> latencies;  // microseconds, sorted
    double seconds = 0;
    Usage server;
    bool failed = false;

    double req_per_s() const { return seconds > 0 ? latencies.size() / seconds : 0; }
    double percentile(double p) const {
        return latencies.empty() ? 0
                                 : latencies[static_cast<std::size_t>(p * (latencies.size() - 1))];
    }
    double per_request(double total) const {
        return latencies.empty() ? 0 : total / static_cast<double>(latencies.size());
    }
};

// Every client sends `per_conn` requests one after another, each on a thread
// of its own. The server's usage is the process's less that of the client
// threads and of the calling thread (which starts and joins them).
Phase run_phase(std::vector<std::unique_ptr<Client>>& clients, const std::string& request,
                int per_conn) {
    const std::size_t conns = clients.size();
    std::vector<std::vector<double>> per(conns);
    std::vector<Usage> client_usage(conns);
    std::atomic<int> failures{0};
    const Usage self0 = Usage::of(RUSAGE_SELF);
    const Usage caller0 = Usage::of(RUSAGE_THREAD);
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < conns; ++i)
        threads.emplace_back([&, i] {
            // Named apart from the servers' threads, for a profile (perf report --comms).
            ::pthread_setname_np(::pthread_self(), "bench-client");
            const Usage start = Usage::of(RUSAGE_THREAD);
            per[i].reserve(per_conn);
            for (int k = 0; k < per_conn; ++k) {
                const auto a = std::chrono::steady_clock::now();
                if (!clients[i]->round_trip(request)) {
                    ++failures;
                    break;
                }
                per[i].push_back(
                    std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a)
                        .count());
            }
            client_usage[i] = Usage::of(RUSAGE_THREAD) - start;
        });
    for (auto& t : threads) t.join();
    Phase out;
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    out.server = (Usage::of(RUSAGE_SELF) - self0) - (Usage::of(RUSAGE_THREAD) - caller0);
    for (const auto& u : client_usage) out.server = out.server - u;
    for (auto& v : per) out.latencies.insert(out.latencies.end(), v.begin(), v.end());
    std::sort(out.latencies.begin(), out.latencies.end());
    out.failed = failures > 0;
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Arguments: connections, request (0 "hub.info", 1 "hub.bindings_list").
// Each iteration is a round of one phase against the echo and one against
// the station, the order alternating. The ratios are the station's figure
// over the echo's in the same round, the median over the rounds (a burst of
// load from elsewhere falls on one round, and on both servers in it); the
// other counters are over all rounds.
void BM_StationBesideEcho(benchmark::State& st) {
    const int conns = static_cast<int>(st.range(0));
    const std::string& request = request_of(st.range(1));
    const int per_conn = std::max(kRequestsPerConnection, kRequestsPerIteration / conns);
    Station station;
    EchoServer echo(WsServerOptions{}.io_threads);
    std::vector<std::unique_ptr<Client>> station_clients, echo_clients;
    for (int i = 0; i < conns; ++i) {
        station_clients.push_back(std::make_unique<Client>(station.port));
        echo_clients.push_back(std::make_unique<Client>(echo.port()));
    }
    // Warm both (buffers, caches, the station's first requests), uncounted.
    run_phase(station_clients, request, 20);
    run_phase(echo_clients, request, 20);
    std::vector<double> rps, p50, p99, cpu, station_p99, echo_p99;
    double requests = 0, station_seconds = 0, echo_seconds = 0;
    Usage station_usage, echo_usage;
    int round = 0;
    for (auto _ : st) {
        Phase on_station, on_echo;
        if (round++ % 2 == 0) {
            on_echo = run_phase(echo_clients, request, per_conn);
            on_station = run_phase(station_clients, request, per_conn);
        } else {
            on_station = run_phase(station_clients, request, per_conn);
            on_echo = run_phase(echo_clients, request, per_conn);
        }
        if (on_station.failed || on_echo.failed) {
            st.SkipWithError("a request failed");
            break;
        }
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
        rps.push_back(ratio(on_station.req_per_s(), on_echo.req_per_s()));
        p50.push_back(ratio(on_station.percentile(0.50), on_echo.percentile(0.50)));
        p99.push_back(ratio(on_station.percentile(0.99), on_echo.percentile(0.99)));
        cpu.push_back(ratio(on_station.per_request(on_station.server.cpu_us),
                            on_echo.per_request(on_echo.server.cpu_us)));
        station_p99.push_back(on_station.percentile(0.99));
        echo_p99.push_back(on_echo.percentile(0.99));
        requests += static_cast<double>(on_station.latencies.size());
        station_seconds += on_station.seconds;
        echo_seconds += on_echo.seconds;
        station_usage += on_station.server;
        echo_usage += on_echo.server;
    }
    if (requests == 0) return;
    st.counters["rps_ratio"] = median(rps);
    st.counters["p50_ratio"] = median(p50);
    st.counters["p99_ratio"] = median(p99);
    st.counters["cpu_ratio"] = median(cpu);
    st.counters["station_req_per_s"] = requests / station_seconds;
    st.counters["echo_req_per_s"] = requests / echo_seconds;
    st.counters["station_p99_us"] = median(station_p99);
    st.counters["echo_p99_us"] = median(echo_p99);
    st.counters["station_cpu_us_per_req"] = station_usage.cpu_us / requests;
    st.counters["echo_cpu_us_per_req"] = echo_usage.cpu_us / requests;
    st.counters["station_cs_per_req"] = station_usage.switches / requests;
    st.counters["echo_cs_per_req"] = echo_usage.switches / requests;
}

// Connections opened, asked "hub.info" and closed, by `threads` clients at once.
void BM_ConnectStorm(benchmark::State& st) {
    Station station;
    const int threads = static_cast<int>(st.range(0));
    constexpr int kPerThread = 20;
    std::int64_t done = 0;
    double seconds = 0;
    for (auto _ : st) {
        std::atomic<int> ok{0};
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int i = 0; i < threads; ++i)
            pool.emplace_back([&] {
                for (int k = 0; k < kPerThread; ++k) {
                    try {
                        Client c(station.port);
                        if (c.round_trip(kInfoRequest)) ++ok;
                        beast::error_code ec;
                        c.ws.close(websocket::close_code::normal, ec);
                    } catch (const std::exception&) {
                    }
                }
            });
        for (auto& t : pool) t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        done += ok;
        if (ok != threads * kPerThread) st.SkipWithError("a connection failed");
    }
    st.counters["conn_per_s"] = seconds > 0 ? static_cast<double>(done) / seconds : 0;
}

// p50/p99 of `n` round trips of `request` on one connection, in microseconds.
std::pair<double, double> page_percentiles(std::uint16_t port, const std::string& request, int n) {
    Client page(port);
    std::vector<double> lat;
    lat.reserve(n);
    for (int k = 0; k < n; ++k) {
        const auto a = std::chrono::steady_clock::now();
        if (!page.round_trip(request)) break;
        lat.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - a)
                .count());
    }
    if (lat.empty()) return {0, 0};
    std::sort(lat.begin(), lat.end());
    return {lat[lat.size() / 2], lat[static_cast<std::size_t>(0.99 * (lat.size() - 1))]};
}

// The CPUs this process may run on, split in two halves (both empty when
// there are fewer than two).
std::pair<cpu_set_t, cpu_set_t> cpu_halves() {
    cpu_set_t all, low, high;
    CPU_ZERO(&low);
    CPU_ZERO(&high);
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 2) return {low, high};
    const int half = CPU_COUNT(&all) / 2;
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &all)) continue;
        CPU_SET(cpu, seen++ < half ? &low : &high);
    }
    return {low, high};
}

// Restricts the calling thread (and the threads it starts) to `set`, and
// gives the previous set back when it goes.
class PinnedThread {
public:
    explicit PinnedThread(const cpu_set_t& set) {
        ok_ = ::pthread_getaffinity_np(::pthread_self(), sizeof saved_, &saved_) == 0 &&
              CPU_COUNT(&set) > 0 &&
              ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set) == 0;
    }
    ~PinnedThread() {
        if (ok_) ::pthread_setaffinity_np(::pthread_self(), sizeof saved_, &saved_);
    }
    PinnedThread(const PinnedThread&) = delete;
    PinnedThread& operator=(const PinnedThread&) = delete;

private:
    cpu_set_t saved_{};
    bool ok_ = false;
};

// Argument 0: station, page and attackers share every CPU, so the figure
// includes the attackers' own cost (they run in this process: masking and
// sending 16 MiB, reconnecting). Argument 1: the attackers run on one half
// of the CPUs and the station and the page on the other, as attackers on
// other machines or in other cgroups would; this shows what the station
// itself lets them take from a paired page.
void BM_PairedPageUnderLargeMessages(benchmark::State& st) {
    const bool split = st.range(0) == 1;
    const auto [station_cpus, attacker_cpus] = cpu_halves();
    std::optional<PinnedThread> pinned;
    if (split) pinned.emplace(station_cpus);
    Station station;
    constexpr int kRoundTrips = 4000;
    constexpr int kAttackers = 8;
    const std::string big(16u << 20, 'x');
    for (auto _ : st) {
        const auto alone = page_percentiles(station.port, kListRequest, kRoundTrips);
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> attempts{0};
        std::vector<std::thread> attackers;
        for (int i = 0; i < kAttackers; ++i)
            attackers.emplace_back([&, split, attacker_cpus] {
                if (split)
                    ::pthread_setaffinity_np(::pthread_self(), sizeof attacker_cpus,
                                             &attacker_cpus);
                // Bounded: the flag, or 2000 attempts per client.
                for (int k = 0; k < 2000 && !stop; ++k) {
                    try {
                        Client c(station.port);
                        timeval tv{2, 0};
                        ::setsockopt(c.ws.next_layer().native_handle(), SOL_SOCKET, SO_SNDTIMEO,
                                     &tv, sizeof tv);
                        beast::error_code ec;
                        c.ws.write(asio::buffer(big), ec);
                        ++attempts;
                    } catch (const std::exception&) {
                    }
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the attack is under way
        const auto loaded = page_percentiles(station.port, kListRequest, kRoundTrips);
        stop = true;
        for (auto& t : attackers) t.join();
        st.counters["p50_alone_us"] = alone.first;
        st.counters["p99_alone_us"] = alone.second;
        st.counters["p50_attacked_us"] = loaded.first;
        st.counters["p99_attacked_us"] = loaded.second;
        st.counters["p99_ratio"] = alone.second > 0 ? loaded.second / alone.second : 0;
        st.counters["large_messages_sent"] = static_cast<double>(attempts.load());
    }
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
            clients.back()->round_trip(kListRequest);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        st.counters["rss_kib_per_idle_conn"] = static_cast<double>(resident_kib() - before) / conns;
    }
}

std::uint16_t free_loopback_port() {
    asio::io_context io;
    tcp::acceptor acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acc.local_endpoint().port();
}

// The station program in a child process (scratch HOME, its own port): resident
// memory once it serves, after a settling pause, and again holding 256 idle
// paired connections that each asked "hub.bindings_list" once.
void BM_StationProcessMemory(benchmark::State& st) {
    const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                       ("plenwarth-bench-home-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
    const std::uint16_t port = free_loopback_port();
    {
        // The bench's legacy token, so that the 256 pages pass a token check
        // (connections without one are capped far lower). The cloud points at
        // a closed loopback port, so the station's enrolment and claims never
        // look up or reach the maker's default address.
        const auto data = home / "Library/Application Support/TrevolanHub";
        std::filesystem::create_directories(data);
        const std::string nowhere = "http://127.0.0.1:" + std::to_string(free_loopback_port());
        std::ofstream cfg(data / "config.toml");
        cfg << "[hub]\nhub_id = \"bench\"\ntoken_salt = \"salt\"\npairing_code = \"234567\"\n"
            << "token_hash = \"" << hash_token("salt", kToken) << "\"\n"
            << "\n[cloud]\nsupabase_url = \"" << nowhere << "\"\napi_base = \"" << nowhere
            << "\"\n";
    }
    std::vector<std::string> env_text = {
        "HOME=" + home.string(), "PLENWARTH_WS_PORT=" + std::to_string(port), "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = PLENWARTH_APP_BINARY;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, bin.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
        st.SkipWithError("could not start the station program");
        return;
    }
    // Serving: a connection goes through (bounded: 10 s).
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        try {
            Client probe(port);
            up = probe.round_trip(kInfoRequest);
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    for (auto _ : st) {
        if (!up) {
            st.SkipWithError("the station program did not serve");
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long idle = plenwarth::bench::vm_rss_kib(pid);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < 256; ++i) {
            clients.push_back(std::make_unique<Client>(port));
            clients.back()->round_trip(kListRequest);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const long busy = plenwarth::bench::vm_rss_kib(pid);
        st.counters["idle_rss_kib"] = static_cast<double>(idle);
        st.counters["rss_256_conns_kib"] = static_cast<double>(busy);
        st.counters["kib_per_conn"] = static_cast<double>(busy - idle) / 256.0;
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
}

}  // namespace

BENCHMARK(BM_StationBesideEcho)
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->ArgNames({"conns", "list"})
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedPageUnderLargeMessages)
    ->ArgName("split_cpus")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectStorm)->Arg(16)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleConnectionMemory)
    ->Arg(64)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StationProcessMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
