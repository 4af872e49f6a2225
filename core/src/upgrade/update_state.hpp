#pragma once
// What the self-update keeps across processes: the update state record
// (update-state.json) and the operator's update switches
// (update-settings.json), both in the data directory.
//
// Both files are one JSON object, two-space indented, every key written on
// every save (null for an absent value). A missing or unreadable file reads
// as the record's defaults, silently; a failed save is dropped silently.
// Every read-modify-write of the state file runs under state_lock(), through
// with_state() or by holding the lock around its own load and save.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/record_nullable.hpp"

namespace plenwarth::upgrade {

inline constexpr std::string_view kStateFileName = "update-state.json";
inline constexpr std::string_view kSettingsFileName = "update-settings.json";

// The last failed installation. "code", "error" and "at" are required when
// read; "version" may be absent.
struct LastInstallFailure {
    std::optional<std::string> version;
    std::string code;   // the failure's stable code
    std::string error;  // its message
    std::string at;     // UTC, RFC 3339

    bool operator==(const LastInstallFailure&) const = default;
    static const rec::Schema<LastInstallFailure>& schema();
};

// The persistent self-update record. Fields in the order they are written.
struct UpdateState {
    std::optional<std::string> pending_version;  // installed, health not yet confirmed
    std::uint32_t boot_attempts = 0;             // launches of pending_version so far
    std::optional<std::string> last_good_version;
    std::optional<std::string> rolled_back_from;  // shown once by the boot notice
    std::optional<std::string> cached_rollback_version;
    std::optional<std::string> cached_rollback_url;
    std::optional<std::string> mac_backup_version;  // version of the local backup copy
    std::optional<std::string> available_version;   // newer version of the last check
    std::optional<std::string> available_notes;
    std::optional<std::string> available_published_at;
    std::optional<std::string> dismissed_version;  // banner closed by the operator
    std::optional<std::string> pending_from;       // version good when the install started
    std::optional<std::string> pending_since;      // UTC, RFC 3339
    bool pending_auto = false;
    std::optional<std::string> pending_command_id;  // remote command the pending change answers
    std::optional<std::string> pending_origin;
    std::optional<std::string> auto_updated_origin;
    std::optional<std::string> auto_updated_to;
    std::optional<std::string> auto_updated_notes;
    std::optional<LastInstallFailure> last_install_failure;
    // The version a rollback came from, kept after the boot notice: the
    // scheduled and automatic installations skip it, and only the operator's
    // own install (or a forced platform command) brings it back. Cleared
    // when that version is confirmed healthy.
    std::optional<std::string> held_back_version;

    bool operator==(const UpdateState&) const = default;
    static const rec::Schema<UpdateState>& schema();

    // config_dir()/update-state.json; the defaults when it is missing or does
    // not read as the record.
    static UpdateState load();
    // Writes the whole record; a failure is dropped.
    void save() const;
};

// The operator's update switches.
struct UpdateSettings {
    bool auto_update = true;              // "autoUpdate"
    bool confirm_before_install = false;  // "confirmBeforeInstall"
    std::uint32_t settings_v = 2;         // "settingsV": format number of the file
    bool full_auto = false;               // "fullAuto": first format only, never written

    bool operator==(const UpdateSettings&) const = default;

    // Writes "autoUpdate", "confirmBeforeInstall" and "settingsV" to
    // config_dir()/update-settings.json; a failure is dropped.
    void save() const;
};

// The state record from a file's text; nothing when the text is not exactly
// one JSON object of the record (a repeated key, a wrong type, null for a
// number or a boolean, an incomplete last_install_failure, trailing text).
std::optional<UpdateState> parse_update_state(std::string_view text);
// The file form of the record: all twenty-one keys, two-space indentation.
// Nothing when it cannot be serialised (text that is not UTF-8).
std::optional<std::string> update_state_text(const UpdateState& state);

// The settings as a file's text gives them, moved to the current format:
// the defaults when the text does not read as the settings object; below
// format 2, "autoUpdate" becomes autoUpdate or fullAuto and
// "confirmBeforeInstall" becomes autoUpdate and not fullAuto.
UpdateSettings parse_update_settings(std::string_view text);
// The file form of the settings: "autoUpdate", "confirmBeforeInstall",
// "settingsV", two-space indentation.
std::string update_settings_text(const UpdateSettings& settings);

// The settings load of the updater's start-up: defaults (without writing)
// when the file does not exist; otherwise parse_update_settings() of its text
// (empty when it cannot be read), saved back at once when the text does not
// hold the quoted key "settingsV".
UpdateSettings load_update_settings();

// The process-wide lock that guards every change of update-state.json. Held
// only across a load, a change and a save, never across a network wait.
std::mutex& state_lock();

// Loads the state under state_lock(), applies `change` to it, saves it
// (whether or not it changed) and returns what `change` returned.
template <class F>
auto with_state(F&& change) {
    std::lock_guard lock(state_lock());
    UpdateState state = UpdateState::load();
    if constexpr (std::is_void_v<std::invoke_result_t<F, UpdateState&>>) {
        change(state);
        state.save();
    } else {
        auto result = change(state);
        state.save();
        return result;
    }
}

// The running release's version text, as built ("0.2.32").
std::string current_version();

}  // namespace plenwarth::upgrade
