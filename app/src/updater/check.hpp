#pragma once
// Recording the answer of an update check: the service's last check, the
// three "available_*" keys of update-state.json and the tray text; and the
// last check restored from the file at start-up.
#include <nlohmann/json.hpp>
#include <optional>

#include "updater/service.hpp"
#include "upgrade/release_updater.hpp"

namespace plenwarth::updater {

// The window's record: "available", "currentVersion", "version", "notes",
// "publishedAt", every key present.
nlohmann::ordered_json check_result_json(const CheckResult& result);

// The answer for `update` (none: no newer version), with the running version.
CheckResult check_result_of(const std::optional<upgrade::ReleaseUpdate>& update);

// Records a successful check's answer: `service.last_check`, then
// "available_version", "available_notes" and "available_published_at" of
// update-state.json (all null without an update), then the tray text.
void record_check(UpdaterService& service, const std::optional<upgrade::ReleaseUpdate>& update);

// The start-up's view of update-state.json: when its available version is
// the running one, the three available keys are cleared and nothing is
// restored; when it names another version, `service.last_check` holds it.
void restore_last_check(UpdaterService& service);

// Downloads and proves `update`'s package into <data>/updates/, handing each
// chunk's size and the announced total to `progress`; the verified package,
// held by nobody yet, or the download's error text.
Result<PendingInstall> download_verified(const upgrade::ReleaseUpdate& update,
                                         const upgrade::DownloadProgress& progress);

}  // namespace plenwarth::updater
