// The closed-hours schedule built from any warehouse settings text: nothing
// crashes, every window kept is well formed, and the rules give a known
// severity and never let an intrusion count outside closed hours.
//
// Input: a JSON object with "closed_windows", "exemptions" and "timezone";
// any other text is taken as a time-zone name and as an "H:MM" text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json_io.hpp"
#include "base/time.hpp"
#include "vision/vision_rules.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    using nlohmann::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto m = parse_hhmm(text); m && *m > 1439) std::abort();

    json windows, exemptions;
    std::string zone(text);
    if (auto value = rec::parse_json_value(text); value && value->is_object()) {
        windows = value->value("closed_windows", json());
        exemptions = value->value("exemptions", json());
        const auto z = value->find("timezone");
        zone = z != value->end() && z->is_string() ? z->get<std::string>() : "";
    }
    const Schedule s = Schedule::from_settings(windows, exemptions, zone);
    for (const auto& w : s.closed_windows()) {
        if (w.days.empty() || w.start > 1439 || w.end > 1439) std::abort();
        for (auto d : w.days)
            if (d > 6) std::abort();
    }
    for (const char* at :
         {"2024-03-01T10:30:00Z", "2024-03-03T23:59:59.999Z", "1970-01-01T00:00:00Z",
          "2261-12-30T00:00:00Z", "1678-01-02T00:00:00Z", "2024-10-27T01:30:00Z"}) {
        const UtcTime now = *parse_rfc3339(at);
        for (const char* type : {"intrusion", "dock_door_open", "camera_offline", "other"}) {
            const auto r = rule_for(type, true, s, now);
            if (r.severity != "P1" && r.severity != "P2" && r.severity != "P3") std::abort();
            if (std::string_view(type) == "intrusion" && r.active &&
                (!s.is_closed(now) || s.is_exempt(now)))
                std::abort();
        }
    }
    return 0;
}
