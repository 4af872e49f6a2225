/*
 * Turns one fixed-column line into grams. The two-byte header picks overload, no reading or a
 * weight; a weight then takes its sign from column 3, its digits from columns 4 to 11 and its unit
 * from columns 12 to 14, so "ST,+00123.45  g" gives 123.45 g, stable.
 */
#include "devices/scale_proto_and.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::scale_proto_and {

namespace sp = scale_protocols;

ScaleParse parse_and(std::string_view frame, const std::optional<std::string>&) {
    // 2 + 1 + 1 + 8 + 3 columns: this check keeps every index and substr below within the frame.
    if (frame.size() < 15)
        return ScaleParse::err(fmt::format("A&D 帧长度不足（{} 字节）", frame.size()));
    std::string header = lossy_utf8(frame.substr(0, 2));
    if (header == "OL") return ScaleParse::overload();
    if (header == "QT") return ScaleParse::none();
    if (header != "ST" && header != "US")
        return ScaleParse::err(fmt::format("A&D 帧头无法识别：{}", header));
    if (frame[2] != ',') return ScaleParse::err("A&D 帧缺少逗号分隔");

    double sign = 1;
    if (frame[3] == '-') {
        sign = -1;
    } else if (frame[3] != ' ' && frame[3] != '+') {
        return ScaleParse::err(fmt::format("A&D 符号位异常：{}", lossy_utf8(frame.substr(3, 1))));
    }
    std::string data = lossy_utf8(frame.substr(4, 8));
    std::string_view trimmed = trim(data);
    auto value = sp::parse_decimal(trimmed);
    if (!value) return ScaleParse::err(fmt::format("A&D 数据不是数字：{}", trimmed));
    std::string unit = to_lower_ascii(trim(lossy_utf8(frame.substr(12, 3))));
    auto grams = sp::unit_to_grams(unit, sign * *value);
    if (!grams) return ScaleParse::err(fmt::format("A&D 单位无法换算：{}", unit));
    // "US" also yields a weight, only marked as not stable.
    return ScaleParse::of(ScaleReading{*grams, std::move(unit), header == "ST"});
}

}  // namespace plenwarth::scale_proto_and
