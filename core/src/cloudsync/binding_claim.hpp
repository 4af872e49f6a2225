#pragma once
// The binding claim round: asks the machine API whether an organisation
// claimed this station with its pairing code, records each delivery as a
// pending binding (only the digest of its device token is kept) and confirms
// it with "activate".
#include <memory>

namespace plenwarth {

class HubState;

namespace cloud {

// One round; blocks for its requests. Never fails; everything goes to the log.
void bindings_claim_round(const std::shared_ptr<HubState>& state);

}  // namespace cloud
}  // namespace plenwarth
