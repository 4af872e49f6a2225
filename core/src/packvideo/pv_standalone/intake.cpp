#include "packvideo/pv_standalone/intake.hpp"

namespace plenwarth::pv_standalone {

void poll_and_dispatch_commands(const SaClient&, const StandaloneSection&, const HubConfig&,
                                LocalIndex&, Outbox&, const Clock&) {}

}  // namespace plenwarth::pv_standalone
