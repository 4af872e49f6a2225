// Weight events delivered to streaming pages: one serial scale on a
// pseudo-terminal sends frames as fast as the station reads them (each with a
// new weight, so every frame becomes a reading event), 16 paired pages on the
// loopback WebSocket all stream that scale, and each page counts the
// "scale.weight" events it receives.
//
// Counters: frames written per second; reading events the engine broadcast
// per second (seen by one extra engine subscriber); "scale.weight" events the
// forwarder published on the station bus per second (seen by one extra bus
// subscriber); events per second that
// one page receives (mean over the pages) and all pages together; and the
// share of the engine's events a page missed (lag drops on the scale channel,
// the bus or the page's queue).
//
// The pty pair comes straight from openpty (no relay process). All traffic is
// on 127.0.0.1; the run is bounded by its sending window and socket time-outs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "devices/scale_engine.hpp"
#include "support/core/test_station.hpp"

namespace {

using namespace plenwarth;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kSendWindow = 3s;

struct PageCount {
    std::size_t events = 0;
    Clock::time_point first{}, last{};
    bool finished = false;
};

void BM_WeightEventsToStreamingPages(benchmark::State& st) {
    const int pages = static_cast<int>(st.range(0));
    int master = -1, slave = -1;
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        st.SkipWithError("openpty failed");
        return;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    HubConfig cfg;
    ScaleEntry entry;
    entry.device_id = "scale-ser:bench";
    entry.name = "bench";
    entry.port = name;
    entry.protocol = "generic_ascii";
    cfg.scales.push_back(entry);

    double frames_per_s = 0, engine_per_s = 0, bus_per_s = 0, page_per_s = 0, all_pages_per_s = 0,
           missed = 0;
    for (auto _ : st) {
        test::TestStationOptions o;
        o.config = cfg;  // the station makes its own HOME sandbox
        o.server.blocking_threads = 16;
        auto station = test::TestStation::start(std::move(o));
        if (!station) {
            st.SkipWithError(station.error().c_str());
            break;
        }
        const auto& state = (*station)->state();
        std::vector<std::unique_ptr<test::TestPage>> clients;
        bool started = true;
        for (int i = 0; i < pages && started; ++i) {
            clients.push_back((*station)->page(std::nullopt, 5s));
            auto r = clients.back()->call("scale.stream.start", {{"device_id", entry.device_id}});
            started = r.value("ok", false);
        }
        if (!started) {
            st.SkipWithError("scale.stream.start failed");
            break;
        }
        // The engine's own view: every reading it broadcasts.
        auto sub = state->scale_engine->subscribe(scale_settings_from(entry));
        if (!sub) {
            st.SkipWithError(sub.error().message().c_str());
            break;
        }

        std::vector<PageCount> counts(pages);
        std::vector<std::thread> readers;
        for (int i = 0; i < pages; ++i) {
            readers.emplace_back([&, i] {
                PageCount& c = counts[i];
                for (std::size_t n = 0; n < 10'000'000; ++n) {
                    auto text = clients[i]->ws().recv_text();
                    if (!text) return;
                    if (text->find("\"scale.weight\"") != std::string::npos) {
                        auto now = Clock::now();
                        if (c.events++ == 0) c.first = now;
                        c.last = now;
                    } else if (text->find("bench-end") != std::string::npos) {
                        c.finished = true;
                        return;
                    }
                }
            });
        }
        std::atomic<bool> stop{false};
        std::atomic<std::size_t> engine_events{0}, bus_events{0};
        std::thread engine_counter([&] {
            while (!stop) {
                auto ev = sub->events().recv_for(100ms);
                if (ev.has_value() && ev.value->kind == ScaleEvent::Kind::Reading) ++engine_events;
            }
        });
        auto bus = state->events.subscribe();
        std::thread bus_counter([&] {
            while (!stop) {
                auto ev = bus.recv_for(100ms);
                if (ev.has_value() && std::holds_alternative<HubEvent::ScaleWeight>(ev.value->body))
                    ++bus_events;
            }
        });

        std::size_t frames = 0;
        const auto t0 = Clock::now();
        std::string pending;
        while (Clock::now() - t0 < kSendWindow) {
            if (pending.empty())
                pending = fmt::format("ST,GS,+{:8.3f}kg\r\n", 1.0 + (frames % 90000) * 0.001);
            ssize_t n = ::write(master, pending.data(), pending.size());
            if (n > 0) {
                pending.erase(0, static_cast<std::size_t>(n));
                if (pending.empty()) ++frames;
            } else {
                pollfd p{master, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
        }
        const double window = std::chrono::duration<double>(Clock::now() - t0).count();
        std::this_thread::sleep_for(300ms);  // let the last readings through
        stop = true;
        engine_counter.join();
        bus_counter.join();
        state->events.send(HubEvent{HubEvent::DeviceStatusChanged{"bench-end", "done"}});
        for (auto& r : readers) r.join();

        std::size_t total = 0;
        for (const auto& c : counts) total += c.events;
        frames_per_s = frames / window;
        engine_per_s = engine_events.load() / window;
        bus_per_s = bus_events.load() / window;
        all_pages_per_s = total / window;
        page_per_s = all_pages_per_s / pages;
        missed = engine_events.load() == 0
                     ? 0
                     : 1.0 - static_cast<double>(total) /
                                 (static_cast<double>(engine_events.load()) * pages);
        st.SetIterationTime(window);

        sub = std::unexpected(ScaleEngineError::timeout());
        clients.clear();  // the connections' clean-up releases their holds
        for (int i = 0; i < 200 && !state->scale_slots.get().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        (*station)->stop();
        state->tasks.wait_idle(2s);
    }
    st.counters["frames_per_s"] = frames_per_s;
    st.counters["engine_events_per_s"] = engine_per_s;
    st.counters["bus_events_per_s"] = bus_per_s;
    st.counters["events_per_s_per_page"] = page_per_s;
    st.counters["events_per_s_all_pages"] = all_pages_per_s;
    st.counters["missed_share"] = missed;
    ::close(slave);
    ::close(master);
}

BENCHMARK(BM_WeightEventsToStreamingPages)
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
