#pragma once
// A binding turning active, as every path that activates one records it: the
// roster change, and the self-check's cloud verdicts brought up to date (a
// report made before the station had a cloud says the cloud is missing).
#include <memory>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth {

class HubState;

// Sets the binding `key` (binding key or hub row id) active and seen now in
// one roster write. Once stored, the cloud checks run again in the
// background (`HubState::tasks`) and their items replace those of the saved
// self-check report (rerun_cloud_checks). False when no binding has that key;
// the store's error when a write failed (then nothing runs).
Result<bool> activate_binding(const std::shared_ptr<HubState>& state, std::string_view key);

}  // namespace plenwarth
