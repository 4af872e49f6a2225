// The WebRTC peer's module (libplenwarth_webrtc.so): a process maps GStreamer
// only once its first peer starts, and a module that cannot be loaded fails
// every peer as a channel that did not open, without a crash or a hang. The
// module is loaded once per process and this program maps GStreamer for the
// test viewers, so each case runs tests/tools/peer_module_probe.cpp, a fresh
// process with the engine alone.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "live/webrtc_peer.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::live {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
    std::string out;  // standard output and error
    std::vector<std::string> lines;
};

// Runs the probe with the variables `env` (and without PLENWARTH_WEBRTC_MODULE
// unless `env` sets it).
ProbeRun run_probe(std::vector<std::pair<std::string, std::string>> env) {
    ProcessOptions opts;
    opts.argv = {(test::binary_dir() / "tests/plenwarth_peer_module_probe").string()};
    opts.env_unset = {"PLENWARTH_WEBRTC_MODULE"};
    opts.env_set = std::move(env);
    opts.merge_stderr = true;
    opts.timeout = std::chrono::seconds{90};
    auto run = run_process(opts);
    ProbeRun r;
    if (!run) {
        ADD_FAILURE() << run.error();
        return r;
    }
    EXPECT_TRUE(run->success()) << run->out;
    r.out = run->out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
        const auto end = r.out.find('\n', pos);
        const auto line = r.out.substr(pos, end == std::string::npos ? end : end - pos);
        if (line.starts_with("before ") || line.starts_with("peer ") || line.starts_with("after "))
            r.lines.push_back(line);
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return r;
}

std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

TEST(WebrtcModule, GStreamerIsMappedWithTheFirstPeerAndNotBefore) {
    const auto run = run_probe({});
    ASSERT_EQ(run.lines.size(), 4u) << run.out;
    EXPECT_EQ(run.lines[0], "before none") << run.out;
    // Both peers ran the stack: it parsed the offer and found no H.264 in it.
    const std::string refused = "peer failed:" + std::string(kPeerOfferRefused) + " end";
    EXPECT_EQ(run.lines[1], refused) << run.out;
    EXPECT_EQ(run.lines[2], refused) << run.out;
    for (const char* lib : {"libplenwarth_webrtc.so", "libgstreamer-1.0.so", "libgstwebrtc-1.0.so",
                            "libgstsdp-1.0.so", "libgstapp-1.0.so"})
        EXPECT_NE(run.lines[3].find(lib), std::string::npos) << lib << "\n" << run.out;
    EXPECT_EQ(count_of(run.out, "实况模块加载失败"), 0u) << run.out;
}

TEST(WebrtcModule, AStackThatCannotBeBuiltIsAnInternalErrorNotAUdpBind) {
    // GStreamer with no plugins at all: webrtcbin and the rest are missing.
    test::TempDir dir;
    fs::create_directories(dir.path() / "plugins");
    const auto run = run_probe({{"PLENWARTH_PROBE_OFFER", "h264"},
                                {"GST_PLUGIN_SYSTEM_PATH_1_0", (dir.path() / "plugins").string()},
                                {"GST_PLUGIN_PATH_1_0", (dir.path() / "plugins").string()},
                                {"GST_REGISTRY_1_0", (dir.path() / "registry.bin").string()}});
    ASSERT_EQ(run.lines.size(), 4u) << run.out;
    const std::string internal = "peer failed:" + std::string(kPeerInternalError) + " end";
    EXPECT_EQ(run.lines[1], internal) << run.out;
    EXPECT_EQ(count_of(run.out, "pv-live peer stack unavailable: GStreamer elements missing: "), 2u)
        << run.out;
    EXPECT_EQ(count_of(run.out, "udp bind failed"), 0u) << run.out;
}

TEST(PeerOfferForLog, TheIcePasswordNeverReachesTheLog) {
    const std::string offer =
        "v=0\r\na=ice-ufrag:abcd\r\na=ice-pwd:the-session-secret\r\nm=video 9 x 96\r\n";
    const auto shown = offer_for_log(offer);
    EXPECT_EQ(shown.find("the-session-secret"), std::string::npos) << shown;
    EXPECT_NE(shown.find("a=ice-pwd:***"), std::string::npos) << shown;
    EXPECT_NE(shown.find("a=ice-ufrag:abcd"), std::string::npos) << shown;
    EXPECT_EQ(shown.find('\n'), std::string::npos) << "one log line";
}

TEST(WebrtcModule, OneThatCannotBeLoadedFailsEveryPeerAsAChannelThatDidNotOpen) {
    test::TempDir dir;
    // A file that is not a library (long enough for the loader to read a
    // header from it).
    const auto text = dir.path() / "text" / "libplenwarth_webrtc.so";
    fs::create_directories(text.parent_path());
    std::string lines;
    for (int i = 0; i < 256; ++i) lines += "not a shared library\n";
    test::write_all(text, lines);
    // A library without the module's entry: the one that holds the engine.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(&peer_pacing), &info), 0);
    ASSERT_NE(info.dli_fname, nullptr);
    struct Row {
        fs::path module;
        std::string why;
    };
    const std::vector<Row> rows{
        {dir.path() / "empty" / "libplenwarth_webrtc.so", "libplenwarth_webrtc.so 未找到"},
        {text, "invalid ELF header"},
        {fs::path(info.dli_fname), std::string(info.dli_fname) + ": 缺少入口"},
    };
    fs::create_directories(dir.path() / "empty");
    const std::string failed = "peer failed:" + std::string(kPeerChannelFailed) + " end";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.module.string());
        const auto run = run_probe({{"PLENWARTH_WEBRTC_MODULE", row.module.string()}});
        ASSERT_EQ(run.lines.size(), 4u) << run.out;
        EXPECT_EQ(run.lines[0], "before none");
        EXPECT_EQ(run.lines[1], failed);
        EXPECT_EQ(run.lines[2], failed);
        EXPECT_EQ(run.lines[3], "after none") << "nothing of GStreamer came in";
        // Tried once, and its reason logged once.
        EXPECT_EQ(count_of(run.out, "实况模块加载失败"), 1u) << run.out;
        EXPECT_NE(run.out.find(row.why), std::string::npos) << run.out;
    }
}

}  // namespace
}  // namespace plenwarth::live
