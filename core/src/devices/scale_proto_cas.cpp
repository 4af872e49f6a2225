/*
 * Frames and parses two layouts of the same kind of data: a fixed 22-byte record and a looser
 * comma-separated line. The framer tries the record first and otherwise hands the buffer to the
 * generic line framer; the parser then tells the two apart by length and comma positions. Both
 * paths share judge_status for the status word and finish for the unit conversion.
 */
#include "devices/scale_proto_cas.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "devices/scale_proto_generic.hpp"

namespace plenwarth::scale_proto_cas {

namespace sp = scale_protocols;

namespace {
constexpr std::size_t kRecord = 22;

// Stable flag of a status text; nothing for overload (reported by `overload`).
std::optional<ScaleParse> judge_status(std::string_view status, bool& stable) {
    if (status == "ST") {
        stable = true;
    } else if (status == "US") {
        stable = false;
    } else if (status == "OL") {
        return ScaleParse::overload();
    } else {
        return ScaleParse::err(fmt::format("CAS 状态头无法识别：{}", lossy_utf8(status)));
    }
    // Nothing means carry on with `stable` set; a returned parse ends the caller at once.
    return std::nullopt;
}

ScaleParse finish(double value, std::string_view unit_text, bool stable) {
    std::string unit = to_lower_ascii(trim(unit_text));
    auto grams = sp::unit_to_grams(unit, value);
    if (!grams) return ScaleParse::err(fmt::format("CAS 单位无法换算：{}", unit));
    return ScaleParse::of(ScaleReading{*grams, std::move(unit), stable});
}
}  // namespace

std::optional<ScaleFrame> cas_framer(std::string_view buffer) {
    // The size test comes first because the other tests index up to byte 21.
    if (buffer.size() >= kRecord && buffer[20] == '\r' && buffer[21] == '\n' && buffer[2] == ',' &&
        buffer[5] == ',' && buffer[7] == ',' && buffer[9] == ',')
        return ScaleFrame{std::string(buffer.substr(0, kRecord)), kRecord};
    return scale_proto_generic::line_framer(buffer);
}

ScaleParse parse_cas(std::string_view frame, const std::optional<std::string>&) {
    bool stable = false;
    // The record keeps its CR LF, which is what makes it 22 bytes long here. In
    // "ST,GS,1,0,+001.234kg" the data is bytes 10 to 17 and the unit bytes 18 and 19, giving 1234
    // g.
    if (frame.size() == kRecord && frame[2] == ',' && frame[5] == ',' && frame[9] == ',') {
        if (auto verdict = judge_status(frame.substr(0, 2), stable)) return *verdict;
        std::string data = lossy_utf8(frame.substr(10, 8));
        std::string_view trimmed = trim(data);
        auto value = sp::parse_decimal(trimmed);
        if (!value) return ScaleParse::err(fmt::format("CAS 数据字段不是数字：{}", trimmed));
        return finish(*value, lossy_utf8(frame.substr(18, 2)), stable);
    }

    std::string decoded = lossy_utf8(frame);
    std::string_view text = trim(decoded);
    std::size_t first = text.find(',');
    // With no first comma the search must not run: npos + 1 wraps to 0 and would start over.
    std::size_t second = first == std::string_view::npos ? first : text.find(',', first + 1);
    if (second == std::string_view::npos)
        return ScaleParse::err(fmt::format("CAS 帧字段不全：{}", text));
    if (auto verdict = judge_status(text.substr(0, first), stable)) return *verdict;
    std::string_view rest = text.substr(second + 1);
    auto number = sp::scan_number(rest, 0);
    if (!number) return ScaleParse::err(fmt::format("CAS 数据没有数字：{}", rest));
    // All text after the number has to be the unit: "ST,GS,+1.234kg" leaves "kg".
    return finish(number->first, rest.substr(number->second), stable);
}

}  // namespace plenwarth::scale_proto_cas
