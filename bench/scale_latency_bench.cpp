// Latency from the last byte of a scale frame written to a pseudo-terminal to
// the reading reaching a subscriber of the scale engine. The pty pair comes
// straight from openpty (no relay process in between), so the figure is the
// station's own: the reader's wake-up, framing, parsing and the broadcast.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "devices/scale_engine.hpp"

namespace {

using namespace plenwarth;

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

void BM_FrameToSubscriber(benchmark::State& state) {
    const int protocol = static_cast<int>(state.range(0));
    int master = -1, slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    auto engine = ScaleEngine::create();
    ScaleSettings scale;
    scale.device_id = "scale-ser:bench";
    scale.protocol = kCodes[protocol];
    scale.port = name;
    auto sub = engine->subscribe(scale);
    ::close(slave);
    if (!sub) {
        state.SkipWithError(sub.error().message().c_str());
        ::close(master);
        return;
    }
    int i = 0;
    for (auto _ : state) {
        std::string frame = frame_for(protocol, 1.0 + (i++ % 1000) * 0.01);
        if (::write(master, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size())) {
            state.SkipWithError("write failed");
            break;
        }
        auto start = std::chrono::steady_clock::now();
        bool got = false;
        for (int tries = 0; tries < 100 && !got; ++tries) {
            auto ev = sub->events().recv_for(std::chrono::seconds{1});
            got = ev.has_value() && ev.value->kind == ScaleEvent::Kind::Reading;
        }
        auto end = std::chrono::steady_clock::now();
        if (!got) {
            state.SkipWithError("no reading arrived");
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    state.SetLabel(kCodes[protocol]);
    sub = std::unexpected(ScaleEngineError::timeout());  // release before closing the pty
    ::close(master);
}

BENCHMARK(BM_FrameToSubscriber)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
