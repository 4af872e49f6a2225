#include "automation/edge_automation.hpp"

#include "base/atomic_file.hpp"
#include "base/json_io.hpp"

namespace plenwarth {

std::optional<ManifestAutomations> load_applied_automations(const std::filesystem::path& folder) {
    auto text = read_file(folder / kAppliedAutomationsFile);
    if (!text) return std::nullopt;
    auto value = rec::parse_json_value(*text);
    if (!value || !value->is_object()) return std::nullopt;
    return ManifestAutomations{std::move(*value)};
}

std::shared_ptr<EdgeAutomation> EdgeAutomation::create(std::filesystem::path folder,
                                                       std::string hub_id) {
    return std::make_shared<EdgeAutomation>(std::move(folder), std::move(hub_id));
}

void EdgeAutomation::set_hub_id(std::string hub_id) {
    std::lock_guard lock(mu_);
    hub_id_ = std::move(hub_id);
}

std::string EdgeAutomation::hub_id() const {
    std::lock_guard lock(mu_);
    return hub_id_;
}

std::vector<EdgeActionRecord> EdgeAutomation::on_event(
    const std::shared_ptr<EdgeAutomation>& engine, const AutomationEvent& event,
    const ManifestAutomations&, const std::optional<AppliedActivations>& activations) {
    if (!engine) return {};
    std::lock_guard lock(engine->mu_);
    engine->last_event_ = event;
    engine->last_had_activations_ = activations.has_value();
    return {};
}

std::optional<AutomationEvent> EdgeAutomation::last_event() const {
    std::lock_guard lock(mu_);
    return last_event_;
}

bool EdgeAutomation::last_had_activations() const {
    std::lock_guard lock(mu_);
    return last_had_activations_;
}

}  // namespace plenwarth
