// The relay gateway's readers on arbitrary bytes: the media-server log scan
// and the line classification, the control API's path answers, and the
// always-on camera list of the platform configuration. Nothing crashes; a
// scan's class is one of the known codes, it counts no more exits than the
// window has lines and keeps the offset it was given; every camera id read
// is non-empty and has no white space at its ends.
//
// Input: the first line is the session id, the rest the log window (also
// read as a path answer, a path list and a configuration value).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/relay_gateway.hpp"

namespace {

using namespace plenwarth::live_gateway;

bool known_class(std::string_view c) {
    namespace rc = relay_class;
    for (auto k :
         {rc::kMuxerMissing, rc::kHookExecFailed, rc::kDtlsHandshakeFailed, rc::kTlsVerifyFailed,
          rc::kWhipPushFailed, rc::kRunOnReadyFailed, rc::kPushConnectFailed, rc::kPushError})
        if (c == k) return true;
    return false;
}

void check(bool ok) {
    if (!ok) std::abort();
}

void check_ids(const std::vector<std::string>& ids) {
    for (const auto& id : ids) check(!id.empty() && plenwarth::trim(id) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto nl = input.find('\n');
    const auto session = input.substr(0, nl == input.npos ? 0 : nl);
    const auto text = nl == input.npos ? input : input.substr(nl + 1);

    const auto scan = scan_relay_log_text(text, session, size);
    check(scan.log_offset == size);
    check(scan.exits <= static_cast<std::uint32_t>(std::count(text.begin(), text.end(), '\n') + 1));
    if (scan.push_class) check(known_class(*scan.push_class));
    if (auto c = classify_stream_error_line(text)) check(known_class(*c));

    (void)parse_path_info(text);
    if (auto names = parse_paths_list(text))
        for (const auto& n : *names) (void)n.size();

    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_discarded()) check_ids(parse_always_on_cameras(doc));
    check_ids(parse_always_on_cameras(nlohmann::json(std::string(text))));
    return 0;
}
