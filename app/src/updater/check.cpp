#include "updater/check.hpp"

#include "updater/updater.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

nlohmann::ordered_json check_result_json(const CheckResult& r) {
    nlohmann::ordered_json j;
    j["available"] = r.available;
    j["currentVersion"] = r.current_version;
    j["version"] = json_or_null(r.version);
    j["notes"] = json_or_null(r.notes);
    j["publishedAt"] = json_or_null(r.published_at);
    return j;
}

CheckResult check_result_of(const std::optional<upgrade::ReleaseUpdate>& update) {
    CheckResult r{.current_version = upgrade::current_version()};
    if (!update) return r;
    r.available = true;
    r.version = update->version;
    r.notes = update->notes;
    if (update->pub_date) r.published_at = upgrade::format_published_at(*update->pub_date);
    return r;
}

void record_check(UpdaterService& service, const std::optional<upgrade::ReleaseUpdate>& update) {
    const CheckResult result = check_result_of(update);
    service.last_check.set(result);
    upgrade::with_state([&](upgrade::UpdateState& s) {
        s.available_version = result.version;
        s.available_notes = result.notes;
        s.available_published_at = result.published_at;
    });
    refresh_tray_tooltip();
}

void restore_last_check(UpdaterService& service) {
    const upgrade::UpdateState state = upgrade::UpdateState::load();
    if (!state.available_version) return;
    const std::string running = upgrade::current_version();
    if (*state.available_version == running) {
        upgrade::with_state([](upgrade::UpdateState& s) {
            s.available_version.reset();
            s.available_notes.reset();
            s.available_published_at.reset();
        });
        return;
    }
    service.last_check.set(CheckResult{.available = true,
                                       .current_version = running,
                                       .version = state.available_version,
                                       .notes = state.available_notes,
                                       .published_at = state.available_published_at});
}

}  // namespace plenwarth::updater
