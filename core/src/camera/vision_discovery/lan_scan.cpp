/*
 * Finds recorders on the local networks by WS-Discovery multicast and reports them as a discovery
 * job. execute_lan_scan drives the job: a checkpoint, then scan_lan_nvrs on a worker thread under
 * heartbeats, then the device list, then the terminal record. The scan sends its probes through
 * one socket per usable IPv4 network and collects replies until its time, its device limit or its
 * sockets run out. Each datagram goes through parse_probe_matches, is filtered by network, and is
 * merged by host into a single list.
 */
#include "camera/vision_discovery/lan_scan.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/crypto.hpp"
#include "base/log_field.hpp"
#include "base/owned_fd.hpp"
#include "base/stop_wait.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "base/xml.hpp"

namespace plenwarth::vision_discovery {

namespace {

using namespace std::chrono_literals;

// A UDP socket bound to `local` port 0, multicasting through it with TTL 2;
// nothing when it cannot be bound.
std::optional<OwnedFd> probe_socket(const boost::asio::ip::address_v4& local) {
    // Non-blocking, so that a recv after poll returns instead of hanging if the datagram turns out
    // to be gone.
    OwnedFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = 0;
    const auto bytes = local.to_bytes();
    // to_bytes gives the address in network order, which is what sin_addr holds, so the bytes are
    // copied without swapping.
    std::memcpy(&sa.sin_addr, bytes.data(), bytes.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return std::nullopt;
    // Failures here are ignored: the socket stays.
    const int ttl = kProbeTtl;
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
    // Names the interface that sends the multicast by its address. Otherwise the system would
    // choose one, and probes for several networks could leave through the same interface.
    in_addr out{};
    std::memcpy(&out, bytes.data(), bytes.size());
    ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out);
    return fd;
}

// The group constant is copied into a std::string because inet_pton needs a terminated string,
// which a string_view does not promise.
sockaddr_in group_address() {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWsDiscoveryPort);
    ::inet_pton(AF_INET, std::string(kWsDiscoveryGroup).c_str(), &to.sin_addr);
    return to;
}

// The devices of one datagram that lie on the station's networks.
void take_reply(std::string_view bytes, const std::vector<LanSubnet>& networks,
                std::vector<DiscoveredNvr>& found) {
    for (DiscoveredNvr& d : parse_probe_matches(lossy_utf8(bytes))) {
        const auto address = read_ip_address(d.host);
        // The host comes from the reply's text, not from the datagram's sender, so it can name any
        // address. One that does not read as an IP address is dropped, not looked up.
        if (!address || !check_ip_scope(*address, networks)) continue;
        merge_device(found, std::move(d));
    }
}

}  // namespace

// Both arguments go in without XML escaping, so they must already be valid as text. A prefix in
// probe_type must be one declared on the envelope, such as dn or tds. The text is a format string:
// a literal brace added to it has to be doubled.
std::string build_ws_discovery_probe(std::string_view uuid, std::string_view probe_type) {
    return fmt::format(
        R"(<?xml version="1.0" encoding="UTF-8"?>)"
        R"(<e:Envelope xmlns:e="http://www.w3.org/2003/05/soap-envelope")"
        R"( xmlns:w="http://schemas.xmlsoap.org/ws/2004/08/addressing")"
        R"( xmlns:d="http://schemas.xmlsoap.org/ws/2005/04/discovery")"
        R"( xmlns:dn="http://www.onvif.org/ver10/network/wsdl")"
        R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl">)"
        R"(<e:Header><w:MessageID>uuid:{}</w:MessageID>)"
        R"(<w:To>urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>)"
        R"(<w:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>)"
        R"(</e:Header><e:Body><d:Probe><d:Types>{}</d:Types></d:Probe></e:Body></e:Envelope>)",
        uuid, probe_type);
}

std::optional<HostPort> xaddr_endpoint(std::string_view word) {
    std::string_view rest = word;
    if (const auto scheme = rest.find("://"); scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        // When two addresses run together without a space, cutting here keeps the colon of the
        // second "://" from ending up in the authority.
        if (const auto second = rest.find("://"); second != std::string_view::npos)
            rest = rest.substr(0, second);
    }
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Searches from the right, since user information may itself hold an '@' while the host
    // follows the last one.
    const auto at = authority.rfind('@');
    const std::string_view host =
        at == std::string_view::npos ? authority : authority.substr(at + 1);
    if (host.empty()) return std::nullopt;
    return parse_host_port(host);
}

// Matches by local name, so the prefix a device chose does not matter. Elements left open by a
// cut-off document are skipped because their text may be incomplete. The result owns its strings,
// as the parsed document ends with the call.
std::vector<std::string> all_tag_text(std::string_view xml, std::string_view local_name) {
    std::vector<std::string> out;
    const auto doc = parse_xml_prefix(xml);
    if (!doc) return out;
    for (const XmlElement& e : doc->elements())
        if (e.closed && e.local_name() == local_name) out.emplace_back(trim(e.text));
    return out;
}

std::optional<std::string> scope_value(std::string_view scopes, std::string_view key) {
    const std::string marker = "/" + std::string(key) + "/";
    for (const std::string_view word : split_ascii_whitespace(scopes)) {
        const auto at = word.find(marker);
        // A marker at the very end of a word has no value behind it, so the search moves on to the
        // next word.
        if (at == std::string_view::npos || at + marker.size() >= word.size()) continue;
        std::string value(word.substr(at + marker.size()));
        // The search resumes behind the inserted space, which cannot form part of a new "%20".
        for (std::size_t p = value.find("%20"); p != std::string::npos;
             p = value.find("%20", p + 1))
            value.replace(p, 3, " ");
        return value;
    }
    return std::nullopt;
}

// Keeps hosts unique in the list. The first entry for a host keeps its place and port; later ones
// only fill in a missing name or hardware, so a second reply never overwrites a known value.
void merge_device(std::vector<DiscoveredNvr>& list, DiscoveredNvr device) {
    for (DiscoveredNvr& kept : list) {
        if (kept.host != device.host) continue;
        if (!kept.name && device.name) kept.name = std::move(device.name);
        if (!kept.hardware && device.hardware) kept.hardware = std::move(device.hardware);
        return;
    }
    list.push_back(std::move(device));
}

std::vector<DiscoveredNvr> parse_probe_matches(std::string_view reply) {
    std::vector<DiscoveredNvr> out;
    const auto doc = parse_xml_prefix(reply);
    if (!doc) return out;
    const auto all = doc->elements();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const XmlElement& block = all[i];
        if (block.local_name() != "ProbeMatch") continue;
        // Guarantees progress: with i at 4 and an end of 9 the loop goes on at 9, and an end not
        // beyond i still moves it to 5.
        const std::size_t end = std::max(block.end, i + 1);
        const std::size_t next = end;
        // Devices from earlier, complete blocks are still returned.
        if (!block.closed) break;  // the reply broke off inside it
        // These are views into doc's text, so they must not be used after doc is gone.
        std::optional<std::string_view> addresses, scopes;
        for (const XmlElement& e : doc->descendants(i)) {
            if (!addresses && e.closed && e.local_name() == "XAddrs") addresses = e.text;
            if (!scopes && e.closed && e.local_name() == "Scopes") scopes = e.text;
        }
        std::vector<HostPort> endpoints;
        // A block without XAddrs yields no words here, hence no endpoints and no device.
        for (const std::string_view word : split_ascii_whitespace(addresses.value_or(""))) {
            auto ep = xaddr_endpoint(word);
            if (!ep) continue;
            const bool seen = std::any_of(endpoints.begin(), endpoints.end(),
                                          [&](const HostPort& h) { return h.host == ep->host; });
            if (!seen) endpoints.push_back(std::move(*ep));
        }
        // The first readable address stands for the device, and its port is taken with it. The
        // name and hardware come from the scopes and stay unset without them.
        if (!endpoints.empty()) {
            DiscoveredNvr d{endpoints.front().host, std::nullopt, std::nullopt,
                            endpoints.front().port};
            if (scopes) {
                d.name = scope_value(*scopes, "name");
                d.hardware = scope_value(*scopes, "hardware");
            }
            merge_device(out, std::move(d));
        }
        i = next - 1;  // a block's inner elements are not blocks of their own
    }
    return out;
}

// Runs on a worker thread that may outlive the job waiting for it, so it reaches no store and
// works from its arguments and local state. A stop during the pause between probes returns an
// empty list; a stop while listening returns what was found so far.
std::vector<DiscoveredNvr> scan_lan_nvrs(const std::vector<LanSubnet>& networks,
                                         std::stop_token stop, const ScanTimes& times) {
    std::vector<OwnedFd> sockets;
    for (const LanSubnet& n : networks) {
        // The probe goes to an IPv4 multicast group, so IPv6 networks are skipped.
        if (!n.address.is_v4()) continue;
        if (auto fd = probe_socket(n.address.to_v4())) sockets.push_back(std::move(*fd));
    }
    // With no usable socket the result is an empty list, which the caller cannot tell from a scan
    // that got no replies.
    if (sockets.empty()) return {};

    const sockaddr_in to = group_address();
    const std::size_t probes = std::size(kProbeTypes);
    for (std::size_t p = 0; p < probes; ++p) {
        // Each probe type gets its own message id, while the same message goes out through every
        // socket. A failed send is ignored so that one bad interface does not end the scan on the
        // others.
        const std::string probe = build_ws_discovery_probe(uuid_v4(), kProbeTypes[p]);
        for (const OwnedFd& s : sockets)
            (void)::sendto(s.get(), probe.data(), probe.size(), MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(&to), sizeof to);
        if (p + 1 < probes && !sleep_for(*system_clock(), times.probe_pause, stop)) return {};
    }

    std::vector<pollfd> polled;
    // Replies that arrived during the probe pauses wait in the sockets' receive buffers and are
    // read from here on.
    for (const OwnedFd& s : sockets) polled.push_back({s.get(), POLLIN, 0});
    std::vector<DiscoveredNvr> found;
    std::array<char, kReplyBufferBytes> buf{};
    // The listening time starts after the last probe, so the pauses between probes do not shorten
    // it.
    const auto end = std::chrono::steady_clock::now() + times.listen;
    std::size_t alive = polled.size();
    while (found.size() < kMaxDevices && alive > 0 && !stop.stop_requested()) {
        // Whole milliseconds, rounded down: 40.6 ms left counts as 40 and the wait becomes 41,
        // while less than 1 ms left ends the loop.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        if (left <= 0ms) break;
        // Short slices, so a stop is seen soon.
        const int wait_ms =
            static_cast<int>(std::min<std::chrono::milliseconds>(left, 100ms).count()) + 1;
        const int ready = ::poll(polled.data(), polled.size(), wait_ms);
        // An interrupted poll is treated like an empty one: the next check skips the round, and
        // the loop tests time and stop again.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        for (pollfd& p : polled) {
            // poll ignores negative descriptors, so setting fd to -1 retires a socket while its
            // OwnedFd still holds the real one. alive counts those not yet retired.
            if (p.fd < 0 || p.revents == 0) continue;
            if ((p.revents & POLLIN) == 0) {  // an error on this socket ends only its part
                p.fd = -1;
                --alive;
                continue;
            }
            // Takes one datagram per ready socket in a round; if more are queued, the next poll
            // returns at once. A datagram longer than the buffer is cut to fit, and parsing then
            // stops at the ProbeMatch that was broken off.
            const ssize_t got = ::recv(p.fd, buf.data(), buf.size(), 0);
            if (got < 0) {
                // Readiness is only a hint: the system can drop a datagram after poll has
                // announced it, for instance on a bad checksum. The socket stays in use.
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
                p.fd = -1;
                --alive;
                continue;
            }
            // Zero bytes mean an empty datagram, not a closed connection as on a stream socket.
            take_reply(std::string_view(buf.data(), static_cast<std::size_t>(got)), networks,
                       found);
            if (found.size() >= kMaxDevices) break;
        }
    }
    // One datagram can carry several devices, so the list may pass the limit before the check
    // above sees it.
    if (found.size() > kMaxDevices) found.resize(kMaxDevices);
    return found;
}

DiscoveryOutcome execute_lan_scan(DiscoveryStore& store, const ClaimedJob& job,
                                  std::vector<LanSubnet> networks, const JobRun& run,
                                  const LanScanTimes& times) {
    const std::string stage = "scanning";
    const nlohmann::json none_found = {{"devices_found", 0}};
    // Builds and sends the terminal for the cancelled and succeeded endings. `landed` is returned
    // only if the store recorded it; a stop, a refusal or a lost write becomes Fenced.
    const auto terminal = [&](const char* status, std::size_t devices, DiscoveryOutcome landed) {
        if (run.stop.stop_requested()) return DiscoveryOutcome::Fenced;
        nlohmann::json body;
        body["status"] = status;
        body["stage"] = nullptr;
        body["channels"] = nlohmann::json::array();
        body["progress"] = {{"devices_found", devices}};
        body["finished_at"] = job_time(run.clock);
        body["heartbeat_at"] = job_time(run.clock);
        const auto answer = store.write_terminal(job.job_id, job.attempt_token, body);
        return answer && *answer ? landed : DiscoveryOutcome::Fenced;
    };

    const CheckpointResult cp =
        write_checkpoint(store, job, stage, none_found, 3, times.checkpoint_backoff, run);
    // A stop during the checkpoint also arrives here as a rejection; abandon_at_checkpoint then
    // sees the token and writes nothing.
    if (cp.kind == CheckpointResult::Kind::Rejected)
        return abandon_at_checkpoint(store, job, stage, cp.write_unreachable, run);
    // The one place where a cancel request is acted on, before any probe is sent.
    if (cp.cancel_requested) return terminal("cancelled", 0, DiscoveryOutcome::Cancelled);

    auto scanned = await_with_heartbeat(
        store, job, stage, none_found,
        [networks = std::move(networks), scan = times.scan](std::stop_token stop) {
            return scan_lan_nvrs(networks, stop, scan);
        },
        times.budget, times.period, run);
    if (!scanned) {
        switch (scanned.error()) {
            // Passing false records the code "fence_attested": here the heartbeats were answered
            // with a fence suspicion, not lost.
            case HeartbeatStop::Fenced: return abandon_at_checkpoint(store, job, stage, false, run);
            case HeartbeatStop::Deadline:
                return fail_job(store, job, JobFailure::NvrUnreachable,
                                FailureDetail{"scan", {}, "scan_watchdog_timeout", std::nullopt},
                                run);
            // Nothing is written, as the stop token already rules out further store calls.
            case HeartbeatStop::Stopped: return DiscoveryOutcome::Fenced;
        }
    }
    const std::vector<DiscoveredNvr>& devices = *scanned;

    if (run.stop.stop_requested()) return DiscoveryOutcome::Fenced;
    // Sent before the terminal, so the list is not reported for a job already marked final. A
    // failure here does not fail the job: after one retry it still ends as succeeded, with the
    // number of devices the scan found.
    if (auto sent = store.report_discovered(devices); !sent) {
        spdlog::warn("vision lan scan: 发现清单上报失败（重试一次）: {}", log_field(sent.error()));
        // Checked again because the first report may have taken long enough for the job to be
        // stopped meanwhile.
        if (run.stop.stop_requested()) return DiscoveryOutcome::Fenced;
        if (auto again = store.report_discovered(devices); !again)
            spdlog::warn("vision lan scan: 发现清单上报重试仍失败，本轮清单未达云端: {}",
                         log_field(again.error()));
    }
    return terminal("succeeded", devices.size(), DiscoveryOutcome::Succeeded);
}

}  // namespace plenwarth::vision_discovery
