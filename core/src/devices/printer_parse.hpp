#pragma once
// Pure text helpers of the printer layer: network addresses, the ZPL host
// status reply, and the spooler tools' outputs. No input/output, no state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/enum_text.hpp"
#include "devices/printer_error.hpp"

namespace plenwarth {

// A printer's live state; the names are the wire and log words.
enum class PrinterState : std::uint8_t {
    Ready,
    OutOfPaper,
    RibbonOut,
    HeadOpen,
    Paused,
    Offline,
    Unknown
};

template <>
struct rec::EnumTexts<PrinterState> {
    static constexpr std::string_view name = "PrinterState";
    static constexpr TextTable<PrinterState, 7> values{{
        {PrinterState::Ready, "ready"},
        {PrinterState::OutOfPaper, "out_of_paper"},
        {PrinterState::RibbonOut, "ribbon_out"},
        {PrinterState::HeadOpen, "head_open"},
        {PrinterState::Paused, "paused"},
        {PrinterState::Offline, "offline"},
        {PrinterState::Unknown, "unknown"},
    }};
};
static_assert(rec::enum_texts_complete(PrinterState::Unknown));

struct HostPort {
    std::string host;
    std::uint16_t port = 9100;
    bool operator==(const HostPort&) const = default;
};

// Splits at the last ':' (none: all host, port 9100). The port is decimal
// digits with an optional leading '+', 0..65535; anything else fails with
// BadAddress "地址端口非法: <address>".
PrinterResult<HostPort> parse_hostport(std::string_view address);

// State from the bytes a printer sent back for "~HS". Unknown when there is no
// STX…ETX frame; ready when the frames hold fewer than two fields; else the
// first set flag of paper out, ribbon out, head open, pause.
PrinterState parse_hs_response(std::string_view reply);

// State from `lpstat -p` output: offline when it says "disabled" or "not
// accepting", ready when "idle" or "printing", else unknown (any letter case).
PrinterState parse_lpstat_p(std::string_view output);

// The request id in `lp`'s answer ("request id is Q-42 (1 file(s))" gives Q-42).
std::optional<std::string> parse_lp_request_id(std::string_view output);

// True when a line of `lpstat -o` output starts with exactly this request id.
bool queue_contains(std::string_view output, std::string_view request_id);

}  // namespace plenwarth
