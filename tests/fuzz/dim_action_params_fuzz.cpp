// The measuring and calibrating actions' parameter stages on arbitrary JSON
// params: never a throw; an accepted subject has one of the three types and
// a weight of at least 1; an accepted block has three finite sides above 0;
// an accepted dual calibration has finite marks and a block size whenever a
// block cloud was given.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/json_access.hpp"
#include "localapi/dim_params.hpp"

using namespace plenwarth;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto params = nlohmann::json::parse(text, nullptr, false);
    if (params.is_discarded()) return 0;
    if (auto s = dim_params::subject_from_params(params)) {
        if (s->subject_type != "item" && s->subject_type != "carton" && s->subject_type != "pallet")
            std::abort();
        if (s->weight_g && *s->weight_g < 1) std::abort();
    }
    (void)dim_params::seed_member(params, "simulate_seed");
    (void)dim_params::dual_frame_from_params(params, "cloud_path_a", "captured_at_ms_a");
    (void)dim_params::resolve_cloud_path(json_access::text(params, "cloud_path"),
                                         json_access::text(params, "capture_cloud_path"));
    if (auto k = dim_params::parse_known_mm(params))
        for (double side : *k)
            if (!std::isfinite(side) || !(side > 0)) std::abort();
    if (auto d = dim_params::dual_calibration_params(params)) {
        for (const auto& [x, y] : d->marks)
            if (!std::isfinite(x) || !std::isfinite(y)) std::abort();
        if ((d->block_a || d->block_b) && !d->known_mm) std::abort();
    }
    return 0;
}
