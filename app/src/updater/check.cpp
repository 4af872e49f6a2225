/*
 * Asks the release server for a newer version and puts the answer in three places: the service's
 * last check in memory, the available keys of the state file and the tray text. A check runs from
 * do_check through record_check, while restore_last_check goes the other way at start-up, from the
 * file into memory. Downloading is a separate step that begins with the release a check returned
 * and ends with a PendingInstall handed to the caller. A failed check returns its error text
 * before anything is recorded, so the previous answer stays.
 */
#include "updater/check.hpp"

#include <fmt/format.h>

#include "config/paths.hpp"
#include "updater/tray_text.hpp"
#include "upgrade/download_base.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {

nlohmann::ordered_json check_result_json(const CheckResult& r) {
    // ordered_json keeps insertion order, so the assignments below also fix the order of the keys
    // in the output.
    nlohmann::ordered_json j;
    j["available"] = r.available;
    j["currentVersion"] = r.current_version;
    j["version"] = json_access::or_null<nlohmann::ordered_json>(r.version);
    j["notes"] = json_access::or_null<nlohmann::ordered_json>(r.notes);
    j["publishedAt"] = json_access::or_null<nlohmann::ordered_json>(r.published_at);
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
    // The three keys are assigned even when the result holds none, so a check that finds nothing
    // wipes an earlier offer: with 2.1 in the file and no newer release now, they end up empty.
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
    // After an update the file can still name the version that was on offer and is now running.
    // Restoring it would offer the station its own version.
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

Result<std::optional<upgrade::ReleaseUpdate>> UpdaterService::do_check() {
    // The check itself does not use the key. Testing it first ends the check before any request
    // when a download could not be verified afterwards.
    if (auto key = upgrade::update_pubkey(); !key)
        return fail(fmt::format("更新服务没准备好：{}", key.error()));
    const std::string base = upgrade::download_base();
    auto found = upgrade::fetch_release(base + std::string(upgrade::kAppManifestPath),
                                        upgrade::current_version());
    if (!found)
        return fail(fmt::format("检查更新失败，请确认网络通畅后重试。（{}）", found.error()));
    upgrade::refresh_rollback_cache(base + std::string(upgrade::kHubManifestPath));
    record_check(*this, *found);
    return *found;
}

Result<PendingInstall> download_verified(const upgrade::ReleaseUpdate& update,
                                         const upgrade::DownloadProgress& progress) {
    auto key = upgrade::update_pubkey();
    if (!key) return fail(key.error());
    auto file = upgrade::download_package(update, config_dir() / "updates", *key, progress);
    if (!file) return fail(file.error());
    // The digest is the one the release announced, not one computed here;
    // PluginInstallExecutor::install compares the file with it again before unpacking.
    return PendingInstall{.snapshot = {.version = update.version, .phase = "downloading"},
                          .version = update.version,
                          .notes = update.notes,
                          .package = *file,
                          .sha256 = update.sha256,
                          .size = update.size};
}

// The download reports sizes alone; the callback adds the version they belong to.
Result<PendingInstall> UpdaterService::download_update(const upgrade::ReleaseUpdate& update) {
    return download_verified(update,
                             [&](std::uint64_t bytes, std::optional<std::uint64_t> announced) {
                                 on_download_progress(update.version, bytes, announced);
                             });
}

}  // namespace plenwarth::updater
