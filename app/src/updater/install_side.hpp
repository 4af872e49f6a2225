#pragma once
// What the status commands, the remote execution and the start-up need of the
// self-update's install side (the manifest check, the download, the manual and
// scheduled installations, the health confirmation). The install side
// implements it over the updater service; tests script it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "updater/service.hpp"
#include "upgrade/release_updater.hpp"

namespace plenwarth::updater {

class InstallSide {
public:
    virtual ~InstallSide() = default;

    // Receives each downloaded chunk's size and the announced total, if any.
    using Progress = std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> total)>;

    // The manifest check: the newer release, none, or the error text. Records
    // its answer in the service, update-state.json and the tray.
    virtual Result<std::optional<upgrade::ReleaseUpdate>> do_check() = 0;
    // Downloads `update`'s package and proves it (size, digest, signature);
    // the verified package, or the error text ("Download request failed with
    // status: {}", ...). Nothing of it is held by the service yet.
    virtual Result<PendingInstall> download(const upgrade::ReleaseUpdate& update,
                                            const Progress& progress) = 0;
    // The window's download-and-install: "installing", "deferred" or
    // "superseded", or the error text.
    virtual Result<std::string> download_and_install() = 0;
    // One health confirmation attempt (waits for the window's ready report
    // and 45 s after start-up; sets health_settled when done).
    virtual void try_confirm_health() = 0;
    // The three health facts, checked now, not stored.
    virtual HealthCheck self_check() = 0;
    // One tick of the scheduled check (starts an automatic installation as a
    // task of its own).
    virtual void scheduled_check() = 0;
    // The rollback to the local backup, then the restored program in place of
    // this one; `after_switch` runs between the two. Returns only on failure.
    virtual Status rollback(const std::function<void()>& after_switch) = 0;
};

}  // namespace plenwarth::updater
