#pragma once
// Checks shared by the fuzz targets that hand viewer ICE candidate lines to
// the live peer's parser and counted hand-in (no framework: a failed check
// aborts, which the fuzzer reports).
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "live/peer_diag.hpp"

namespace plenwarth::live::fuzz {

// The parser never fails without a reason; an accepted line has a component
// in range and reads back with the same address and port.
inline void check_candidate_line(std::string_view line) {
    std::string error;
    if (const auto c = parse_remote_candidate(line, &error)) {
        if (c->component < 1 || c->component > 256) std::abort();
        const std::string again = "candidate:" + c->foundation + " " +
                                  std::to_string(c->component) + " " + c->transport + " " +
                                  std::to_string(c->priority) + " " + c->address + " " +
                                  std::to_string(c->port) + " typ " + c->type;
        const auto back = parse_remote_candidate(again, nullptr);
        if (!back || back->address != c->address || back->port != c->port) std::abort();
    } else if (error.empty()) {
        std::abort();
    }
}

// Hands `line` in as one peer does, ".local" names resolved from a fixed
// table (never the network); the stack must only get lines the parser accepts.
inline void hand_in_checked(std::string_view line, LivePeerDiag& diag, ResolveCache& cache) {
    const HostResolver table = [](std::string_view host,
                                  std::uint16_t) -> std::optional<std::string> {
        if (host.size() % 3 == 0) return std::nullopt;
        return host.size() % 2 ? std::string("127.0.0.1") : std::string("::1");
    };
    add_remote_candidate_counted(
        [](const std::string& handed) {
            if (!parse_remote_candidate(handed, nullptr)) std::abort();
        },
        line, diag, cache, table);
}

// Every line received was either added or dropped.
inline void check_counters(const LivePeerDiag& diag) {
    if (diag.received != diag.added + diag.dropped || diag.resolved_local > diag.added)
        std::abort();
}

}  // namespace plenwarth::live::fuzz
