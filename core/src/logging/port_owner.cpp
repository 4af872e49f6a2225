/*
 * Turns a port-owner record into JSON and answers lookups and close requests with fixed results,
 * without touching the system.
 */
#include "logging/port_owner.hpp"

#include <nlohmann/json.hpp>

namespace plenwarth {

nlohmann::json PortOwnerInfo::to_json() const {
    nlohmann::json j = nlohmann::json::object();
    j["kind"] = std::string(to_string(kind));
    // An absent value is stored as null rather than left out, so all four keys are present.
    j["pid"] = pid ? nlohmann::json(*pid) : nlohmann::json(nullptr);
    j["name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
    j["path"] = path ? nlohmann::json(*path) : nlohmann::json(nullptr);
    return j;
}

PortOwnerInfo lookup_port_owner(std::uint16_t /*port*/) { return PortOwnerInfo{}; }

bool request_graceful_close(std::uint32_t /*pid*/) { return false; }

bool terminate_port_owner(std::uint32_t /*pid*/) { return false; }

}  // namespace plenwarth
