#pragma once
// The relay benchmarks run the media-server stand-in on its fixed ports, so
// they run in network and process-id namespaces of their own, as the relay
// tests do.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace plenwarth::bench {

// Starts the program again inside its namespaces, once: the launchers set
// PLENWARTH_NETNS (to "ready" or to why not) before running it. Returns only
// when it could not start them (the program then runs here and skips with
// the reason) or when already inside.
inline void enter_relay_namespaces(int argc, char** argv) {
    if (std::getenv("PLENWARTH_NETNS") != nullptr) return;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return;
    const std::string netns = PLENWARTH_SOURCE_DIR "/tests/support/netns/run_in_netns.sh";
    const std::string pids = PLENWARTH_SOURCE_DIR "/tests/netns/live_relay/own_pids.sh";
    std::vector<char*> args{const_cast<char*>(netns.c_str()), const_cast<char*>(pids.c_str()),
                            const_cast<char*>(self.c_str())};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(netns.c_str(), args.data());
}

}  // namespace plenwarth::bench
