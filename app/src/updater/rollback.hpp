#pragma once
// The local backup of the running release and what a rollback to it checks.
//
// The installation is a user-owned folder R with `releases/<version>/` (an
// install prefix: VERSION, bin/plenwarth, share/plenwarth/) and `current`, a
// relative link to one release; the program always starts as
// R/current/bin/plenwarth. Before each installation the running release is
// copied to <data>/rollback/release; a rollback stages that copy beside the
// releases and checks it before anything the next start uses changes.
//
// Synchronous; runs on the caller's thread and waits for "/bin/cp".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace plenwarth::updater {

// The release folder of the running program: X when `executable` is
// X/bin/plenwarth with X = R/releases/<v> and R/current a symbolic link;
// none otherwise (not running from an installation).
std::optional<std::filesystem::path> app_bundle_of(const std::filesystem::path& executable);
// app_bundle_of() of the running executable (/proc/self/exe).
std::optional<std::filesystem::path> current_app_bundle();

// config_dir()/rollback/release: the backup of the release that ran before
// the last installation.
std::filesystem::path backup_path();

// Copies `bundle` with "/bin/cp -R" beside backup_path() and, only when the
// copy succeeded, swaps it in for the backup there; a failed copy leaves the
// old backup as it was. The result is the version copied (current_version()).
Result<std::string> backup_app(const std::optional<std::filesystem::path>& bundle);
// backup_app(current_app_bundle()).
Result<std::string> backup_current_app();

// Total size of the files under `dir`, following linked folders; a link
// counts its own size; what cannot be read counts 0. Never fails.
std::uint64_t dir_size_bytes(const std::filesystem::path& dir);

// Checks a staged copy of the backup before it is switched in: a VERSION
// file, a non-empty bin/ folder, and at least four fifths of the backup's
// size (an empty backup skips the size rule).
Status validate_staged_app(const std::filesystem::path& staged,
                           const std::filesystem::path& backup);

// Whether a rollback is possible and to which version, as the window shows it.
struct RollbackInfo {
    bool available = false;
    std::optional<std::string> version;
    std::optional<std::string> reason;
    bool operator==(const RollbackInfo&) const = default;
};
// Available when the backup exists, with "mac_backup_version" of
// update-state.json, else its "last_good_version".
RollbackInfo rollback_info();

class UpdaterApp;

// The rollback: with the running release `bundle`, stages the backup as
// R/releases/.rollback-staging, checks it (validate_staged_app), renames it
// to R/releases/<its VERSION> (replacing a folder of that name that is not
// the running one), switches R/current to it, writes rollback-done (the
// version rolled back from) and appends the start and done lines to
// rollback.log. Until the switch nothing the next start uses has changed.
// The result is the program to start: R/current/bin/plenwarth.
Result<std::filesystem::path> switch_to_backup(const std::optional<std::filesystem::path>& bundle);

// One installation or rollback of the process at a time: held by
// UpdaterService::install_pending_inner_ex from its generation check through
// the install and the restart, and by rollback_release. The attempts share
// the staging folder, current.new, the trial HOME and the backup.
std::mutex& install_lock();

// switch_to_backup() of the running release, then `after_switch` (the
// caller's success line), then the restored program in place of this
// process. Returns only on failure: a failed start switches R/current
// back, removes rollback-done and logs the failure in rollback.log.
// Rollbacks and installations of one process never overlap (install_lock).
Status rollback_macos(UpdaterApp& app, const std::function<void()>& after_switch);
// rollback_macos() from the release `bundle`.
Status rollback_release(UpdaterApp& app, const std::optional<std::filesystem::path>& bundle,
                        const std::function<void()>& after_switch);

}  // namespace plenwarth::updater
