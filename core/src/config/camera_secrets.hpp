#pragma once
// Logins of network cameras and recorders kept in config.toml, in three lists
// of HubConfig sharing one entry type:
//   dezizidado_rtsp_secrets  packing-video cameras, keyed by camera id
//   vision_rtsp_secrets      single vision cameras, keyed by vision camera id
//   vision_nvr_rtsp_secrets  network video recorders, keyed by normalize_nvr_host()
// The operations on them are methods of HubConfig (config/config.hpp). They
// never log, and only the lookups hand out user names and passwords.
#include <string>
#include <string_view>

#include "base/record.hpp"

namespace plenwarth {

struct RtspSecretEntry {
    std::string camera_id;  // required: camera id, or a normalised recorder host
    std::string username;
    std::string password;  // required; a secret, never shown in an error or log line

    bool operator==(const RtspSecretEntry&) const = default;
    static const rec::Schema<RtspSecretEntry>& schema();
};

// The login of a network camera or recorder. Either text may be empty.
// The password is a secret: never log it, nor an address that carries it.
struct RtspCredentials {
    std::string username;
    std::string password;

    bool operator==(const RtspCredentials&) const = default;
};

// The key of a recorder login: `host` without leading and trailing Unicode
// white space, then lower-cased with the full Unicode mapping
// (" NVR-Gate.Local " gives "nvr-gate.local"). Inner white space stays.
std::string normalize_nvr_host(std::string_view host);

}  // namespace plenwarth
