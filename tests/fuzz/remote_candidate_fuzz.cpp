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

#include "candidate_checks.hpp"
#include "live/peer_diag.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth::live;
    static const bool quiet = [] {
        spdlog::set_level(spdlog::level::off);
        return true;
    }();
    (void)quiet;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    fuzz::check_candidate_line(text);

    // Each line of the input is one candidate of one peer.
    LivePeerDiag diag;
    ResolveCache cache;
    std::size_t pos = 0;
    for (int i = 0; i < 64 && pos <= text.size(); ++i) {
        const auto end = text.find('\n', pos);
        const auto line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        fuzz::hand_in_checked(line, diag, cache);
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    fuzz::check_counters(diag);
    return 0;
}
