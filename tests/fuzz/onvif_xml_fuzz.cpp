// The readers of camera SOAP answers on arbitrary documents: the XML element
// list keeps its descendant ranges nested, every reader returns (never
// crashes), what it returns is trimmed text with no user information, and the
// resolved-stream cache reader writes back what it read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "base/xml.hpp"
#include "camera/onvif.hpp"
#include "camera/vision_source.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void element_ranges(std::string_view text) {
    auto doc = plenwarth::parse_xml(text);
    if (!doc) {
        check(!doc.error().empty());
        return;
    }
    const auto all = doc->elements();
    check(!all.empty());
    check(all[0].end == all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        check(all[i].end > i && all[i].end <= all.size());
        // A descendant's range lies inside its ancestor's.
        for (std::size_t j = i + 1; j < all[i].end && j < i + 64; ++j)
            check(all[j].end <= all[i].end);
    }
}

void readers(std::string_view text) {
    using namespace plenwarth;
    for (const char* name : {"Uri", "Name", "Width", "Model"}) {
        if (auto t = tag_text(text, name)) check(!t->empty() && trim(*t) == *t);
    }
    (void)tag_int(text, "Width");
    for (const auto& p : parse_profiles(text)) (void)p;
    (void)parse_device_information(text);
    (void)parse_system_date_and_time(text);
    (void)body_signals_auth_failure(text);
    const std::string stripped = strip_userinfo(text);
    check(strip_userinfo(stripped) == stripped);
    (void)decode_to_utf8(text, "GBK");
}

void cache_round_trip(std::string_view text) {
    auto map = plenwarth::parse_resolved_cache(text);
    if (!map) return;
    const std::string written = plenwarth::resolved_cache_text(*map);
    auto again = plenwarth::parse_resolved_cache(written);
    check(again.has_value() && *again == *map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    element_ranges(text);
    readers(text);
    cache_round_trip(text);
    return 0;
}
