// The realtime frame reader on arbitrary texts. A frame it reads must come
// back the same from its own fields, and a change notice's record is always
// an object; the outgoing frames built from what was read stay JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cloud/realtime.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth::cloud;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto frame = read_phx_frame(text);
    if (!frame) return 0;
    nlohmann::json again{{"event", frame->event}, {"payload", frame->payload}};
    if (!frame->topic.empty()) again["topic"] = frame->topic;
    if (frame->ref) again["ref"] = *frame->ref;
    if (frame->join_ref) again["join_ref"] = *frame->join_ref;
    auto back =
        read_phx_frame(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!back || back->event != frame->event || back->topic != frame->topic ||
        back->ref != frame->ref || back->join_ref != frame->join_ref ||
        back->payload != frame->payload)
        std::abort();
    if (auto rec = insert_record(*frame); rec && !rec->is_object()) std::abort();
    auto out = nlohmann::json::parse(
        phx_join(frame->topic, frame->ref.value_or("1"), frame->payload), nullptr, false);
    if (out.is_discarded() || out["event"] != "phx_join") std::abort();
    return 0;
}
