// Scale latencies on a pseudo-terminal. The pty pair comes straight from
// openpty (no relay process in between), so the figures are the station's own.
//
// BM_FrameToSubscriber: from the last byte of a frame written to the pty to
// the reading reaching a subscriber of the scale engine (the reader's wake-up,
// framing, parsing and the broadcast), once the reader is in step.
// BM_ReadOnce: a `scale.read` (ScaleEngine::read_once) of a scale that streams
// a frame every 100 ms, with the port opened by the read itself (range 0) or
// held by a stream the whole time (range 1).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pty.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "devices/scale_engine.hpp"

namespace {

using namespace plenwarth;
using namespace std::chrono_literals;

// A frame of the protocol carrying `kg` (each iteration sends a new weight,
// so every frame is broadcast).
std::string frame_for(int protocol, double kg) {
    switch (protocol) {
        case 0: return fmt::format("ST,GS,+{:8.3f}kg\r\n", kg);
        case 1: {  // Toledo, three decimals, kg
            std::string f =
                fmt::format("\x02\x25\x10 {:06d}000000\r", static_cast<int>(kg * 1000 + 0.5));
            return f;
        }
        case 2: return fmt::format("ST,GS,1,0,{:+08.3f}kg\r\n", kg);
        default: return fmt::format("ST,{:+09.3f} kg\r\n", kg);
    }
}

constexpr const char* kCodes[] = {"generic_ascii", "toledo_continuous", "cas", "and_stream"};

// A pseudo-terminal whose far end the bench writes; the station opens `name`.
struct Pty {
    int master = -1;
    char name[128] = {};
    bool open() {
        int slave = -1;
        if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
        ::close(slave);  // the station opens it by name
        return true;
    }
    ~Pty() {
        if (master >= 0) ::close(master);
    }
    bool write(const std::string& f) const {
        return ::write(master, f.data(), f.size()) == static_cast<ssize_t>(f.size());
    }
};

ScaleSettings scale_on(const Pty& pty, const char* protocol) {
    ScaleSettings scale;
    scale.device_id = "scale-ser:bench";
    scale.protocol = protocol;
    scale.port = pty.name;
    return scale;
}

// The next reading within `limit`; false when none came.
bool next_reading(ScaleSubscription& sub, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto ev = sub.events().recv_for(50ms);
        if (ev.has_value() && ev.value->kind == ScaleEvent::Kind::Reading) return true;
    }
    return false;
}

void BM_FrameToSubscriber(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(0));
    Pty pty;
    if (!pty.open()) {
        state.SkipWithError("openpty failed");
        return;
    }
    auto engine = ScaleEngine::create();
    auto sub = engine->subscribe(scale_on(pty, kCodes[protocol]));
    if (!sub) {
        state.SkipWithError(sub.error().message().c_str());
        return;
    }
    // Prime: what comes first after an open may be the tail of a frame and is
    // dropped, and the first reading waits to see the line go on; send until a
    // reading arrives, so the timed frames meet a reader in step.
    int i = 0;
    bool primed = false;
    for (int tries = 0; tries < 50 && !primed; ++tries) {
        pty.write(frame_for(protocol, 0.5 + (i++ % 100) * 0.001));
        primed = next_reading(*sub, 100ms);
    }
    if (!primed) {
        state.SkipWithError("no reading arrived while priming");
        return;
    }
    for (auto _ : state) {
        std::string frame = frame_for(protocol, 1.0 + (i++ % 1000) * 0.01);
        if (!pty.write(frame)) {
            state.SkipWithError("write failed");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        bool got = next_reading(*sub, 5s);
        auto end = std::chrono::steady_clock::now();
        if (!got) {
            state.SkipWithError("no reading arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetLabel(kCodes[protocol]);
    sub = std::unexpected(ScaleEngineError::timeout());  // release before closing the pty
}

BENCHMARK(BM_FrameToSubscriber)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ReadOnce(benchmark::State& state) {
    const bool streamed = state.range(0) == 1;
    Pty pty;
    if (!pty.open()) {
        state.SkipWithError("openpty failed");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread scale([&] {
        for (int n = 0; !stop && n < 100000; ++n) {
            pty.write(frame_for(0, 1.0 + (n % 1000) * 0.001));
            std::this_thread::sleep_for(100ms);
        }
    });
    auto engine = ScaleEngine::create();
    const ScaleSettings settings = scale_on(pty, kCodes[0]);
    std::optional<ScaleSubscription> page;
    if (streamed) {
        auto sub = engine->subscribe(settings);
        if (!sub || !next_reading(*sub, 5s)) {
            state.SkipWithError("the stream got no reading");
        } else {
            page.emplace(std::move(*sub));
        }
    }
    for (auto _ : state) {
        if (streamed && !page) break;
        auto r = engine->read_once(settings, 5s);
        if (!r) {
            state.SkipWithError(r.error().message().c_str());
            break;
        }
    }
    state.SetLabel(streamed ? "port held by a stream" : "port opened by the read");
    page.reset();
    stop = true;
    scale.join();
}

BENCHMARK(BM_ReadOnce)->Arg(0)->Arg(1)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
