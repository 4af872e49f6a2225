#pragma once
// The LAN scan: WS-Discovery probes multicast from each of the station's own
// IPv4 addresses, the ProbeMatch answers collected for a few seconds, only
// devices on the station's own private networks kept, the list reported to
// the cloud and the job closed.
//
// The scan never sends unicast: four probes per address to 239.255.255.250
// port 3702 with a time-to-live of 2, then it only listens. One thread polls
// every socket; a datagram longer than 8192 bytes is cut there and read as
// far as it goes.
#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "camera/vision_discovery/job_store.hpp"
#include "camera/vision_discovery/records.hpp"
#include "camera/vision_discovery/scope.hpp"

namespace plenwarth::vision_discovery {

inline constexpr std::string_view kWsDiscoveryGroup = "239.255.255.250";
inline constexpr unsigned short kWsDiscoveryPort = 3702;
inline constexpr int kProbeTtl = 2;
inline constexpr std::size_t kReplyBufferBytes = 8192;
inline constexpr std::size_t kMaxDevices = 64;
// The probe types, in the order sent.
inline constexpr std::string_view kProbeTypes[] = {"dn:NetworkVideoTransmitter", "tds:Device",
                                                   "dn:NetworkVideoTransmitter", "tds:Device"};

// The scan's times.
struct ScanTimes {
    std::chrono::milliseconds probe_pause{400};  // after each probe but the last
    std::chrono::milliseconds listen{3500};      // from the end of probing
};

// The job's times around the scan.
struct LanScanTimes {
    ScanTimes scan;
    std::chrono::nanoseconds budget = std::chrono::seconds(180);  // the scan's watchdog
    std::chrono::nanoseconds period = std::chrono::seconds(20);   // heartbeat period
    std::chrono::nanoseconds checkpoint_backoff = std::chrono::seconds(1);
};

// One probe: a single line of XML with the message id "uuid:" + `uuid`.
std::string build_ws_discovery_probe(std::string_view uuid, std::string_view probe_type);

// Probes from every IPv4 entry of `networks` (in list order; IPv6 entries
// are skipped) and gives the in-scope devices that answered, first seen
// first, merged by host text, at most kMaxDevices. Empty when there is no
// IPv4 entry or no socket opens. Ends early, with what it holds, once `stop`
// is asked. Blocks the calling thread for about 1.2 s + 3.5 s.
std::vector<DiscoveredNvr> scan_lan_nvrs(const std::vector<LanSubnet>& networks,
                                         std::stop_token stop = {}, const ScanTimes& times = {});

// The devices of one reply, one per ProbeMatch element that was closed
// before the reply ended or broke off: the host and port of its first usable
// XAddrs word, and its "name" and "hardware" scopes. Merged by host text.
std::vector<DiscoveredNvr> parse_probe_matches(std::string_view reply);

// The host and port of one XAddrs word (user information and path dropped);
// nothing when its authority is empty.
std::optional<HostPort> xaddr_endpoint(std::string_view word);

// The trimmed texts of the elements named `local_name` (any prefix), in
// document order; only elements whose end tag was read.
std::vector<std::string> all_tag_text(std::string_view xml, std::string_view local_name);

// The value of scope `key` in a Scopes text: the rest of the first word that
// holds "/key/" and goes on after it, "%20" read as a blank.
std::optional<std::string> scope_value(std::string_view scopes, std::string_view key);

// Puts `device` into `list`: a device of the same host text only gains the
// name and hardware it lacked; otherwise it is appended.
void merge_device(std::vector<DiscoveredNvr>& list, DiscoveredNvr device);

// The whole LAN-scan job: checkpoint "scanning", the scan under heartbeats,
// the report (retried once at once), the success terminal.
DiscoveryOutcome execute_lan_scan(DiscoveryStore& store, const ClaimedJob& job,
                                  std::vector<LanSubnet> networks, const JobRun& run,
                                  const LanScanTimes& times = {});

}  // namespace plenwarth::vision_discovery
