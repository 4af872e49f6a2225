// The readers of camera SOAP answers on arbitrary documents: the XML element
// list keeps its descendant ranges nested and stays within the element and
// depth caps, every reader returns (never crashes), a profile list within its
// cap, what it returns is trimmed text with no user information, and the
// resolved-stream cache reader writes back what it read. The discovery
// readers: a document read as far as it goes keeps its ranges nested at any
// cut, and a reply gives devices with distinct hosts free of user information and paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/charset.hpp"
#include "base/text.hpp"
#include "base/xml.hpp"
#include "camera/onvif.hpp"
#include "camera/vision_discovery/lan_scan.hpp"
#include "camera/vision_discovery/scope.hpp"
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
    check(all.size() <= plenwarth::kXmlMaxElements);
    std::vector<std::size_t> open;  // ends of the elements around the current one
    for (std::size_t i = 0; i < all.size(); ++i) {
        check(all[i].end > i && all[i].end <= all.size());
        // A descendant's range lies inside its ancestor's.
        for (std::size_t j = i + 1; j < all[i].end && j < i + 64; ++j)
            check(all[j].end <= all[i].end);
        while (!open.empty() && open.back() <= i) open.pop_back();
        open.push_back(all[i].end);
        check(open.size() <= plenwarth::kXmlMaxDepth);
    }
}

void readers(std::string_view text) {
    using namespace plenwarth;
    for (const char* name : {"Uri", "Name", "Width", "Model"}) {
        if (auto t = tag_text(text, name)) check(!t->empty() && trim(*t) == *t);
    }
    (void)tag_int(text, "Width");
    check(parse_profiles(text).size() <= kOnvifMaxProfiles);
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

void ranges_nest(const plenwarth::XmlDocument& doc) {
    const auto all = doc.elements();
    for (std::size_t i = 0; i < all.size(); ++i) {
        check(all[i].end > i && all[i].end <= all.size());
        for (std::size_t j = i + 1; j < all[i].end && j < i + 64; ++j)
            check(all[j].end <= all[i].end);
    }
}

void discovery_readers(std::string_view text) {
    namespace vd = plenwarth::vision_discovery;
    // Read whole and cut in half: never an error below the size limit.
    for (const std::string_view part : {text, text.substr(0, text.size() / 2)}) {
        auto doc = plenwarth::parse_xml_prefix(part);
        if (!doc) {
            // Only a cap refuses a prefix read.
            check(doc.error().starts_with("too many elements") ||
                  doc.error().starts_with("elements nested too deeply"));
            continue;
        }
        check(doc->elements().size() <= plenwarth::kXmlMaxElements);
        ranges_nest(*doc);
    }
    const auto devices = vd::parse_probe_matches(text);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const std::string& host = devices[i].host;
        check(host.find('@') == std::string::npos && host.find('/') == std::string::npos);
        for (std::size_t j = i + 1; j < devices.size(); ++j) check(devices[j].host != host);
    }
    for (const auto word : plenwarth::split_ascii_whitespace(text)) {
        if (auto ep = vd::xaddr_endpoint(word)) check(ep->host.find('@') == std::string::npos);
        const auto hp = vd::parse_host_port(word);
        const std::string url_host = vd::host_for_url(hp.host);
        check(vd::host_for_url(url_host) == url_host);
        if (auto a = vd::read_ip_address(hp.host)) (void)vd::check_ip_scope(*a, {});
    }
    (void)vd::scope_value(text, "name");
    (void)vd::all_tag_text(text, "XAddrs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    element_ranges(text);
    readers(text);
    cache_round_trip(text);
    discovery_readers(text);
    return 0;
}
