#pragma once
// Installing a verified release package into the installation R
// (releases/<version>/ folders and `current`, a relative link to one of
// them). The package is a gzip tar with one top folder "plenwarth-<version>/";
// only folders and regular files under it are taken, and nothing it names can
// land outside the staging folder. Until `current` is switched nothing the
// next start uses has changed. Blocking; any thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace plenwarth::upgrade {

struct UnpackLimits {
    std::size_t entries = 20'000;
    std::uint64_t bytes = std::uint64_t{2} << 30;  // the files' contents together
};

// Unpacks `package` into `dest`, which must not exist yet (created 0755), with
// the top folder stripped. Refused, with `dest` removed again: an absolute
// name or one with a ".." part, a name outside the top folder, a link, a
// device or any other entry that is not a folder or a regular file, more
// entries or bytes than `limits`, a damaged archive. Folders get 0755, files
// 0755 when the archive marks them executable and 0644 otherwise; each file
// is created exclusively and flushed to disk.
Status unpack_package(const std::filesystem::path& package, std::string_view version,
                      const std::filesystem::path& dest, const UnpackLimits& limits = {});

// Points root/current at `target` (a path relative to `root`) through
// root/current.new and a rename over root/current, then flushes `root`.
Status point_current_at(const std::filesystem::path& root, const std::filesystem::path& target);

// What is left of earlier installations: root/releases/.staging-*,
// root/current.new and every release folder but `running` (a folder of
// root/releases) and the one root/current names. Never fails; what cannot be
// removed stays.
void sweep_installation(const std::filesystem::path& root, const std::filesystem::path& running);

// The release folder that root/current names (its last part), or empty when
// root/current is no link.
std::string current_release(const std::filesystem::path& root);

// Whether `version` is installed beside the running release `running`
// (R/releases/<v>) and is what the next start runs: R/releases/<version>
// exists, R/current names it, and it is not `running` itself (an
// installation whose restart has not happened yet).
bool installed_for_next_start(const std::filesystem::path& running, std::string_view version);

// The staged release must name `version` twice: in its VERSION file and in
// what "bin/plenwarth --version" prints (exit status 0 within `timeout`).
// Blanks around both are ignored.
Status check_staged_version(const std::filesystem::path& staged, std::string_view version,
                            std::chrono::milliseconds timeout = std::chrono::seconds{10});

struct TrialLimits {
    std::chrono::nanoseconds run = std::chrono::seconds{10};  // must still run after this
    std::chrono::nanoseconds stop = std::chrono::seconds{5};  // to end after SIGTERM
};

// Set to "1" in the environment of a trial start: the station then serves its
// local API only (no cloud side, no updater), so a trial never enrols or
// reports as a station of its own.
inline constexpr const char* kTrialStartEnv = "PLENWARTH_TRIAL_START";

// Starts the staged program headless (no display variables) with HOME
// `home` (made afresh, removed afterwards), PLENWARTH_WS_PORT a free
// loopback port and kTrialStartEnv "1". It must still run after `limits.run` of `clock` and end
// with status 0 within `limits.stop` of SIGTERM.
Status trial_start(const std::filesystem::path& staged, const std::filesystem::path& home,
                   const Clock& clock, const TrialLimits& limits = {});

// The whole installation beside the running release `running`
// (R/releases/<v>): sweep_installation, unpack_package into
// releases/.staging-<version>, check_staged_version, trial_start (HOME
// `trial_home`), the rename to releases/<version>, point_current_at. On
// failure the staging folder is removed and `current` is unchanged. The
// result is the program to start: R/current/bin/plenwarth.
Result<std::filesystem::path> install_release(const std::filesystem::path& running,
                                              const std::filesystem::path& package,
                                              std::string_view version,
                                              const std::filesystem::path& trial_home,
                                              const Clock& clock, const TrialLimits& limits = {});

}  // namespace plenwarth::upgrade
