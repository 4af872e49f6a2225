#pragma once
// Benchmarks that must not reach a real network run in network namespaces
// of their own: the relay benchmarks (the media-server stand-in's ports are
// fixed) and the live peer's (WebRTC sessions, kept off any real network).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace plenwarth::bench {

// Starts the program again inside namespaces of its own, once, through
// tests/support/netns/run_in_netns.sh and then the `more` launchers (paths
// in the source tree): the launchers set PLENWARTH_NETNS (to "ready" or to
// why not) before running it. Returns only when it could not start them
// (the program then runs here and skips with the reason) or when already
// inside.
inline void enter_test_namespaces(int argc, char** argv, std::vector<std::string> more = {}) {
    if (std::getenv("PLENWARTH_NETNS") != nullptr) return;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    std::vector<std::string> launchers{PLENWARTH_SOURCE_DIR "/tests/support/netns/run_in_netns.sh"};
    for (auto& m : more) launchers.push_back(PLENWARTH_SOURCE_DIR "/" + m);
    std::vector<char*> args;
    for (auto& l : launchers) args.push_back(l.data());
    args.push_back(const_cast<char*>(self.c_str()));
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(launchers.front().c_str(), args.data());
}

// The relay benchmarks, in their own process-id namespace too (as the relay
// tests run).
inline void enter_relay_namespaces(int argc, char** argv) {
    enter_test_namespaces(argc, argv, {"tests/netns/live_relay/own_pids.sh"});
}

}  // namespace plenwarth::bench
