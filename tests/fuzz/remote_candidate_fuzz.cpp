// The viewer's ICE candidate lines on arbitrary texts: the parser never fails
// hard, an accepted line has an IP literal that reads back the same, and the
// counted hand-in passes the stack only lines the parser accepts (".local"
// names resolved from a fixed table, never from the network), keeping
// received = added + dropped.
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "live/peer_diag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth::live;
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    if (const auto c = parse_remote_candidate(text, &error)) {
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

    // Each line of the input is one candidate of one peer.
    LivePeerDiag diag;
    ResolveCache cache;
    const HostResolver table = [](std::string_view host,
                                  std::uint16_t) -> std::optional<std::string> {
        if (host.size() % 3 == 0) return std::nullopt;
        return host.size() % 2 ? std::string("127.0.0.1") : std::string("::1");
    };
    std::size_t pos = 0;
    for (int i = 0; i < 64 && pos <= text.size(); ++i) {
        const auto end = text.find('\n', pos);
        const auto line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        add_remote_candidate_counted(
            [](const std::string& handed) {
                if (!parse_remote_candidate(handed, nullptr)) std::abort();
            },
            line, diag, cache, table);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    if (diag.received != diag.added + diag.dropped || diag.resolved_local > diag.added)
        std::abort();
    return 0;
}
