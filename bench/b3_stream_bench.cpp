// A remote stream session's throughput: 512 MiB of segment files streamed by
// the station's stream session through the fake relay (ws on loopback) to a
// viewer, beside a bare sender pushing the same number of bytes from memory
// in 256 KiB frames through the same relay, in the same run. Counters:
// bytes per second at the viewer for each, and their ratio (aim: >= 0.7).
//
// All traffic is on 127.0.0.1; every wait has a time limit.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/time.hpp"
#include "cloud/machine_api.hpp"
#include "config/cloud_section.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_relay.hpp"
#include "packvideo/cloud/b3_relay.hpp"
#include "packvideo/cloud/b3_runtime.hpp"
#include "packvideo/cloud/b3_stream.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/temp_dir.hpp"

namespace {

using namespace plenwarth;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kSegments = 8;
constexpr std::size_t kSegmentBytes = 64u << 20;  // 8 x 64 MiB = 512 MiB
constexpr std::uint64_t kTotal = kSegments * kSegmentBytes;

std::string segment_name(UtcTime start) {
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(start));
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "seg-%Y%m%dT%H%M%S.mp4", &tm);
    return buf;
}

// Segment files of noise, 60 s apart, the last one ending a minute ago.
void write_segments(const fs::path& dir, UtcTime now) {
    fs::create_directories(dir);
    std::mt19937_64 rng(42);
    std::string block(1u << 20, '\0');
    for (std::size_t i = 0; i < kSegments; ++i) {
        const UtcTime start = now - std::chrono::minutes{2 + kSegments - i};
        std::ofstream out(dir / segment_name(start), std::ios::binary);
        for (std::size_t mb = 0; mb < kSegmentBytes / block.size(); ++mb) {
            for (std::size_t j = 0; j + 8 <= block.size(); j += 8) {
                const auto v = rng();
                std::memcpy(block.data() + j, &v, 8);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The station's stream session: seconds from the viewer's join to the last byte.
double station_run(test::FakeRelay& relay, const cloud::MachineApi& api, const fs::path& root,
                   UtcTime now, int round) {
    const std::string id = "bench-" + std::to_string(round);
    relay.add_session({"hub-" + id, "view-" + id});
    test::RelayViewer viewer(relay.url(), "view-" + id, /*keep=*/false);
    auto handle = DeziZidadoHandle::create();
    ClaimedSession s;
    s.session_id = id;
    s.window_opened_at = format_rfc3339(now - std::chrono::minutes{2 + kSegments});
    s.window_closed_at = format_rfc3339(now - std::chrono::minutes{2});
    s.relay = RelayInfo{relay.url(), "hub-" + id, ""};
    handle->b3_try_mark(id);
    const auto t0 = std::chrono::steady_clock::now();
    b3_spawn(b3_stream_task(B3StreamJob{api, handle, root, 60, s, {}}));
    if (!viewer.wait_binary_bytes(kTotal, 600s)) return -1;
    const double secs = seconds_since(t0);
    viewer.send_text(R"({"type":"end_ack"})");
    b3_wait_idle(60s);
    return secs;
}

// The bare sender: the same bytes from memory, 256 KiB per frame.
double bare_run(test::FakeRelay& relay, int round) {
    const std::string id = "bare-" + std::to_string(round);
    relay.add_session({"hub-" + id, "view-" + id});
    test::RelayViewer viewer(relay.url(), "view-" + id, /*keep=*/false);
    const std::string chunk(kRelayChunkBytes, 'b');
    const auto t0 = std::chrono::steady_clock::now();
    b3_spawn([](std::string url, std::string token,
                const std::string* data) -> boost::asio::awaitable<void> {
        auto conn = co_await RelayConn::connect(url, token, system_clock());
        if (!conn) co_return;
        auto& c = **conn;
        for (int i = 0; i < 16; ++i) {  // up to the relay's join
            auto f = co_await c.next();
            if (f.kind != RelayFrame::Kind::Text) co_return;
            if (parse_relay_ctl(f.text).kind == RelayCtl::Kind::PeerJoined) break;
        }
        for (std::uint64_t sent = 0; sent < kTotal; sent += data->size())
            if (!co_await c.send_binary(data->data(), data->size())) co_return;
        co_await c.close();
    }(relay.url(), "hub-" + id, &chunk));
    if (!viewer.wait_binary_bytes(kTotal, 600s)) return -1;
    const double secs = seconds_since(t0);
    b3_wait_idle(60s);
    return secs;
}

void BM_StreamBesideBareSender(benchmark::State& state) {
    test::TempDir home;
    const UtcTime now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    const fs::path root = home.path() / "segs";
    write_segments(root, now);
    test::FakeCloud cloud(test::FakeCloud::Options{.tls = false});
    cloud.set_credentials({.key = "key", .hub_row_id = "hub-1"});
    CloudSection section;
    section.supabase_anon_key = "key";
    section.hub_row_id = "hub-1";
    section.api_base = cloud.base_url();
    const auto api = cloud::MachineApi::from_cloud(section, std::nullopt);
    if (!api) {
        state.SkipWithError("no machine API client for the fake");
        return;
    }
    test::FakeRelay relay(test::FakeRelay::Options{.tls = false});
    double station = 0, bare = 0;
    int round = 0;
    for (auto _ : state) {
        const double s = station_run(relay, *api, root, now, round);
        const double b = bare_run(relay, round);
        ++round;
        if (s <= 0 || b <= 0) {
            state.SkipWithError("a run did not finish");
            return;
        }
        station += s;
        bare += b;
        state.SetIterationTime(s);
    }
    const double n = static_cast<double>(round);
    state.counters["station_MBps"] = static_cast<double>(kTotal) / (station / n) / 1e6;
    state.counters["bare_MBps"] = static_cast<double>(kTotal) / (bare / n) / 1e6;
    state.counters["ratio"] = bare / station;
}
BENCHMARK(BM_StreamBesideBareSender)->UseManualTime()->Iterations(2)->Unit(benchmark::kSecond);

}  // namespace
