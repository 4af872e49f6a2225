// Serial scale framers and parsers on arbitrary bytes. The first byte picks
// the preset and a unit hint, the second the read size; the rest is the byte
// stream, fed to the preset's framer as the reader thread does. Each frame is
// also given to every parser, and the number and unit scanners run on it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.hpp"
#include "devices/scale_proto_and.hpp"
#include "devices/scale_proto_cas.hpp"
#include "devices/scale_proto_generic.hpp"
#include "devices/scale_proto_nci.hpp"
#include "devices/scale_proto_toledo.hpp"
#include "devices/scale_protocols.hpp"

using namespace plenwarth;

namespace {

constexpr const char* kCodes[] = {"generic_ascii", "toledo_continuous", "nci",
                                  "cas",           "and_stream",        "custom_ascii"};
const std::optional<std::string> kHints[] = {std::nullopt, "lb", "pcs", " KG "};
constexpr ScaleParser kParsers[] = {scale_proto_generic::parse_generic,
                                    scale_proto_toledo::parse_toledo, scale_proto_nci::parse_nci,
                                    scale_proto_cas::parse_cas, scale_proto_and::parse_and};

void check(bool ok) {
    if (!ok) std::abort();
}

void parse_everywhere(std::string_view frame, const std::optional<std::string>& hint) {
    for (ScaleParser parse : kParsers) {
        ScaleParse p = parse(frame, hint);
        if (p.kind == ScaleParse::Kind::Reading) check(!p.reading.unit.empty());
        if (p.kind == ScaleParse::Kind::Error) check(!p.error.empty());
    }
    std::string text = lossy_utf8(frame);
    if (auto n = scale_protocols::scan_number(text, 0)) check(n->second <= text.size());
    if (auto u = scale_protocols::scan_unit(text, 0)) check(u->second <= text.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const char* code = kCodes[data[0] % 6];
    const auto& hint = kHints[(data[0] / 6) % 4];
    const std::size_t chunk = 1 + data[1] % 64;
    std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);

    ScaleSettings entry;
    entry.unit_hint = hint;
    auto preset = std::string_view(code) == "custom_ascii"
                      ? std::optional(scale_protocols::resolve_custom(entry))
                      : scale_protocols::resolve(code, &entry);
    check(preset.has_value());

    std::string buffer;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        buffer.append(stream.substr(at, chunk));
        while (true) {
            auto frame = preset->framer(buffer);
            if (!frame) break;
            // Framers consume something, never more than they were given, and
            // a frame never holds more than it consumed.
            check(frame->consumed > 0 && frame->consumed <= buffer.size());
            check(frame->bytes.size() <= frame->consumed);
            buffer.erase(0, frame->consumed);
            if (!frame->bytes.empty()) parse_everywhere(frame->bytes, preset->unit_hint);
        }
        // The receive buffer stays bounded whatever arrives.
        check(buffer.size() <= 512);
    }
    return 0;
}
