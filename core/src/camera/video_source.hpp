#pragma once
// Video sources of the packing and vision cameras.
//
// For now only the login type that the configuration store hands out; the
// sources themselves and the RTSP address builder join this module later.
#include <string>

namespace plenwarth {

// The login of a network camera or recorder. Either text may be empty.
// The password is a secret: never log it, nor an address that carries it.
struct RtspCredentials {
    std::string username;
    std::string password;

    bool operator==(const RtspCredentials&) const = default;
};

}  // namespace plenwarth
