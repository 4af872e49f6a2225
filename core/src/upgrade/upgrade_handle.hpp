#pragma once
// Hand-off between the cloud's remote-upgrade request and the updater. Made
// with its defaults at start-up; the updater fills it in when it is built.
#include <memory>

#include "base/notify.hpp"

namespace plenwarth {

struct UpgradeHandle {
    static std::shared_ptr<UpgradeHandle> create() { return std::make_shared<UpgradeHandle>(); }

    // Makes the remote-upgrade poll look for pending commands at once.
    void request_poll() { poll_wake.notify(); }
    // Awaited by the remote-upgrade poll (or 30 s).
    Notify poll_wake;
};

}  // namespace plenwarth
