// The applied activations file's reader: nothing crashes, and whatever reads
// is one object whose items all come back for their own camera and whose
// record writes back to a text that reads again with the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_io.hpp"
#include "vision/vision_activation.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto a = parse_applied_activations(text);
    if (!a) return 0;
    for (const auto& item : a->items)
        if (runnable_for_camera(*a, item.camera_id).empty()) std::abort();
    const auto again = parse_applied_activations(rec::to_json(*a).dump());
    if (!again || again->items.size() != a->items.size() ||
        again->manifest_mode() != a->manifest_mode())
        std::abort();
    for (std::size_t i = 0; i < a->items.size(); ++i)
        if (again->items[i].camera_id != a->items[i].camera_id ||
            again->items[i].detector_code != a->items[i].detector_code)
            std::abort();
    return 0;
}
