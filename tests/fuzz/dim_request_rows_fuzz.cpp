// Cloud measurement request rows, designation rows and measuring results as
// arbitrary JSON: reading never throws; a parsed row's texts are trimmed and
// never blank where required; every outcome gives a body whose `status` is
// the status text returned, with `completed_at` as given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "base/time.hpp"
#include "config/scales.hpp"
#include "dimensioning/measure_requests.hpp"

using namespace plenwarth;
using namespace plenwarth::dimensioning;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto value = nlohmann::json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    const auto now = *parse_rfc3339("2026-03-07T10:00:00Z");
    std::vector<nlohmann::json> rows;
    if (value.is_array())
        rows.assign(value.begin(), value.end());
    else
        rows.push_back(value);
    for (const auto& row : rows) {
        if (auto r = parse_request(row)) {
            for (const std::string* t : {&r->id, &r->hub_id, &r->iot_device_id, &r->status})
                if (t->empty() || trim(*t) != *t) std::abort();
            (void)is_claimable(*r, "hub-7", now);
            (void)is_recoverable_claimed(*r, "hub-7", now);
            std::vector<ScaleEntry> scales(2);
            scales[0].name = "S1";
            scales[1].name = r->subject_type;
            (void)resolve_scale_with_hint(scales, r->scale_hint, r->station_id);
        }
        for (auto weight : {std::optional<std::int64_t>{}, std::optional<std::int64_t>{5}}) {
            auto [status, body] =
                writeback_for(outcome_from_measure_result_detailed(row, weight, "S1"), "T");
            if (body.value("status", "") != status || body.value("completed_at", "") != "T")
                std::abort();
        }
    }
    (void)parse_designations(rows);
    return 0;
}
