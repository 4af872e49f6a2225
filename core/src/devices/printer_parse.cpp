/*
 * Turns text from printers and spooler tools into typed results: a host and port, a printer state,
 * or a request id that can later be looked up in queue output. Malformed input ends in an error
 * value, Unknown or an empty optional. Slicing is done on views into the caller's text, and
 * whatever is returned is copied into its own strings.
 */
#include "devices/printer_parse.hpp"

#include <array>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

namespace {

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The first whitespace-separated word of a line.
std::string_view first_word(std::string_view line) {
    std::size_t b = 0;
    while (b < line.size() && is_ascii_space(line[b])) ++b;
    std::size_t e = b;
    while (e < line.size() && !is_ascii_space(line[e])) ++e;
    return line.substr(b, e - b);
}

// Appends to `out` without clearing it, so a second frame's fields are numbered on from the first.
// Empty fields are kept to hold positions: "1,,0" adds three entries, and an empty frame adds one
// empty string.
void split_fields(std::string_view frame, std::vector<std::string>& out) {
    const std::string text = lossy_utf8(frame);
    std::string_view rest = text;
    while (true) {
        auto comma = rest.find(',');
        out.emplace_back(trim(rest.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
}

}  // namespace

PrinterResult<HostPort> parse_hostport(std::string_view address) {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return HostPort{std::string(address), 9100};
    std::string_view port_text = address.substr(colon + 1);
    auto bad = [&] {
        return printer_fail(PrinterError::Kind::BadAddress,
                            "地址端口非法: " + std::string(address));
    };
    if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
    if (port_text.empty()) return bad();
    std::uint32_t value = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return bad();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps the value at 655359 or less before it is rejected, so a
        // long digit string cannot wrap round to a valid port.
        if (value > 65535) return bad();
    }
    return HostPort{std::string(address.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

PrinterState parse_hs_response(std::string_view reply) {
    constexpr char kStx = 0x02, kEtx = 0x03;
    if (reply.empty()) return PrinterState::Unknown;
    auto stx = reply.find(kStx);
    if (stx == std::string_view::npos) return PrinterState::Unknown;
    // A reply that ends a string before it opens one is out of step: whatever
    // frame follows may be the tail of an earlier answer.
    if (reply.find(kEtx) < stx) return PrinterState::Unknown;
    auto etx = reply.find(kEtx, stx + 1);
    if (etx == std::string_view::npos) return PrinterState::Unknown;

    std::vector<std::string> fields;
    split_fields(reply.substr(stx + 1, etx - stx - 1), fields);
    auto stx2 = reply.find(kStx, etx + 1);
    if (stx2 != std::string_view::npos) {
        auto etx2 = reply.find(kEtx, stx2 + 1);
        if (etx2 != std::string_view::npos)
            split_fields(reply.substr(stx2 + 1, etx2 - stx2 - 1), fields);
    }
    if (fields.size() < 2) return PrinterState::Ready;
    // An index past the end counts as unset, so a reply with one frame still gives a state. When
    // the first frame has 12 fields, index 14 is the third field of the second frame.
    auto set = [&](std::size_t i) { return i < fields.size() && fields[i] == "1"; };
    if (set(1)) return PrinterState::OutOfPaper;
    if (set(15)) return PrinterState::RibbonOut;
    if (set(14)) return PrinterState::HeadOpen;
    if (set(2)) return PrinterState::Paused;
    return PrinterState::Ready;
}

PrinterState parse_lpstat_p(std::string_view output) {
    const std::string lower = to_lower_ascii(output);
    auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
    // Tested first, so a queue described as both idle and not accepting comes out Offline.
    if (has("disabled") || has("not accepting")) return PrinterState::Offline;
    if (has("idle") || has("printing")) return PrinterState::Ready;
    return PrinterState::Unknown;
}

std::optional<std::string> parse_lp_request_id(std::string_view output) {
    constexpr std::string_view kPhrase = "request id is ";
    auto at = output.find(kPhrase);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + kPhrase.size());
    // Cuts at a repeat of the phrase, so two answers run together without a space still yield only
    // the first id.
    rest = rest.substr(0, rest.find(kPhrase));
    std::size_t e = 0;
    while (e < rest.size() && !is_ascii_space(rest[e])) ++e;
    if (e == 0) return std::nullopt;
    return std::string(rest.substr(0, e));
}

bool queue_contains(std::string_view output, std::string_view request_id) {
    // Comparing the whole first word keeps Q-4 from matching a line for Q-42.
    for (std::string_view line : split_lines(output))
        if (first_word(line) == request_id) return true;
    return false;
}

}  // namespace plenwarth
