#include "packvideo/local_play.hpp"

namespace plenwarth {

std::optional<std::string> session_verdict(std::string_view status, bool served_here,
                                           UtcTime created_at, UtcTime now) {
    if (served_here) return std::nullopt;
    if (status == "active") return std::string(kPlayInterruptedText);
    if (status == "connecting" && now - created_at > kConnectTimeout)
        return std::string(kConnectTimedOutText);
    return std::nullopt;
}

}  // namespace plenwarth
