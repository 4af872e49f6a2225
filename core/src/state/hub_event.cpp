/*
 * Turns a bus event into its name and its JSON text. The alternative held in `body` decides both:
 * its index picks the name and its type picks the data keys.
 */
#include "state/hub_event.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "base/json_access.hpp"

namespace plenwarth {

std::string_view HubEvent::name() const {
    // The entries must keep the order of the alternatives in `body`: a ScaleWeight has index 3 and
    // so gives "scale.weight". Reordering one side alone would send wrong names without a compile
    // error.
    constexpr std::array<std::string_view, 4> names{"print.job_completed", "printer.discovered",
                                                    "device.status_changed", "scale.weight"};
    return names[body.index()];
}

std::string HubEvent::to_text() const {
    // ordered_json keeps insertion order, so the order of the assignments below is the order in
    // the text.
    nlohmann::ordered_json data = nlohmann::ordered_json::object();
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, PrintJobCompleted>) {
                data["job_id"] = b.job_id;
                data["ok"] = b.ok;
                // An empty optional leaves its key out instead of writing null.
                if (b.error) data["error"] = *b.error;
                if (b.outcome) data["outcome"] = *b.outcome;
                if (b.paper) data["paper"] = *b.paper;
            } else if constexpr (std::is_same_v<B, PrinterDiscovered>) {
                auto list = nlohmann::ordered_json::array();
                for (const auto& p : b.printers) list.push_back(to_json(p));
                data["printers"] = std::move(list);
            } else if constexpr (std::is_same_v<B, DeviceStatusChanged>) {
                data["device_id"] = b.device_id;
                data["state"] = b.state;
            } else {
                data["device_id"] = b.device_id;
                data["weight_g"] = b.weight_g;  // not finite: written as null
                data["unit"] = b.unit;
                data["stable"] = b.stable;
            }
        },
        body);
    nlohmann::ordered_json ev = nlohmann::ordered_json::object();
    ev["event"] = std::string(name());
    ev["data"] = std::move(data);
    return json_access::compact_text(ev);
}

}  // namespace plenwarth
