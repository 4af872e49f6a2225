#pragma once
// The dimensioning actions of the local API:
//   "dimensioning.status"   the dimensioning station's state
//                           (dimensioning/status_snapshot.hpp), unchanged.
//
// The handler copies the configuration under its read lock and builds the
// answer from the copy, so a configuration writer never waits for the file
// reads; the dispatcher runs it on its blocking pool.
#include <memory>

#include "localapi/handler.hpp"

namespace plenwarth {

Response handle_dimensioning_status(const std::shared_ptr<HubState>& state, const Request& req,
                                    const RequestCtx& ctx);

}  // namespace plenwarth
