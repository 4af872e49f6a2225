// The LAN retrieval endpoint's throughput: a 256 MiB copy served on 127.0.0.1
// to 1 and to 8 concurrent clients that discard it, beside, in the same run,
// (a) a plain copy of the file (256 KiB reads written to /dev/null) and (b) the
// same bytes over a bare loopback TCP connection (256 KiB writes from memory).
// Counters: bytes per second of each (served: all clients together), the
// served figures over (a) and over (b), and the growth of this process's
// resident memory (the endpoint runs in it) during the 8-client run.
// Aims: served >= 0.3 x plain copy and >= 0.8 x bare loopback at both client
// counts; memory growth <= 16 MiB.
//
// All traffic is on 127.0.0.1; every read loop ends at the end of its stream
// (a 60 s receive limit bounds each wait).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "support/core/temp_dir.hpp"
#include "support/proc_rss.hpp"

namespace {

using namespace plenwarth;
using namespace plenwarth::pv_standalone;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

constexpr std::uint64_t kCopyBytes = 256u << 20;
constexpr std::size_t kBlock = 256u << 10;
constexpr const char* kToken = "bench-token";

double since(std::chrono::steady_clock::time_point start) {
    return Seconds(std::chrono::steady_clock::now() - start).count();
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads to the end of the stream into `buf`, discarding; the bytes read.
std::uint64_t drain(int fd, std::vector<char>& buf) {
    std::uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) return total;
        total += static_cast<std::uint64_t>(n);
    }
}

struct Fixture {
    test::TempDir dir;
    fs::path file;
    Fixture() {
        fs::create_directories(copies_dir(dir.path()));
        file = copies_dir(dir.path()) / "job.mp4";
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(7);
        std::vector<char> block(kBlock);
        for (std::uint64_t done = 0; done < kCopyBytes; done += kBlock) {
            for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                const auto v = rng();
                std::memcpy(block.data() + j, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        out.close();
        const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
            std::chrono::system_clock::now());
        (void)save_copies(dir.path(), {RetrievalCopy{.job_id = "job",
                                                     .segment_local_id = "seg",
                                                     .file_name = "job.mp4",
                                                     .sha256 = std::string(64, '0'),
                                                     .request_token_hash = sha256_hex(kToken),
                                                     .expires_at = now + 24h,
                                                     .created_at = now}});
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// (a) 256 KiB reads of the file written to /dev/null; seconds.
double plain_copy(const fs::path& file) {
    std::vector<char> buf(kBlock);
    const auto start = std::chrono::steady_clock::now();
    const int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) break;
        (void)!::write(out, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(in);
    ::close(out);
    return since(start);
}

// (b) kCopyBytes from memory over one bare loopback connection; seconds.
double bare_loopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    const std::uint16_t port = ntohs(sa.sin_port);
    std::vector<char> in(kBlock);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        std::vector<char> block(kBlock, 'x');
        for (std::uint64_t done = 0; done < kCopyBytes;) {
            const ssize_t n = ::send(fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<std::uint64_t>(n);
        }
        ::close(fd);
    });
    const int fd = connect_loopback(port);
    drain(fd, in);
    const double s = since(start);
    sender.join();
    ::close(fd);
    ::close(listener);
    return s;
}

// `clients` concurrent fetches of the copy; seconds until all have it, or a
// negative figure when one came back short.
double served(std::uint16_t port, int clients, std::vector<std::vector<char>>& bufs) {
    const std::string request =
        std::string("GET /retrieval/job HTTP/1.1\r\nAuthorization: Bearer ") + kToken + "\r\n\r\n";
    std::atomic<bool> short_read{false};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            const int fd = connect_loopback(port);
            if (fd < 0 || ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
                short_read = true;
                return;
            }
            if (drain(fd, bufs[static_cast<std::size_t>(i)]) < kCopyBytes) short_read = true;
            ::close(fd);
        });
    }
    for (auto& t : threads) t.join();
    return short_read ? -1.0 : since(start);
}

void BM_LanRetrieval(benchmark::State& state) {
    auto& f = fixture();
    LanRetrievalOptions opts;
    opts.data_dir = f.dir.path();
    opts.bind_address = "127.0.0.1";
    opts.port = 0;
    // Every client comes from 127.0.0.1, and a batch may start while the
    // last one's connections are still closing.
    opts.max_per_source = 32;
    auto server = serve_lan_retrieval(opts);
    const auto port = server->wait_bound();
    if (!port) {
        state.SkipWithError("the endpoint did not bind");
        return;
    }
    std::vector<std::vector<char>> bufs(8, std::vector<char>(kBlock));
    double plain = 0, bare = 0, one = 0, eight = 0;
    long growth_kib = 0;
    for (auto _ : state) {
        plain += plain_copy(f.file);
        bare += bare_loopback();
        const double s1 = served(*port, 1, bufs);
        // The 8-client run with the resident memory sampled beside it.
        const long before = bench::vm_rss_kib(::getpid());
        std::atomic<bool> done{false};
        std::atomic<long> peak{before};
        std::thread sampler([&] {
            // Ends with the run; at most one sample per millisecond for 10 min.
            for (int i = 0; i < 600'000 && !done; ++i) {
                peak = std::max(peak.load(), bench::vm_rss_kib(::getpid()));
                std::this_thread::sleep_for(1ms);
            }
        });
        const double s8 = served(*port, 8, bufs);
        done = true;
        sampler.join();
        if (s1 < 0 || s8 < 0) {
            state.SkipWithError("a client got less than the whole copy");
            return;
        }
        one += s1;
        eight += s8;
        growth_kib = std::max(growth_kib, peak.load() - before);
        state.SetIterationTime(s1 + s8);
    }
    const double n = static_cast<double>(state.iterations());
    const double bytes = static_cast<double>(kCopyBytes);
    const double plain_bps = bytes / (plain / n), bare_bps = bytes / (bare / n);
    const double one_bps = bytes / (one / n), eight_bps = 8 * bytes / (eight / n);
    state.counters["plain_copy_GBps"] = plain_bps / 1e9;
    state.counters["bare_loopback_GBps"] = bare_bps / 1e9;
    state.counters["served_1_GBps"] = one_bps / 1e9;
    state.counters["served_8_GBps"] = eight_bps / 1e9;
    state.counters["served_1_vs_plain"] = one_bps / plain_bps;
    state.counters["served_8_vs_plain"] = eight_bps / plain_bps;
    state.counters["served_1_vs_bare"] = one_bps / bare_bps;
    state.counters["served_8_vs_bare"] = eight_bps / bare_bps;
    state.counters["rss_growth_MiB_8"] = static_cast<double>(growth_kib) / 1024.0;
}
BENCHMARK(BM_LanRetrieval)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
