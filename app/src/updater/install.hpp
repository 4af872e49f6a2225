#pragma once
// Installing a downloaded, verified release: the installer back end that
// puts it into the installation, and the service's installation step around
// it (print guard, bookkeeping in update-state.json, backup, failure report,
// restart into the new release).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "updater/service.hpp"
#include "upgrade/release_install.hpp"

namespace plenwarth::updater {

// What UpdaterService::install_pending_inner_ex returns when it returns.
enum class InstallOutcome {
    Deferred,       // printing is active; nothing was installed
    Superseded,     // no current pending install (a newer attempt, or none held)
    Failed,         // the back end failed; recorded and reported
    RestartFailed,  // installed and switched, but the new program did not start
                    // (recorded as the last failure, code "restart_failed")
};

// A remote command's facts for a back end that needs them.
struct CommandContext {
    std::string command_id;
    std::string brand_id;
    std::filesystem::path package;
};

// An installer back end. Shared between threads: implementations are safe for that.
class SilentInstallExecutor {
public:
    virtual ~SilentInstallExecutor() = default;
    // Installs `update` (its package file) so that the next start runs it.
    virtual Status install(const PendingInstall& update) = 0;
    // Whether `version` is already installed and what the next start runs
    // (installed, the restart still to come). False where the back end
    // cannot tell.
    virtual bool installed_for_next_start(const std::string& /*version*/) const { return false; }
    virtual std::string name() const = 0;
    virtual bool needs_command_context() const { return false; }
    virtual void set_command_context(CommandContext) {}
};

// The back end of this platform: the package into the installation R of the
// running release (upgrade::install_release), after hashing the package file
// again. Fails "not running from an installation" without one.
class PluginInstallExecutor final : public SilentInstallExecutor {
public:
    struct Options {
        // The running release folder (R/releases/<v>), or none.
        std::function<std::optional<std::filesystem::path>()> running_release;
        // HOME of the trial start; empty: <data>/updates/trial-home.
        std::filesystem::path trial_home;
        std::shared_ptr<const Clock> clock;
        upgrade::TrialLimits limits;
    };
    PluginInstallExecutor();  // the running process's installation, the system clock
    explicit PluginInstallExecutor(Options options);

    Status install(const PendingInstall& update) override;
    // upgrade::installed_for_next_start beside the running release; false
    // without an installation.
    bool installed_for_next_start(const std::string& version) const override;
    std::string name() const override { return "plugin"; }

private:
    Options options_;
};

// A manual attempt meeting print activity: its slots cleared and, in their
// place, `version` "postponed" for "print_busy" for the next 3600 s.
void postpone_for_printing(UpdaterService& service, const std::string& version,
                           std::uint64_t generation);

// The program every start and restart runs: R/current/bin/plenwarth when the
// station runs from an installation (app_bundle_of `executable`), else
// `executable` itself.
std::filesystem::path start_program(const std::filesystem::path& executable);

}  // namespace plenwarth::updater
