#pragma once
// Channel enumeration of a recorder over ONVIF: find its ONVIF service among
// a few usual ports on its checked addresses, make sure the service answers a
// device-information request with the job's login, and list its channels.
// When nothing can be listed the failure says why, as the reason and detail
// the job writes into its failed terminal.
//
// Connections go only to the given addresses (already checked against the
// station's networks), one at a time, in port-then-address order. Redirects
// are never followed (the ONVIF client does not). Blocking: run it on a
// worker thread. Nothing here writes log lines, and no failure detail carries
// an address, a login or a device's text.
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "camera/vision_discovery/job_store.hpp"
#include "camera/vision_source.hpp"
#include "config/camera_secrets.hpp"

namespace plenwarth::vision_discovery {

// Why an enumeration listed nothing.
struct EnumerateFailure {
    JobFailure reason = JobFailure::NvrUnreachable;
    FailureDetail detail;

    bool operator==(const EnumerateFailure&) const = default;
};

using EnumerateResult = std::expected<std::vector<DiscoveredChannel>, EnumerateFailure>;

// The seam between the recorder job and the ONVIF client.
class OnvifEnumerator {
public:
    virtual ~OnvifEnumerator() = default;
    // Lists the channels of the recorder `host` (kept for reference only:
    // connections go to `addresses`), on `port` first when given. Blocking;
    // `stop` asks it to give up early, and a caller that asked no longer
    // reads the result.
    virtual EnumerateResult enumerate(const std::string& host, std::optional<std::uint16_t> port,
                                      const std::vector<boost::asio::ip::address>& addresses,
                                      const RtspCredentials& credentials,
                                      std::stop_token stop) const = 0;
};

// The ports tried when no other list is given, after the configured one.
inline constexpr std::uint16_t kUsualOnvifPorts[] = {80, 2020, 8000, 8899};

// The configured port (when given, whatever its value), then the usual
// ports not in the list yet; the first 4.
std::vector<std::uint16_t> candidate_onvif_ports(std::optional<std::uint16_t> configured);
// The same over another list of usual ports.
std::vector<std::uint16_t> candidate_onvif_ports(std::optional<std::uint16_t> configured,
                                                 std::span<const std::uint16_t> usual);

struct EnumerateLimits {
    std::chrono::milliseconds search{std::chrono::seconds{30}};  // the search and the listing
    std::chrono::milliseconds connect{std::chrono::seconds{3}};  // one TCP connection
    std::chrono::milliseconds probe{std::chrono::seconds{5}};    // one device probe
    // The usual ports (tests on loopback give free ports of their own).
    std::vector<std::uint16_t> usual_ports{std::begin(kUsualOnvifPorts),
                                           std::end(kUsualOnvifPorts)};
};

// Enumeration over the ONVIF client (probe_device, then
// OnvifAdapter::enumerate_all on the first service that answers).
class AdapterEnumerator final : public OnvifEnumerator {
public:
    explicit AdapterEnumerator(EnumerateLimits limits = {}) : limits_(std::move(limits)) {}
    EnumerateResult enumerate(const std::string& host, std::optional<std::uint16_t> port,
                              const std::vector<boost::asio::ip::address>& addresses,
                              const RtspCredentials& credentials,
                              std::stop_token stop) const override;

private:
    EnumerateLimits limits_;
};

// Whether a TCP connection to (address, port) opens within `limit` (closed
// at once). Gives up early when `stop` is requested.
bool tcp_connects(const boost::asio::ip::address& address, std::uint16_t port,
                  std::chrono::milliseconds limit, std::stop_token stop = {});

// The failure of a listing that had a service to ask, from the client's error.
EnumerateFailure listing_failure(const OnvifError& error, std::vector<std::uint16_t> tried_ports);

}  // namespace plenwarth::vision_discovery
