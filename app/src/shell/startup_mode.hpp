#pragma once
// The start-up verdict as the window sees it: built once by start-up, never
// changed, returned unchanged by cmd_get_startup_mode.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth {
struct ProbeAttempt;
struct StartupVerdict;
}  // namespace plenwarth

namespace plenwarth::shell {

struct StartupMode {
    std::string mode = "normal";  // "normal" (normal and takeover) or "yielded"
    std::string cls = "no_peer";  // class name of the last attempt
    std::optional<std::string> peer_version;
    std::uint32_t probe_attempts = 0;
    std::string probe_summary;  // "{class}/{reason}/{ms}ms" joined by ", "
    bool port_takeover = false;

    bool operator==(const StartupMode&) const = default;
    // Exactly six keys in this order: mode, class, peer_version (null when
    // absent), probe_attempts, probe_summary, port_takeover.
    nlohmann::ordered_json to_json() const;
};

// "uncertain/garbled/12ms, uncertain/garbled/9ms"; empty for no attempt.
std::string probe_summary(const std::vector<ProbeAttempt>& attempts);

StartupMode make_startup_mode(const std::vector<ProbeAttempt>& attempts,
                              const StartupVerdict& verdict);

}  // namespace plenwarth::shell
