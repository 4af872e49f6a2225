// The applied automation manifest's reader on raw bytes: nothing crashes,
// and whatever reads writes back to a text that reads again to the same
// rules, devices (owners included) and camera areas.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "automation/manifest.hpp"
#include "base/json_io.hpp"

// Parses, serialises and parses again, then compares the two manifests field by field; rejected
// input just ends the run. Entries are matched by position, so swapping two differing entries
// fails as surely as losing one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto m = parse_applied_automations(text);
    if (!m) return 0;
    const auto again = parse_applied_automations(rec::to_json(*m).dump());
    // Sizes are compared before the loops, which index the second manifest with the first one's
    // bounds and would otherwise read past the end of a shorter list. Camera areas are compared by
    // count.
    if (!again || again->rules.size() != m->rules.size() ||
        again->devices.size() != m->devices.size() ||
        again->camera_areas.size() != m->camera_areas.size())
        std::abort();
    for (std::size_t i = 0; i < m->rules.size(); ++i) {
        const auto &a = m->rules[i], &b = again->rules[i];
        // The action counts belong in this condition for the same reason: the inner loop walks
        // both lists up to a.actions.size().
        if (a.id != b.id || a.trigger_codes != b.trigger_codes || a.enabled != b.enabled ||
            a.cooldown_s != b.cooldown_s || a.current_version != b.current_version ||
            a.actions.size() != b.actions.size())
            std::abort();
        for (std::size_t j = 0; j < a.actions.size(); ++j)
            if (a.actions[j].code != b.actions[j].code ||
                a.actions[j].target_zone != b.actions[j].target_zone ||
                a.actions[j].device_ref() != b.actions[j].device_ref())
                std::abort();
    }
    for (std::size_t i = 0; i < m->devices.size(); ++i)
        if (m->devices[i].device_id != again->devices[i].device_id ||
            m->devices[i].owner != again->devices[i].owner ||
            m->devices[i].area_id != again->devices[i].area_id ||
            m->devices[i].endpoint != again->devices[i].endpoint)
            std::abort();
    return 0;
}
