#pragma once
// The call of one action on an edge device of this station: one POST of the
// action's params to "{endpoint}/actions/{code}", one attempt, 5 s in total.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.hpp"

namespace plenwarth {

inline constexpr const char* kDeviceUnreachable = "EDGE_ACTION_DEVICE_UNREACHABLE";
inline constexpr const char* kDeviceError = "EDGE_ACTION_DEVICE_ERROR";
// The whole exchange with a device, connecting included.
inline constexpr std::chrono::milliseconds kActionTimeout{5000};
// A longer device reply is taken as unreadable.
inline constexpr std::size_t kActionMaxReply = 1u << 20;

struct ActionFailure {
    std::string code;  // kDeviceUnreachable or kDeviceError
    std::string message;  // "设备端不可达：…" or "设备端回非 2xx：503 Service Unavailable"
    bool operator==(const ActionFailure&) const = default;
};
// The device's JSON reply ({} when it sent none that reads), or the failure.
using ActionOutcome = std::expected<nlohmann::json, ActionFailure>;

// Thread-safe: the engine calls it from every camera's worker at once.
class ActionDeviceClient {
public:
    virtual ~ActionDeviceClient() = default;
    virtual ActionOutcome execute(std::string_view endpoint, std::string_view code,
                                  const nlohmann::json& body) const = 0;
};

// "{endpoint without trailing slashes}/actions/{code as one path segment}":
// the code's bytes other than letters, digits and "-._~" are
// percent-encoded, and "." and ".." become "%2E" and "%2E%2E", so a code
// never reaches another path or adds a query.
std::string action_url(std::string_view endpoint, std::string_view code);

// Whether `endpoint` is written "http(s)://" and an authority, reads as an
// http or https address with a host in libcurl's parse (parse_http_url, the
// parse of the call itself), and has no query or fragment (the action's path
// is appended to it); any other is refused before anything is sent.
bool action_endpoint_ok(std::string_view endpoint);

// The endpoint's host as checked, read once by libcurl's parser: the name in
// its lower-case ASCII form (empty for an address literal), the port (given
// or the scheme's), every address it was found at (in the order the lookup
// gave them; the literal's own), and the endpoint as it is called: as that
// parser writes it, with the checked name as its host.
struct ActionTarget {
    std::string host;
    std::uint16_t port = 0;
    std::vector<std::string> addresses;
    std::string endpoint;
};
// Checks `endpoint` (action_endpoint_ok), turns a host name into its IDNA
// ASCII form (a name with a byte no host name holds, or without an ASCII
// form, is refused; an IPv6 address with a zone too), looks that up and refuses it
// when any address is loopback, link-local, multicast or unspecified
// (IPv4-mapped IPv6 addresses judged as IPv4): edge devices live on the
// local network, so private addresses pass. Blocking (name lookup).
std::expected<ActionTarget, std::string> resolve_action_endpoint(std::string_view endpoint);

// The one request of a call to `target`: a POST of `body` to
// action_url(target.endpoint, code), connected to the first checked address
// (HttpRequest::connect_to) whether the host is a name or an address, no
// redirect followed, no proxy, the reply read up to kActionMaxReply.
HttpRequest action_request(const ActionTarget& target, std::string_view code,
                           const nlohmann::json& body);

class HttpActionClient final : public ActionDeviceClient {
public:
    explicit HttpActionClient(HttpClient client) : client_(std::move(client)) {}
    // Blocking: resolve_action_endpoint (its refusal is unreachable, nothing
    // sent), then action_request's one request. A 2xx whose body is empty,
    // not JSON, cut short or too long is a success with {}.
    ActionOutcome execute(std::string_view endpoint, std::string_view code,
                          const nlohmann::json& body) const override;

private:
    HttpClient client_;
};

}  // namespace plenwarth
