#pragma once
// The control API: HTTP on the configuration's apiAddress, the /v3 routes
// the station calls. Beast stays inside api.cpp.
#include "config.hpp"

namespace mtx {

enum class ApiFault {
    None,
    Silent,  // connections are accepted and never answered
    Error,   // every request is answered 500
};

// Listens and serves on threads of its own; false (with the reason logged)
// when it cannot listen.
bool api_start(const Address& address, ApiFault fault);

}  // namespace mtx
