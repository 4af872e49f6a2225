// The remote viewing sessions' step of the packing-video cloud worker.
#include "packvideo/pv_cloud_sync.hpp"

namespace plenwarth {

// Placeholder with its final signature: claims nothing until the remote
// viewing sessions are built.
void CloudSync::process_b3_sessions(const DeziZidadoSection&,
                                    const std::shared_ptr<DeziZidadoHandle>&,
                                    const std::filesystem::path&) const {}

}  // namespace plenwarth
