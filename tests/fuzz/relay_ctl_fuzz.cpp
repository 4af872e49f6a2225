// The relay's control frame reader on arbitrary texts: it never fails, and
// what it reads is consistent with the text: a variant other than Other comes
// only from a JSON object whose "type" names it, and the same frame written
// again from the variant reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "packvideo/cloud/b3_relay.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    using Kind = RelayCtl::Kind;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const RelayCtl ctl = parse_relay_ctl(text);
    if (ctl.kind == Kind::Other) return 0;
    const auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object() || !v.contains("type") || !v["type"].is_string())
        std::abort();
    nlohmann::json again;
    switch (ctl.kind) {
        case Kind::PeerJoined: again = {{"type", "peer_joined"}}; break;
        case Kind::PeerGone: again = {{"type", "peer_gone"}}; break;
        case Kind::PeerTimeout: again = {{"type", "error"}, {"code", "peer_timeout"}}; break;
        case Kind::Seek: again = {{"type", "seek"}, {"byte_offset", ctl.offset}}; break;
        case Kind::EndAck: again = {{"type", "end_ack"}}; break;
        case Kind::Error: again = {{"type", "error"}, {"code", ctl.code}}; break;
        case Kind::Other: break;
    }
    if (ctl.kind != Kind::Seek && ctl.offset != 0) std::abort();
    if (ctl.kind != Kind::Error && !ctl.code.empty()) std::abort();
    if (parse_relay_ctl(relay_frame_text(again)) != ctl) std::abort();
    return 0;
}
