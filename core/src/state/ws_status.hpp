#pragma once
// Status of the local API server: set by the server thread, read by the
// desktop window (its print service state) and the updater's self-check.
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/record.hpp"

namespace plenwarth {

// In this order.
enum class WsStatus : std::uint8_t { Starting, Running, PortInUseOwn, PortInUseOther, Failed };

namespace rec {
template <>
struct EnumTexts<WsStatus> {
    static constexpr std::string_view name = "WsStatus";
    static constexpr std::array<std::pair<WsStatus, std::string_view>, 5> values{{
        {WsStatus::Starting, "starting"},
        {WsStatus::Running, "running"},
        {WsStatus::PortInUseOwn, "port_in_use_own"},
        {WsStatus::PortInUseOther, "port_in_use_other"},
        {WsStatus::Failed, "failed"},
    }};
};
}  // namespace rec

// "starting", "running", "port_in_use_own", "port_in_use_other", "failed".
inline std::string_view to_string(WsStatus s) { return rec::enum_text(s); }

}  // namespace plenwarth
