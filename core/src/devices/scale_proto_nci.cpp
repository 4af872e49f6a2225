/*
 * Frames replies by their ETX and reads weight, unit and motion from one reply. The first CR
 * divides the frame: the weight line lies before it, the status bytes after it. The LF check at
 * the front comes first, so a reply whose beginning was lost never yields a weight.
 */
#include "devices/scale_proto_nci.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::scale_proto_nci {

namespace sp = scale_protocols;

namespace {
constexpr std::size_t kFlushBytes = 512;
}

std::optional<ScaleFrame> nci_framer(std::string_view buffer) {
    std::size_t etx = buffer.find('\x03');
    if (etx != std::string_view::npos)
        return ScaleFrame{std::string(buffer.substr(0, etx)), etx + 1};
    // The bytes are discarded, but their count is still reported so that the caller removes them.
    if (buffer.size() > kFlushBytes) return ScaleFrame{{}, buffer.size(), true};
    return std::nullopt;
}

ScaleParse parse_nci(std::string_view frame, const std::optional<std::string>&) {
    // Every reply starts with LF: anything else is the tail of a reply.
    if (frame.empty() || frame.front() != '\n')
        return ScaleParse::err("NCI 回复不完整：开头不是换行");
    // Without a CR the whole frame is the weight line and the status stays empty.
    std::size_t cr = frame.find('\r');
    std::string decoded = lossy_utf8(frame.substr(0, cr));
    std::string_view line = trim(decoded);
    if (line == "?") return ScaleParse::err("秤回了无法识别的命令响应");

    auto number = sp::scan_number(line, 0);
    if (!number) return ScaleParse::err(fmt::format("NCI 重量行没有数字：{}", line));
    auto [value, end] = *number;
    std::string unit = to_lower_ascii(trim(line.substr(end)));
    // Narrower than unit_to_grams, which would also take "t", "mg" and "lbs".
    if (unit != "g" && unit != "kg" && unit != "lb" && unit != "oz")
        return ScaleParse::err(fmt::format("NCI 单位无法识别：{}", unit));
    auto grams = sp::unit_to_grams(unit, value);
    if (!grams) return ScaleParse::err("单位无法换算");

    std::string status;
    if (cr != std::string_view::npos) {
        for (char c : frame.substr(cr))
            if (c != '\r' && c != '\n') status.push_back(c);
    }
    // Tests the third status byte from the end; a shorter status counts as stable. For LF "1.25lb"
    // CR LF "400" CR the tested byte is '4' (0x34), which has bit 0x04 set, so 566.9904625 g is
    // reported as not stable.
    bool stable =
        status.size() <= 2 || (static_cast<std::uint8_t>(status[status.size() - 3]) & 0x04) == 0;
    return ScaleParse::of(ScaleReading{*grams, std::move(unit), stable});
}

}  // namespace plenwarth::scale_proto_nci
