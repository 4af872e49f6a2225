/*
 * Finds fixed-length binary frames in a byte stream and decodes their weight. The framer checks
 * only STX and the CR at byte 16, and drops one byte whenever they do not fit. The parser verifies
 * the checksum if the frame carries one, then combines the status bits with the six weight digits:
 * SWA places the decimal point, SWB gives sign, overload, motion and unit.
 */
#include "devices/scale_proto_toledo.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/utf8.hpp"

namespace plenwarth::scale_proto_toledo {

namespace sp = scale_protocols;

namespace {
constexpr char kStx = 0x02;
constexpr char kCr = 0x0d;
constexpr std::size_t kFrame = 17;  // STX .. CR, without the checksum byte

std::uint8_t byte(std::string_view s, std::size_t i) { return static_cast<std::uint8_t>(s[i]); }

// "+123", "-5", "007": an optional sign and decimal digits only.
std::optional<std::int64_t> parse_weight_field(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Refuses a blank field and a sign without digits.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    if (res.ec != std::errc{}) return std::nullopt;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
    if (negative) {
        if (magnitude > kMax + 1) return std::nullopt;
        // 2^63 does not fit a positive int64, so the smallest value is returned directly instead
        // of being negated.
        return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}
}  // namespace

std::optional<ScaleFrame> toledo_framer(std::string_view buffer) {
    if (buffer.empty()) return std::nullopt;
    if (buffer[0] != kStx) return ScaleFrame{{}, 1};
    if (buffer.size() < kFrame) return std::nullopt;
    // This STX was no frame start. Only one byte goes, because the real STX may be among the next
    // sixteen.
    if (buffer[16] != kCr) return ScaleFrame{{}, 1};
    // With exactly 17 bytes the frame goes out without waiting for a checksum. One that arrives
    // later is dropped by the search for the next frame.
    if (buffer.size() == kFrame || buffer[kFrame] == kStx)
        return ScaleFrame{std::string(buffer.substr(0, kFrame)), kFrame};
    return ScaleFrame{std::string(buffer.substr(0, kFrame + 1)), kFrame + 1};
}

ScaleParse parse_toledo(std::string_view frame, const std::optional<std::string>&) {
    if (frame.size() < kFrame || frame[0] != kStx) return ScaleParse::err("不是 Toledo 帧");
    if (frame.size() >= kFrame + 1) {
        unsigned sum = 0;
        for (std::size_t i = 0; i <= kFrame; ++i) sum += byte(frame, i);
        // The checksum byte is part of the sum, and the low seven bits of all 18 bytes must come
        // to zero.
        if ((sum & 0x7f) != 0) return ScaleParse::err("Toledo 校验字节不符");
    }
    std::uint8_t swa = byte(frame, 1);
    std::uint8_t swb = byte(frame, 2);
    if (swb & 0x04) return ScaleParse::overload();

    std::string field;
    for (char c : frame.substr(4, 6))
        if (c != ' ') field.push_back(c);
    auto raw = parse_weight_field(field);
    if (!raw) return ScaleParse::err(fmt::format("重量字段不是数字：{}", lossy_utf8(field)));

    // Digits 12345 with low bits 2 stay 12345, with 4 become 123.45 and with 0 become 1234500.
    int exponent = 2 - static_cast<int>(swa & 7);
    double value = static_cast<double>(*raw);
    // Negative exponents divide by an exact power of ten: 12345 / 100 is the double nearest
    // 123.45, while multiplying by an inexact 0.01 could miss it. unit_to_grams counts the value's
    // decimals, so a stray last digit would spoil its rounding.
    value = exponent >= 0 ? value * std::pow(10.0, exponent) : value / std::pow(10.0, -exponent);
    if (swb & 0x02) value = -value;
    std::string unit = (swb & 0x10) ? "kg" : "lb";
    auto grams = sp::unit_to_grams(unit, value);
    if (!grams) return ScaleParse::err("单位无法换算");
    return ScaleParse::of(ScaleReading{*grams, unit, (swb & 0x08) == 0});
}

}  // namespace plenwarth::scale_proto_toledo
