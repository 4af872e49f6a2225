#pragma once
// What makes a finished live peer explainable afterwards: the peer's counters,
// the viewer's remote ICE candidate lines (parsed here, IP literals only, with
// browsers' ".local" host names resolved before the line reaches the WebRTC
// stack) and the one diagnostic event a failed or never-connected peer leaves.
//
// Nothing here fails towards its caller. Plain values and functions; the
// resolve cache belongs to one peer thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth::live {

// The peer's counters, kept current by its thread and sent in its last events.
struct LivePeerDiag {
    std::uint32_t received = 0;         // remote candidate lines handed in
    std::uint32_t added = 0;            // of these, accepted by the ICE agent
    std::uint32_t resolved_local = 0;   // of these, accepted after resolving ".local"
    std::uint32_t dropped = 0;          // lines that were not usable
    std::uint64_t inbound_packets = 0;  // datagrams received on the peer's socket
    bool ice_connected = false;         // the peer reached the connected state
    // "connected", "completed", "disconnected" or "other"; empty before the first state.
    std::string_view last_ice_state;

    // "remote_candidates received={} added={} resolved_local={} dropped={}
    // inbound_packets={} ice_connected={} last_ice_state={}" ("true"/"false";
    // an empty state as "none").
    std::string summary() const;

    bool operator==(const LivePeerDiag&) const = default;
};

// One remote ICE candidate as the viewer sent it ("candidate:" with or
// without a leading "a=").
struct RemoteCandidate {
    std::string foundation;
    std::uint32_t component = 0;  // 1..256
    std::string transport;        // "udp" or "tcp", lower case
    std::uint32_t priority = 0;
    std::string address;  // an IPv4 or IPv6 literal, in its canonical text form
    std::uint16_t port = 0;
    std::string type;  // "host", "srflx", "prflx" or "relay"
};

// Parses a candidate line: "candidate:<foundation> <component> <transport>
// <priority> <address> <port> typ <type>" and any extension pairs after it.
// The address must be an IP literal; a host name (".local" included) is an
// error. The error is a short English text for the log line.
std::optional<RemoteCandidate> parse_remote_candidate(std::string_view line, std::string* error);

// Resolves a host name with a port to the first address found (IPv4 or IPv6,
// as text); none when the lookup fails, finds nothing or takes too long.
using HostResolver =
    std::function<std::optional<std::string>(std::string_view host, std::uint16_t port)>;

// The system's name resolution, bounded: a lookup that has not answered
// within `limit` counts as failed (it is abandoned, never waited for).
HostResolver system_host_resolver(std::chrono::milliseconds limit = std::chrono::seconds(2));

// ".local" names already looked up by one peer, with their address or none.
using ResolveCache = std::map<std::string, std::optional<std::string>, std::less<>>;

// What one peer takes of a viewer's remote candidates: lines handed to the
// stack, distinct ".local" names looked up, and lookups running at once. A
// line past a cap is dropped as below and counted as dropped.
inline constexpr std::uint32_t kMaxRemoteCandidates = 256;
inline constexpr std::size_t kMaxLookupNames = 32;
inline constexpr std::size_t kMaxConcurrentLookups = 4;

// Why a line naming the ".local" name `name` may not start a lookup, when
// `running` are under way (their names not yet in `cache`) and `names` names
// were looked up or are being looked up in all; none when it may (or the
// name needs no new lookup: known to `cache`).
std::optional<std::string_view> lookup_refusal(const ResolveCache& cache, std::string_view name,
                                               std::size_t running, std::size_t names);

// Counts a remote candidate line as dropped; the peer's first dropped line
// logs the warning "pv-live: 远端候选解析失败已丢弃（累计丢弃 {}）: {}: {}" (the
// count, `why`, the line as a log field of at most 200 characters), later
// ones are only counted (the count reaches the peer's end event).
void drop_remote_candidate(std::string_view line, std::string_view why, LivePeerDiag& diag);

// Hands one remote candidate line to the stack through `add` (which gets a
// line that parse_remote_candidate accepts) and updates the counters:
// received always; added when the line parses, or after its ".local" fifth
// field was replaced by the address `resolve` gave (then resolved_local too);
// dropped otherwise, as drop_remote_candidate does (one warning per peer). A name is looked up at
// most once per cache. Once kMaxRemoteCandidates lines were added, every further line is dropped.
void add_remote_candidate_counted(const std::function<void(const std::string& line)>& add,
                                  std::string_view line, LivePeerDiag& diag, ResolveCache& cache,
                                  const HostResolver& resolve);

// The same without counting the line as received: for a line counted when it
// arrived and handed in later (after its name was looked up elsewhere).
void hand_in_remote_candidate(const std::function<void(const std::string& line)>& add,
                              std::string_view line, LivePeerDiag& diag, ResolveCache& cache,
                              const HostResolver& resolve);

// The ".local" name of a candidate line that the parser refuses only for its
// address (the fifth field, with a port of 16 bits in the sixth); none for any
// other line. The name is the field as written (the cache's key).
std::optional<std::string> local_candidate_name(std::string_view line);

// A viewer's offer as a log field: the value of each "a=ice-pwd:" line
// written as "***" (it is the session's secret), at most 200 characters.
std::string offer_for_log(std::string_view sdp);

// The diagnostic code of a finished peer ("failed" or "closed"), if it
// deserves an event: "ICE_NO_USABLE_REMOTE_CANDIDATE", "ICE_CANDIDATE_DROPPED",
// "LIVE_PEER_FAILED" or "LIVE_PEER_NEVER_CONNECTED".
std::optional<std::string> peer_diag_report_code(std::string_view outcome,
                                                 const std::optional<LivePeerDiag>& diag);

// Where the event goes: the step "pv_live_peer", the code and the message of a
// warning event. The adapter records it with the diagnostic service and
// swallows its failures.
using PeerDiagSink =
    std::function<void(std::string_view step, std::string_view code, std::string message)>;

// Records at most one warning event for a finished peer: code from
// peer_diag_report_code, message "session={} camera={} outcome={} {}" with
// the summary, or "diag=unavailable（peer 未回诊断快照）" without a record.
void report_peer_diag(const PeerDiagSink& sink, std::string_view session_id,
                      std::string_view camera_id, std::string_view outcome,
                      const std::optional<LivePeerDiag>& diag);

}  // namespace plenwarth::live
