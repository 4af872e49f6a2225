// The self-update's package path beside the plain tools, on one 64 MiB
// package served by the fake cloud over loopback HTTPS:
//   - StationPackage: download_package (streamed into the updates folder,
//     size, digest and signature proved from the file) and unpack_package
//     (every entry checked, each file created exclusively and flushed);
//   - PlainDownloadAndTar: HttpClient::download of the same object and
//     `tar -xzf` of it.
// The counter rss_growth_MiB is this process's peak resident memory during
// the runs above what it held before them (the peak is reset first), so a
// package held in memory would show. The fake cloud runs in a child process
// (it copies an object into each answer), which keeps its memory out of the
// figure.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "bench_util.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "support/core/temp_dir.hpp"
#include "support/release/release_kit.hpp"
#include "upgrade/release_install.hpp"
#include "upgrade/release_updater.hpp"

namespace {

namespace fs = std::filesystem;
using namespace plenwarth;

constexpr const char* kVersion = "0.2.33";
constexpr const char* kObject = "/p/plenwarth-0.2.33.tar.gz";
constexpr std::size_t kPayload = std::size_t{64} << 20;

struct Setup {
    test::TempDir dir;
    upgrade::ReleaseUpdate release;
    std::string pubkey;
};
Setup* g_setup = nullptr;

void clear(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

void StationPackage(benchmark::State& state) {
    const fs::path updates = g_setup->dir.path() / "updates";
    const fs::path dest = g_setup->dir.path() / "staged";
    const double before = bench::reset_peak();
    for (auto _ : state) {
        auto file = upgrade::download_package(g_setup->release, updates, g_setup->pubkey);
        if (!file) {
            state.SkipWithError(file.error().c_str());
            break;
        }
        if (auto unpacked = upgrade::unpack_package(*file, kVersion, dest); !unpacked) {
            state.SkipWithError(unpacked.error().c_str());
            break;
        }
        state.PauseTiming();
        clear(dest);
        clear(*file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->release.size));
    state.counters["rss_growth_MiB"] = bench::growth_mib(before);
}

void PlainDownloadAndTar(benchmark::State& state) {
    const fs::path file = g_setup->dir.path() / "plain.tar.gz";
    const fs::path dest = g_setup->dir.path() / "plain";
    HttpClient client;
    HttpRequest req;
    req.url = g_setup->release.url;
    req.timeout = std::chrono::minutes{2};
    const double before = bench::reset_peak();
    for (auto _ : state) {
        auto got = client.download(req, file, g_setup->release.size + 1);
        if (!got || got->status != 200) {
            state.SkipWithError("download failed");
            break;
        }
        fs::create_directory(dest);
        ProcessOptions tar;
        tar.argv = {"tar", "-xzf", file.string(), "-C", dest.string()};
        tar.timeout = std::chrono::minutes{2};
        auto ran = run_process(tar);
        if (!ran || !ran->success()) {
            state.SkipWithError("tar failed");
            break;
        }
        state.PauseTiming();
        clear(dest);
        clear(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_setup->release.size));
    state.counters["rss_growth_MiB"] = bench::growth_mib(before);
}

BENCHMARK(StationPackage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(PlainDownloadAndTar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Incompressible bytes, so the package is as large as its contents.
std::string noise(std::size_t n) {
    std::mt19937_64 gen(42);
    std::string out(n, '\0');
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    return out;
}

// The fake cloud serving `package_file` at kObject, in a child process that
// ends when `hold` reaches end of file. Writes the port to `port_fd`.
[[noreturn]] void serve(const fs::path& package_file, int port_fd, int hold) {
    {
        test::FakeCloud cloud;
        std::ifstream in(package_file, std::ios::binary);
        cloud.put_object(kObject, std::string(std::istreambuf_iterator<char>(in), {}),
                         "application/gzip");
        const unsigned short port = cloud.port();
        if (::write(port_fd, &port, sizeof port) != sizeof port) std::_Exit(1);
        char c;
        while (::read(hold, &c, 1) > 0) {
        }
    }
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread: the package, written to a file, and the fake cloud
    // serving it from a child process.
    Setup setup;
    g_setup = &setup;
    const fs::path package_file = setup.dir.path() / "package.tar.gz";
    {
        test::ReleaseKey key;
        const std::string package = test::release_package(
            {.version = kVersion,
             .extra = {{std::string("plenwarth-") + kVersion + "/share/plenwarth/payload.bin",
                        noise(kPayload)}}});
        setup.release = key.release(kVersion, upgrade::platform_key(), package, "");
        setup.pubkey = key.public_b64();
        std::ofstream(package_file, std::ios::binary) << package;
    }
    const std::string ca = test::FakeCloud::ca_file().string();
    int port_pipe[2], hold_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(hold_pipe) != 0) return 1;
    const pid_t child = ::fork();
    if (child < 0) return 1;
    if (child == 0) {
        ::close(port_pipe[0]);
        ::close(hold_pipe[1]);
        serve(package_file, port_pipe[1], hold_pipe[0]);
    }
    ::close(port_pipe[1]);
    ::close(hold_pipe[0]);
    unsigned short port = 0;
    if (::read(port_pipe[0], &port, sizeof port) != sizeof port) {
        std::fprintf(stderr, "the fake cloud did not start\n");
        return 1;
    }
    setup.release.url = "https://127.0.0.1:" + std::to_string(port) + kObject;
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    std::fprintf(stderr, "package: %llu bytes\n",
                 static_cast<unsigned long long>(setup.release.size));

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    ::close(hold_pipe[1]);
    ::waitpid(child, nullptr, 0);
    return 0;
}
