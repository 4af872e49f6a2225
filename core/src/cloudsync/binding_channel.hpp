#pragma once
// The print channel of one cloud-ready roster binding: a fresh snapshot of
// the binding each cycle, a ledger sync, then the channel runner on the
// synced mapping, or a bounded run on the read-only fall-back.
#include <memory>
#include <stop_token>
#include <string>

namespace plenwarth {

class HubState;

namespace cloud {

// Until the binding has gone or is no longer cloud-ready, or `stop` is
// requested (seen only at the channel's own waits).
void run_binding_channel(const std::shared_ptr<HubState>& state, const std::string& binding_key,
                         std::stop_token stop);

}  // namespace cloud
}  // namespace plenwarth
