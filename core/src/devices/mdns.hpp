#pragma once
// A small DNS-SD browsing interface for printer discovery. The station
// browses through the Avahi daemon (avahi_mdns_browser()); tests hand in
// their own browsers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

struct MdnsAddress {
    bool v6 = false;
    std::string text;  // dotted quad, or the usual IPv6 text without brackets
                       // (a link-local one with its scope: "fe80::1%eth0")
    bool operator==(const MdnsAddress&) const = default;
};

struct MdnsResolvedService {
    std::string full_name;  // "<instance>.<type>", possibly with trailing dots
    std::vector<MdnsAddress> addresses;
    std::uint16_t port = 0;
    std::map<std::string, std::string> txt;  // a key without a value maps to ""
    bool operator==(const MdnsResolvedService&) const = default;
};

// One browse event: a resolved service, or any other event (search started,
// service found but not resolved yet, removed, …), which carries nothing.
struct MdnsEvent {
    std::optional<MdnsResolvedService> resolved;
};

enum class MdnsWait : std::uint8_t { Event, TimedOut, Closed };

class MdnsBrowser {
public:
    virtual ~MdnsBrowser() = default;
    // Starts browsing one service type ("_printer._tcp.local."); false when
    // the request fails.
    virtual bool browse(std::string_view service_type) = 0;
    // Waits at most `limit` for the next event of the type being browsed.
    virtual MdnsWait next_event(std::chrono::milliseconds limit, MdnsEvent& out) = 0;
    // Stops browsing the type and drops its pending events.
    virtual void stop_browse(std::string_view service_type) = 0;
};

// Starts a browser, or gives null when none can be started.
using MdnsBrowserFactory = std::function<std::unique_ptr<MdnsBrowser>()>;

// A browser on the Avahi daemon; null when the daemon cannot be reached.
std::unique_ptr<MdnsBrowser> avahi_mdns_browser();

}  // namespace plenwarth
