#pragma once
// Who serves the local API port: a probe that speaks the API's own "hub.info"
// exchange, the retrying probe of start-up, and the start-up verdict.
//
// The probes block the calling thread (each runs on its own private event
// loop, bounded by the policy's time limits): call them from start-up or from
// a blocking pool, never from an event-loop thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/enum_text.hpp"

namespace plenwarth {

// The local API port: PLENWARTH_WS_PORT as a whole unsigned decimal number
// (an optional "+", digits only, 1..65535); anything else gives 18443.
std::uint16_t ws_port();
inline constexpr std::uint16_t kDefaultWsPort = 18443;
// The start-up warning for a PLENWARTH_WS_PORT that ws_port() does not take
// (set, but not a port): it names the value and the port used instead.
// Nothing when the variable is unset or valid.
std::optional<std::string> ws_port_warning();

struct ProbePolicy {
    std::vector<std::uint64_t> backoff_ms{500, 1000, 2000};  // delay before each retry
    std::chrono::milliseconds connect_timeout{2000};         // TCP connect plus WebSocket handshake
    std::chrono::milliseconds response_timeout{2000};  // first frame, from the end of the send
};

enum class ProbeClass : std::uint8_t { NoPeer, Family, Legacy, Foreign, NotHub, Uncertain };
enum class ProbeReason : std::uint8_t {
    Ok,
    Refused,
    ConnectTimeout,
    HandshakeFailed,
    SendFailed,
    ResponseTimeout,
    Garbled,
    NotHub
};

template <>
struct rec::EnumTexts<ProbeClass> {
    static constexpr std::string_view name = "ProbeClass";
    static constexpr TextTable<ProbeClass, 6> values{{
        {ProbeClass::NoPeer, "no_peer"},
        {ProbeClass::Family, "family"},
        {ProbeClass::Legacy, "legacy"},
        {ProbeClass::Foreign, "foreign"},
        {ProbeClass::NotHub, "not_hub"},
        {ProbeClass::Uncertain, "uncertain"},
    }};
};
static_assert(rec::enum_texts_complete(ProbeClass::Uncertain));

template <>
struct rec::EnumTexts<ProbeReason> {
    static constexpr std::string_view name = "ProbeReason";
    static constexpr TextTable<ProbeReason, 8> values{{
        {ProbeReason::Ok, "ok"},
        {ProbeReason::Refused, "refused"},
        {ProbeReason::ConnectTimeout, "connect_timeout"},
        {ProbeReason::HandshakeFailed, "handshake_failed"},
        {ProbeReason::SendFailed, "send_failed"},
        {ProbeReason::ResponseTimeout, "response_timeout"},
        {ProbeReason::Garbled, "garbled"},
        {ProbeReason::NotHub, "not_hub"},
    }};
};
static_assert(rec::enum_texts_complete(ProbeReason::NotHub));

// The outcome of one probe.
struct PeerProbe {
    enum class Kind : std::uint8_t { NoPeer, Hub, NotHub, Uncertain };
    Kind kind = Kind::Uncertain;
    ProbeReason reason = ProbeReason::ResponseTimeout;
    std::optional<std::string> hub_local_id;  // Hub only
    std::optional<std::string> version;       // Hub only
    bool operator==(const PeerProbe&) const = default;
};

struct ProbeAttempt {
    ProbeClass cls = ProbeClass::Uncertain;
    ProbeReason reason = ProbeReason::ResponseTimeout;
    std::optional<std::string> peer_version;
    std::uint64_t elapsed_ms = 0;
};

// One probe of `url` ("ws://host:port"). Never fails: every failure is an outcome.
PeerProbe probe_peer_detailed_on(std::string_view url, const ProbePolicy& policy);
// One probe of ws://127.0.0.1:<ws_port()> with the default policy.
PeerProbe probe_peer_detailed();
// Probes until the answer is not uncertain, at most backoff_ms.size() + 1 times.
std::vector<ProbeAttempt> probe_peer_with_retry(std::string_view own_hub_id);
std::vector<ProbeAttempt> probe_peer_with_retry_on(std::string_view url, const ProbePolicy& policy,
                                                   std::string_view own_hub_id);

// How the station starts, given the probe attempts.
struct StartupVerdict {
    enum class Kind : std::uint8_t { Normal, Yield, Takeover };
    Kind kind = Kind::Normal;
    ProbeClass yield_class = ProbeClass::NoPeer;  // Yield: family, legacy or foreign
    bool operator==(const StartupVerdict&) const = default;
};
StartupVerdict startup_decision(const std::vector<ProbeAttempt>& attempts);

}  // namespace plenwarth
