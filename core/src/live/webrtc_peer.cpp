// The engine's side of the WebRTC peer: the peer's thread and the module
// that holds the stack (live/webrtc_module_abi.hpp), loaded when the first
// peer starts.
#include "live/webrtc_peer.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/module_load.hpp"
#include "live/webrtc_module_abi.hpp"

namespace plenwarth::live {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Where the module may be: the file PLENWARTH_WEBRTC_MODULE names (then that
// one alone); else beside the program and in the install's library folder;
// last, in a build folder, where the build put it (the test and benchmark
// programs live in other folders of it).
std::vector<fs::path> module_files() {
#ifdef PLENWARTH_WEBRTC_MODULE_BUILD_FILE
    constexpr std::string_view kBuildFile = PLENWARTH_WEBRTC_MODULE_BUILD_FILE;
#else
    constexpr std::string_view kBuildFile;
#endif
    return engine_module_files(webrtc_module::kModuleFile, "PLENWARTH_WEBRTC_MODULE", kBuildFile);
}

// Loaded once per process, when the first peer starts (a static's
// initialisation is thread-safe); a module that failed to load is not tried
// again, and the reason is logged that once. Null when it failed.
const webrtc_module::Api* module() {
    static const webrtc_module::Api* const loaded = [] {
        const webrtc_module::Api* api = nullptr;
        const auto why = load_module(
            module_files(), webrtc_module::kModuleFile, [&api](void* handle) -> std::string {
                return take_entry_table(handle, webrtc_module::kEntrySymbol,
                                        webrtc_module::kAbiVersion, api);
            });
        if (!api) spdlog::warn("pv-live: 实况模块加载失败，本机实况不可用：{}", why);
        return api;
    }();
    return loaded;
}

}  // namespace

PeerPacing peer_pacing(std::uint32_t fps) {
    const std::uint32_t f = std::clamp<std::uint32_t>(fps, 1, 60);
    return {f, std::chrono::microseconds(1'000'000 / f), 90'000 / f};
}

void peer_main(PeerCmdChannel& commands, std::uint32_t fps,
               std::shared_ptr<const FrameSource> frames, const PeerEventSink& events,
               const PeerSettings& settings) {
    // Without the module there is no stack: the peer fails as one whose stack
    // could not be set up.
    if (const auto* api = module())
        api->peer_main(commands, fps, std::move(frames), events, settings);
    else
        events.send(PeerFailed{std::string(kPeerChannelFailed)});
    // The stack goes before the bridge learns of the end.
    events.close();
}

struct PeerThread::Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
};

std::expected<std::unique_ptr<PeerThread>, std::string> PeerThread::start(
    std::uint32_t fps, std::shared_ptr<const FrameSource> frames, PeerSettings settings,
    std::optional<PeerEventSink> sink) {
    std::unique_ptr<PeerThread> peer(new PeerThread());
    peer->commands_ = std::make_shared<PeerCmdChannel>();
    peer->events_ = std::make_shared<PeerEventChannel>(kPeerEventCapacity);
    peer->done_ = std::make_shared<Done>();
    if (!sink) {
        sink = PeerEventSink{
            [events = peer->events_](PeerEvent e) { return events->send(std::move(e)); },
            [events = peer->events_] { events->close(); }};
    }
    try {
        peer->thread_ = std::thread([commands = peer->commands_, sink = std::move(*sink),
                                     done = peer->done_, fps, frames = std::move(frames),
                                     settings = std::move(settings)]() mutable {
            peer_main(*commands, fps, std::move(frames), sink, settings);
            std::lock_guard lock(done->mutex);
            done->done = true;
            done->cv.notify_all();
        });
    } catch (const std::system_error& e) {
        spdlog::warn("pv-live peer thread did not start: {}", e.what());
        return std::unexpected(std::string(kPeerInternalError));
    }
    return peer;
}

bool PeerThread::close_and_join(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) return true;
    commands_->send(PeerClose{});
    commands_->close();
    // A bridge that stopped reading must not hold the peer in a full channel.
    bool ended = false;
    const auto deadline = SteadyClock::now() + limit;
    while (!ended) {
        {
            std::unique_lock lock(done_->mutex);
            ended = done_->cv.wait_until(lock, std::min(deadline, SteadyClock::now() + 50ms),
                                         [&] { return done_->done; });
        }
        if (ended || SteadyClock::now() >= deadline) break;
        while (events_->try_recv()) {
        }
    }
    if (ended) {
        thread_.join();
        return true;
    }
    thread_.detach();
    return false;
}

PeerThread::~PeerThread() { close_and_join(); }

}  // namespace plenwarth::live
