#pragma once
// Hand-off between the cloud's remote-upgrade request and the updater. Made
// with its defaults at start-up; the updater fills it in when it is built.
#include <memory>

namespace plenwarth {

struct UpgradeHandle {
    static std::shared_ptr<UpgradeHandle> create() { return std::make_shared<UpgradeHandle>(); }
};

}  // namespace plenwarth
