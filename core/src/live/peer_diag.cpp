/*
 * Turns a viewer's candidate lines into lines for the stack or counted drops, and a finished
 * peer's counters into at most one event. A line is parsed as it stands first; only a refused one
 * is tried as a ".local" name, whose address is put in before a second parse. Counters and cache
 * come from the caller and are changed without a lock, so one thread must own them. Only the
 * system resolver starts a thread, and the two meet in a small locked block.
 */
#include "live/peer_diag.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/log_field.hpp"
#include "base/text.hpp"

namespace plenwarth::live {
namespace {

constexpr std::size_t kLogLineChars = 200;

// The canonical text of an IP literal, or none for anything else.
std::optional<std::string> ip_literal(std::string_view text) {
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string s(text);
    char out[INET6_ADDRSTRLEN] = {};
    unsigned char bytes[16];
    if (inet_pton(AF_INET, s.c_str(), bytes) == 1) {
        inet_ntop(AF_INET, bytes, out, sizeof out);
        return std::string(out);
    }
    // Going to bytes and back makes the text canonical: "2001:DB8:0:0:0:0:0:1" comes out as
    // "2001:db8::1".
    if (inet_pton(AF_INET6, s.c_str(), bytes) == 1) {
        inet_ntop(AF_INET6, bytes, out, sizeof out);
        return std::string(out);
    }
    return std::nullopt;
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
    // Ten digits reach at most 9999999999, so the 64-bit sum cannot overflow; the check after the
    // loop then refuses values from 4294967296 up.
    if (s.empty() || s.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Lets each check of the parser refuse in one statement; a null `error` means the caller does not
// want the reason.
std::optional<RemoteCandidate> fail(std::string* error, std::string_view why) {
    if (error) *error = std::string(why);
    return std::nullopt;
}

}  // namespace

std::string LivePeerDiag::summary() const {
    return fmt::format(
        "remote_candidates received={} added={} resolved_local={} dropped={} inbound_packets={} "
        "ice_connected={} last_ice_state={}",
        received, added, resolved_local, dropped, inbound_packets, ice_connected ? "true" : "false",
        last_ice_state.empty() ? std::string_view("none") : last_ice_state);
}

// Checks run from left to right and stop at the first fault, so `error` names that one. It is left
// untouched on success.
std::optional<RemoteCandidate> parse_remote_candidate(std::string_view line, std::string* error) {
    std::string_view rest = trim(line);
    if (rest.starts_with("a=")) rest.remove_prefix(2);
    if (!rest.starts_with("candidate:")) return fail(error, "missing candidate: prefix");
    rest.remove_prefix(10);
    const auto fields = split_ascii_whitespace(rest);
    // Seven fields pass here so that a line that ends at "typ" gets the more exact "missing
    // candidate type" below, where the size is tested again before the eighth field is read.
    if (fields.size() < 7) return fail(error, "too few fields");
    RemoteCandidate c;
    c.foundation = std::string(fields[0]);
    if (c.foundation.empty() || c.foundation.size() > 32) return fail(error, "bad foundation");
    const auto component = parse_u32(fields[1]);
    if (!component || *component < 1 || *component > 256) return fail(error, "bad component");
    c.component = *component;
    c.transport = to_lower_ascii(fields[2]);
    if (c.transport != "udp" && c.transport != "tcp") return fail(error, "bad transport");
    const auto priority = parse_u32(fields[3]);
    if (!priority) return fail(error, "bad priority");
    c.priority = *priority;
    const auto address = ip_literal(fields[4]);
    if (!address) return fail(error, "address is not an IP literal");
    c.address = *address;
    const auto port = parse_u32(fields[5]);
    if (!port || *port > 0xFFFF) return fail(error, "bad port");
    c.port = static_cast<std::uint16_t>(*port);
    if (fields[6] != "typ" || fields.size() < 8) return fail(error, "missing candidate type");
    c.type = std::string(fields[7]);
    if (c.type != "host" && c.type != "srflx" && c.type != "prflx" && c.type != "relay")
        return fail(error, "bad candidate type");
    // Extension pairs ("raddr 1.2.3.4 rport 9 generation 0 ..."): names and values.
    if ((fields.size() - 8) % 2 != 0) return fail(error, "unpaired extension field");
    // The even count checked above guarantees a value at i + 1. Names other than raddr and rport
    // pass with any value, while a host name in raddr refuses the whole line.
    for (std::size_t i = 8; i < fields.size(); i += 2) {
        if ((fields[i] == "raddr" && !ip_literal(fields[i + 1])) ||
            (fields[i] == "rport" &&
             (!parse_u32(fields[i + 1]) || *parse_u32(fields[i + 1]) > 0xFFFF)))
            return fail(error, "bad related address");
    }
    return c;
}

HostResolver system_host_resolver(std::chrono::milliseconds limit) {
    return [limit](std::string_view host, std::uint16_t port) -> std::optional<std::string> {
        // The lookup runs on a thread of its own, so one that hangs costs the
        // caller `limit` and no more; the thread ends when the lookup does.
        struct Shared {
            // Guards the two fields below, which the lookup thread writes and the caller reads.
            std::mutex mutex;
            std::condition_variable done_cv;
            // Tells a lookup that ended without an address from one still running.
            bool done = false;
            std::optional<std::string> address;
        };
        // Shared ownership keeps the block alive for the detached thread when the caller has timed
        // out and returned.
        auto shared = std::make_shared<Shared>();
        try {
            // Host and port are copied into the thread, since the caller's view may be gone before
            // a slow lookup ends.
            std::thread([shared, name = std::string(host), service = std::to_string(port)] {
                addrinfo hints{};
                hints.ai_family = AF_UNSPEC;
                // Naming one socket type keeps getaddrinfo from listing the same address once per
                // type.
                hints.ai_socktype = SOCK_DGRAM;
                addrinfo* found = nullptr;
                std::optional<std::string> address;
                if (getaddrinfo(name.c_str(), service.c_str(), &hints, &found) == 0) {
                    for (auto* a = found; a && !address; a = a->ai_next) {
                        char text[INET6_ADDRSTRLEN] = {};
                        if (a->ai_family == AF_INET) {
                            inet_ntop(AF_INET,
                                      &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, text,
                                      sizeof text);
                            address = text;
                        } else if (a->ai_family == AF_INET6) {
                            inet_ntop(AF_INET6,
                                      &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, text,
                                      sizeof text);
                            address = text;
                        }
                    }
                    freeaddrinfo(found);
                }
                // Locked only after the lookup, so a hanging one never holds the mutex and the
                // caller's timed wait can return on time.
                std::lock_guard lock(shared->mutex);
                shared->address = std::move(address);
                shared->done = true;
                shared->done_cv.notify_all();
            }).detach();
        } catch (const std::system_error&) {
            // std::thread throws this when no thread can be started; the caller sees a failed
            // lookup.
            return std::nullopt;
        }
        std::unique_lock lock(shared->mutex);
        // Testing `done` covers both a lookup that finished before the wait began and a spurious
        // wake-up.
        if (!shared->done_cv.wait_for(lock, limit, [&] { return shared->done; }))
            return std::nullopt;
        return shared->address;
    };
}

// Checks only the port and the name's ending; faults in other fields come out when the rebuilt
// line is parsed.
std::optional<std::string> local_candidate_name(std::string_view line) {
    const auto fields = split_ascii_whitespace(line);
    if (fields.size() < 6) return std::nullopt;
    const auto port = parse_u64_plus(fields[5]);
    if (!port || *port > 0xFFFF) return std::nullopt;
    // Lower-casing serves the comparison only. "Ab.LOCAL" is returned unchanged, so spellings that
    // differ in case are separate cache keys.
    if (!to_lower_ascii(trim(fields[4])).ends_with(".local")) return std::nullopt;
    return std::string(fields[4]);
}

void add_remote_candidate_counted(const std::function<void(const std::string& line)>& add,
                                  std::string_view line, LivePeerDiag& diag, ResolveCache& cache,
                                  const HostResolver& resolve) {
    ++diag.received;
    hand_in_remote_candidate(add, line, diag, cache, resolve);
}

std::optional<std::string_view> lookup_refusal(const ResolveCache& cache, std::string_view name,
                                               std::size_t running, std::size_t names) {
    // Comes first so that a known name passes even when both caps are reached. Otherwise a 33rd
    // name or a fifth simultaneous lookup is refused.
    if (cache.contains(name)) return std::nullopt;
    if (names >= kMaxLookupNames) return "too many .local names";
    if (running >= kMaxConcurrentLookups) return "too many .local lookups at once";
    return std::nullopt;
}

void drop_remote_candidate(std::string_view line, std::string_view why, LivePeerDiag& diag) {
    // One line per peer: a viewer that sends thousands of bad lines would
    // fill the log. The rest are counted, and the peer's end event carries
    // the count.
    if (++diag.dropped > 1) return;
    spdlog::warn("pv-live: 远端候选解析失败已丢弃（累计丢弃 {}）: {}: {}", diag.dropped, why,
                 log_field(line, kLogLineChars));
}

// Each call that returns has raised either `added` or `dropped` by one. It may block for as long
// as `resolve` takes.
void hand_in_remote_candidate(const std::function<void(const std::string& line)>& add,
                              std::string_view line, LivePeerDiag& diag, ResolveCache& cache,
                              const HostResolver& resolve) {
    // The cap counts accepted lines, so dropped ones do not use it up: after 256 accepted lines,
    // the next is dropped even if it is valid.
    if (diag.added >= kMaxRemoteCandidates) {
        drop_remote_candidate(line, "too many remote candidates", diag);
        return;
    }
    // Keeps the first parse's reason for the final drop, so a failed lookup is logged as "address
    // is not an IP literal".
    std::string error;
    if (parse_remote_candidate(line, &error)) {
        // The parse is only a gate: the stack gets the viewer's own text, not one rebuilt from the
        // parsed fields.
        add(std::string(line));
        ++diag.added;
        return;
    }
    // A browser that hides its address behind a multicast-DNS name.
    if (const auto name = local_candidate_name(line)) {
        auto cached = cache.find(*name);
        // An entry without an address counts as found too, so a name that failed once is not
        // looked up again.
        if (cached == cache.end()) {
            const auto fields = split_ascii_whitespace(line);
            // Dereferenced without a test because local_candidate_name has already accepted this
            // same field as a 16-bit port.
            const auto port = static_cast<std::uint16_t>(*parse_u64_plus(fields[5]));
            auto address = resolve ? resolve(*name, port) : std::nullopt;
            // Only an IP literal may take the name's place.
            if (address && !ip_literal(*address)) address.reset();
            cached = cache.emplace(*name, std::move(address)).first;
        }
        if (cached->second) {
            const auto fields = split_ascii_whitespace(line);
            std::string rebuilt;
            for (std::size_t i = 0; i < fields.size(); ++i) {
                if (i) rebuilt += ' ';
                rebuilt += i == 4 ? std::string_view(*cached->second) : fields[i];
            }
            // The other fields are unchecked until now. Passing null keeps the first parse's
            // reason in `error`.
            if (parse_remote_candidate(rebuilt, nullptr)) {
                add(rebuilt);
                ++diag.added;
                ++diag.resolved_local;
                return;
            }
        }
    }
    drop_remote_candidate(line, error, diag);
}

// Masks on the raw text, where line starts can still be found, and only then shortens it for the
// log.
std::string offer_for_log(std::string_view sdp) {
    constexpr std::string_view kPwd = "a=ice-pwd:";
    std::string out;
    std::size_t pos = 0;
    while (pos < sdp.size()) {
        auto end = sdp.find('\n', pos);
        // `end` lies past the newline, or at the end of the text for an unterminated last line, so
        // `pos` grows each round and no character is lost.
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        const auto line = sdp.substr(pos, end - pos);
        // The line ending is kept: "a=ice-pwd:abc\r\n" becomes "a=ice-pwd:***\r\n". The fixed mask
        // hides the value's length as well.
        if (line.starts_with(kPwd)) {
            out += kPwd;
            out += "***";
            if (line.ends_with("\r\n"))
                out += "\r\n";
            else if (line.ends_with('\n'))
                out += '\n';
        } else {
            out += line;
        }
        pos = end;
    }
    return log_field(out, kLogLineChars);
}

// Candidate trouble outranks the outcome, so even a connected peer that closed normally gets a
// code if a line was dropped. Three received and none added gives the first code; two added and
// one dropped gives the second.
std::optional<std::string> peer_diag_report_code(std::string_view outcome,
                                                 const std::optional<LivePeerDiag>& diag) {
    if (diag) {
        if (diag->received > 0 && diag->added == 0) return "ICE_NO_USABLE_REMOTE_CANDIDATE";
        if (diag->dropped > 0) return "ICE_CANDIDATE_DROPPED";
    }
    if (outcome == "failed") return "LIVE_PEER_FAILED";
    if (outcome == "closed") {
        // Without a snapshot nothing shows that a closed peer failed to connect, so it leaves no
        // event.
        if (!diag || diag->ice_connected) return std::nullopt;
        // A viewer that left before any candidate, packet or ICE state is no failure. Two accepted
        // candidates without a connection do reach the code below.
        if (diag->received == 0 && diag->inbound_packets == 0 &&
            (diag->last_ice_state.empty() || diag->last_ice_state == "none"))
            return std::nullopt;
        return "LIVE_PEER_NEVER_CONNECTED";
    }
    return std::nullopt;
}

void report_peer_diag(const PeerDiagSink& sink, std::string_view session_id,
                      std::string_view camera_id, std::string_view outcome,
                      const std::optional<LivePeerDiag>& diag) {
    const std::string summary =
        diag ? diag->summary() : std::string("diag=unavailable（peer 未回诊断快照）");
    const auto code = peer_diag_report_code(outcome, diag);
    // No code is the normal result for an uneventful end. The sink is tested because calling an
    // empty std::function throws.
    if (!code || !sink) return;
    sink(
        "pv_live_peer", *code,
        fmt::format("session={} camera={} outcome={} {}", session_id, camera_id, outcome, summary));
}

}  // namespace plenwarth::live
