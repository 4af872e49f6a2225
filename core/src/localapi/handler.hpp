#pragma once
// What an action handler of the local API is: the function type the action
// table (dispatch.hpp) routes to, and what it gets besides the state and the
// request. The actions headers (*_actions.hpp) declare their handlers with
// these; the dispatcher includes them, never the reverse.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/locked.hpp"
#include "base/outbound.hpp"
#include "localapi/protocol.hpp"

namespace plenwarth {

class HubState;

// What one connection holds across its requests and shares with the
// dispatcher and its handlers: its scale stream holds (one device id per
// hold), the sending side of its bounded outbound queue (64 frames), and the id of its local play
// session. The connection's clean-up releases them when it ends.
struct ConnectionResources {
    std::shared_ptr<Guarded<std::vector<std::string>>> scale_streams =
        std::make_shared<Guarded<std::vector<std::string>>>();
    std::shared_ptr<OutboundSender> outbound;
    std::shared_ptr<Guarded<std::optional<std::string>>> play_session_id =
        std::make_shared<Guarded<std::optional<std::string>>>();
};

// Everything a handler gets besides the state and the request.
struct RequestCtx {
    const ConnectionResources& connection;
    const std::optional<std::string>& conn_origin;
};

using ActionHandler = Response (*)(const std::shared_ptr<HubState>&, const Request&,
                                   const RequestCtx&);

}  // namespace plenwarth
