// Any JSON as the answer of the still-frame sign request: nothing crashes,
// and a frame gets an upload address only from an item of its camera whose
// "ok" is true and whose "uploadUrl" is a text; any other answer drops it.
//
// Input: a JSON text (the frame is origin "vision", camera "c1").
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "vision/framepipe/loop.hpp"

namespace {

using nlohmann::json;

// The first item of the camera, or null.
const json* first_item(const json& answer) {
    if (!answer.is_object() || !answer.contains("items") || !answer["items"].is_array())
        return nullptr;
    for (const auto& item : answer["items"]) {
        if (item.is_object() && item.contains("origin") && item.contains("cameraId") &&
            item["origin"] == "vision" && item["cameraId"] == "c1")
            return &item;
    }
    return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const json answer = json::parse(reinterpret_cast<const char*>(data),
                                    reinterpret_cast<const char*>(data) + size, nullptr, false);
    const auto url = plenwarth::signed_upload_url(answer, "vision", "c1");
    const json* item = first_item(answer);
    const bool uploads = item && item->contains("ok") && (*item)["ok"] == true &&
                         item->contains("uploadUrl") && (*item)["uploadUrl"].is_string();
    if (url.has_value() != uploads) std::abort();
    if (url && *url != (*item)["uploadUrl"].get<std::string>()) std::abort();
    return 0;
}
