/*
 * Loads and saves the self-update state and the operator's switches as two JSON files under
 * config_dir(). Schemas map the state's members to keys in both directions; the switches are read
 * through a schema of their own, moved to the current format, and written key by key. Both saves
 * end in one helper that drops failures, so callers never learn that a write was lost. Loading and
 * saving take no lock themselves: a caller that changes the state must hold state_lock() from its
 * load to its save.
 */
#include "upgrade/update_state.hpp"

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/json_io.hpp"
#include "config/paths.hpp"

namespace plenwarth::upgrade {

namespace fs = std::filesystem;

namespace {

// The settings as the file holds them: a missing "settingsV" is format 0.
struct SettingsFile {
    bool auto_update = true;
    bool confirm_before_install = false;
    // Starts at 0, not at 2 as in UpdateSettings, so that a file without the key takes the
    // migration path in parse_update_settings().
    std::uint32_t settings_v = 0;
    bool full_auto = false;

    static const rec::Schema<SettingsFile>& schema() {
        static const rec::Schema<SettingsFile> s{
            "UpdateSettings",
            {rec::field("autoUpdate", &SettingsFile::auto_update),
             rec::field("confirmBeforeInstall", &SettingsFile::confirm_before_install),
             rec::field("settingsV", &SettingsFile::settings_v),
             rec::field("fullAuto", &SettingsFile::full_auto)},
            /*positional=*/false};
        return s;
    }
};

fs::path data_file(std::string_view name) { return config_dir() / std::string(name); }

// Replaces the file by a rename; a failure is dropped. The temporary sibling
// and the flush of base/atomic_file mean a failed save never removes the
// file already there.
void save_silently(std::string_view name, const std::optional<std::string>& text) {
    // A record that could not be serialised leaves the file on disk as it was.
    if (!text) return;
    const fs::path path = data_file(name);
    (void)create_dirs(path.parent_path());
    (void)write_file_atomic(path, *text);
}

// dump() throws on a string that is not valid UTF-8; catching it here keeps save() from throwing
// for that reason.
std::optional<std::string> dump_pretty(const nlohmann::ordered_json& value) {
    try {
        return value.dump(2);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// A stored failure that lacks one of the required keys makes the whole state unreadable, so
// UpdateState::load() then returns defaults for the other fields as well.
const rec::Schema<LastInstallFailure>& LastInstallFailure::schema() {
    using L = LastInstallFailure;
    static const rec::Schema<L> s{
        "LastInstallFailure",
        {rec::nullable("version", &L::version), rec::required("code", &L::code),
         rec::required("error", &L::error), rec::required("at", &L::at)},
        /*positional=*/false};
    return s;
}

// A member added to UpdateState is neither read nor written until it has an entry here.
const rec::Schema<UpdateState>& UpdateState::schema() {
    using S = UpdateState;
    static const rec::Schema<S> s{
        "UpdateState",
        {rec::nullable("pending_version", &S::pending_version),
         rec::field("boot_attempts", &S::boot_attempts),
         rec::nullable("last_good_version", &S::last_good_version),
         rec::nullable("rolled_back_from", &S::rolled_back_from),
         rec::nullable("cached_rollback_version", &S::cached_rollback_version),
         rec::nullable("cached_rollback_url", &S::cached_rollback_url),
         rec::nullable("mac_backup_version", &S::mac_backup_version),
         rec::nullable("available_version", &S::available_version),
         rec::nullable("available_notes", &S::available_notes),
         rec::nullable("available_published_at", &S::available_published_at),
         rec::nullable("dismissed_version", &S::dismissed_version),
         rec::nullable("pending_from", &S::pending_from),
         rec::nullable("pending_since", &S::pending_since),
         rec::field("pending_auto", &S::pending_auto),
         rec::nullable("pending_command_id", &S::pending_command_id),
         rec::nullable("pending_origin", &S::pending_origin),
         rec::nullable("auto_updated_origin", &S::auto_updated_origin),
         rec::nullable("auto_updated_to", &S::auto_updated_to),
         rec::nullable("auto_updated_notes", &S::auto_updated_notes),
         rec::nullable("last_install_failure", &S::last_install_failure),
         rec::nullable("held_back_version", &S::held_back_version)},
        /*positional=*/false};
    return s;
}

std::optional<UpdateState> parse_update_state(std::string_view text) {
    auto state = rec::from_json_text<UpdateState>(text);
    if (!state) return std::nullopt;
    return std::move(*state);
}

std::optional<std::string> update_state_text(const UpdateState& state) {
    return dump_pretty(rec::to_json(state));
}

// A damaged file looks the same as a missing one, so the next save replaces it with defaults plus
// the caller's change.
UpdateState UpdateState::load() {
    auto text = read_file(data_file(kStateFileName));
    if (!text) return {};
    return parse_update_state(*text).value_or(UpdateState{});
}

void UpdateState::save() const { save_silently(kStateFileName, update_state_text(*this)); }

UpdateSettings parse_update_settings(std::string_view text) {
    auto read = rec::from_json_text<SettingsFile>(text);
    if (!read) return {};
    // A format number above 2 is kept as read, and such a file is not migrated.
    if (read->settings_v >= 2)
        return {.auto_update = read->auto_update,
                .confirm_before_install = read->confirm_before_install,
                .settings_v = read->settings_v,
                .full_auto = read->full_auto};
    // The file's own confirmBeforeInstall is ignored below format 2. autoUpdate true with fullAuto
    // false gives automatic updates with confirmation; fullAuto true gives them without, whatever
    // autoUpdate says; both false turns them off.
    return {.auto_update = read->auto_update || read->full_auto,
            .confirm_before_install = read->auto_update && !read->full_auto,
            .settings_v = 2,
            .full_auto = read->full_auto};
}

// fullAuto is left out because the migration has already folded it into the other two switches.
std::string update_settings_text(const UpdateSettings& settings) {
    nlohmann::ordered_json j;
    j["autoUpdate"] = settings.auto_update;
    j["confirmBeforeInstall"] = settings.confirm_before_install;
    j["settingsV"] = settings.settings_v;
    return j.dump(2);
}

void UpdateSettings::save() const { save_silently(kSettingsFileName, update_settings_text(*this)); }

UpdateSettings load_update_settings() {
    const fs::path path = data_file(kSettingsFileName);
    std::error_code ec;
    // Metadata that cannot be read counts as no file: defaults, nothing written.
    if (const auto st = fs::status(path, ec); ec || !fs::exists(st)) return {};
    const std::string text = read_file(path).value_or(std::string{});
    UpdateSettings settings = parse_update_settings(text);
    // The raw text is searched because settings_v can't show whether a migration took place:
    // parsing returns at least 2. A file that says "settingsV": 1 is therefore not rewritten here,
    // but migrated again on each load.
    if (text.find("\"settingsV\"") == std::string::npos) settings.save();
    return settings;
}

// The mutex is not recursive, so code that already holds it, such as a change passed to
// with_state(), must not call with_state() again.
std::mutex& state_lock() {
    static std::mutex lock;
    return lock;
}

std::string current_version() { return std::string(build_version()); }

}  // namespace plenwarth::upgrade
