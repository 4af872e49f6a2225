#pragma once
// The install side the running station uses: the service's own check,
// download, installation, health confirmation, scheduled tick and rollback.
#include <memory>

#include "updater/install_side.hpp"

namespace plenwarth::updater {

// The install side over `service` (which it keeps alive).
std::shared_ptr<InstallSide> make_service_install(std::shared_ptr<UpdaterService> service);

}  // namespace plenwarth::updater
