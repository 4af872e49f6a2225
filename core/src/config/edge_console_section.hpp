#pragma once
// The [edge_console] table of config.toml with its nested [edge_console.network].
//
// The station reads only `device_private_key` (the device signing of vision
// cloud sync uses it) and changes nothing: the section is read, copied and
// written back unchanged, timestamps in their UTC form. No value is validated.
#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/record.hpp"

namespace plenwarth {

struct EdgeNetworkIntent {
    bool intent_set = false;
    bool dhcp = true;  // false: the static values below
    std::optional<std::string> ip;
    std::optional<std::string> netmask;
    std::optional<std::string> gateway;
    std::optional<std::string> dns;  // one server, not a list

    bool operator==(const EdgeNetworkIntent&) const = default;
    static const rec::Schema<EdgeNetworkIntent>& schema();
};

struct EdgeConsoleSection {
    std::uint16_t port = 8080;
    std::string admin_salt;
    std::optional<std::string> admin_password_hash;  // secret
    std::optional<std::string> tenant_locale;
    std::optional<std::string> claim_serial;
    std::optional<std::string> claim_token;  // secret
    std::optional<UtcTime> claimed_at;
    // Standard Base64 of a PKCS#8 v2 Ed25519 key document (secret; never
    // created, replaced or removed by the station).
    std::optional<std::string> device_private_key;
    std::optional<std::string> device_public_key;
    std::optional<std::string> pair_code;  // the console's code (secret), not the station's
    std::optional<UtcTime> pair_code_expires_at;
    EdgeNetworkIntent network;

    bool operator==(const EdgeConsoleSection&) const = default;
    static const rec::Schema<EdgeConsoleSection>& schema();
};

}  // namespace plenwarth
