/*
 * Turns output lines and log text into failure classes, gathers them per session and draws
 * verdicts from them. A scan result feeds two books in the gateway state: the step ledger, which
 * keeps first times and the first failure for the log, and the evidence accumulator, from which
 * relay_push_issue and relay_no_push_evidence judge. Both books add up exits, so the same stretch
 * of log must be noted once only; the offset a scan returns is where the next one continues. Log
 * lines about steps are written after the state has been updated, outside the with_gateway call.
 */
#include "live/live_gateway/relay_evidence.hpp"

#include <spdlog/spdlog.h>

#include <array>

#include "base/text.hpp"
#include "config/live_debug.hpp"
#include "live/live_gateway/mediamtx.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::live_gateway {

namespace {

// How long an issue holds after the evidence's last update.
constexpr std::uint64_t kIssueWindowSecs = 600;

bool has(std::string_view s, std::string_view part) { return s.find(part) != s.npos; }

template <std::size_t N>
bool has_any(std::string_view s, const std::array<std::string_view, N>& parts) {
    for (auto p : parts)
        if (has(s, p)) return true;
    return false;
}

// The first matching rule wins, so specific causes stand before general ones. "dtls handshake
// timeout" passes the error-word gate through "timeout" and gives the DTLS class. "could not write
// header: connection refused" names neither DTLS, TLS nor WHIP and ends as a connect failure, but
// the same line with "whip" in it is a WHIP failure. The input must already be in lower case, as
// the patterns are.
std::optional<std::string_view> classify_lower(std::string_view lower) {
    using namespace relay_class;
    static constexpr std::array<std::string_view, 3> kMuxer{
        "unknown muxer", "suitable output format", "no such muxer"};
    static constexpr std::array<std::string_view, 8> kErrorWords{
        "error", "failed", "exited", "exit status", "unknown", "timed out", "timeout", "could not"};
    static constexpr std::array<std::string_view, 2> kTls{"certificate verify failed",
                                                          "ssl routines"};
    static constexpr std::array<std::string_view, 2> kRunOnReady{"runonready", "run_on_ready"};
    static constexpr std::array<std::string_view, 3> kConnect{
        "could not write header", "connection refused", "connection timed out"};
    if (has_any(lower, kMuxer)) return kMuxerMissing;
    if (has(lower, "fork/exec")) return kHookExecFailed;
    // The muxer and fork/exec texts are tested before this gate because they mean a failure even
    // without an error word. From here on a line needs one, so that an ordinary line that merely
    // mentions whip or dtls is not classed.
    if (!has_any(lower, kErrorWords)) return std::nullopt;
    if (has(lower, "dtls")) return kDtlsHandshakeFailed;
    if (has_any(lower, kTls)) return kTlsVerifyFailed;
    if (has(lower, "whip")) return kWhipPushFailed;
    if (has_any(lower, kRunOnReady)) return kRunOnReadyFailed;
    if (has_any(lower, kConnect)) return kPushConnectFailed;
    // An error word without a known cause still gets a class, so the failure is not lost.
    return kPushError;
}

// Sets the ledger field `field` to now when unset; true when it did.
bool note_first(const std::string& session_id, std::optional<MonoTime> RelayStepLedger::*field) {
    // The test and the write happen in one with_gateway call, and the result tells the caller
    // whether to log. Repeated notes of a step keep the first time and stay silent.
    const auto now = gateway_now();
    return with_gateway([&](LiveGatewayState& s) {
        auto& slot = s.relay_steps[session_id].*field;
        if (slot) return false;
        slot = now;
        return true;
    });
}

}  // namespace

std::optional<std::string_view> classify_stream_error_line(std::string_view line) {
    return classify_lower(to_lower_ascii(line));
}

// The three failure flags are set from any line in the text, since such lines need not name a
// session. The start, the exits and the class count only on lines that contain this session's
// path. relay_push_issue makes up for the looser flags by asking for an exit as well.
RelayLogScan scan_relay_log_text(std::string_view text, std::string_view session_id,
                                 std::uint64_t length) {
    const std::string needle = "live/" + std::string(session_id);
    RelayLogScan r;
    r.log_offset = length;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        // The last line may lack its newline; it then runs to the end of the text and is scanned
        // like the others.
        if (end == text.npos) end = text.size();
        auto line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto lower = to_lower_ascii(line);
        // Narrower than the DTLS rule of the classifier: here the line must speak of a timeout,
        // while there any error word is enough.
        if (has(lower, "dtls") && has(lower, "timeout")) r.dtls_handshake_failed = true;
        if (has(lower, "certificate verify failed") || has(lower, "ssl routines"))
            r.tls_verify_failed = true;
        if (has(lower, "unable to find a suitable output format") || has(lower, "unknown muxer"))
            r.muxer_missing = true;
        // Compared with the line as written, not its lower-case copy, because the session id may
        // hold capitals.
        if (!has(line, needle)) continue;
        if (has(lower, "runonavailable") && has(lower, "started")) r.push_started = true;
        if (has(lower, "runonavailable") && has(lower, "exited")) ++r.exits;
        // The first classified line is kept, as later ones are often consequences of it.
        if (!r.push_class) r.push_class = classify_lower(lower);
    }
    return r;
}

// The offset in the result is the file's length, not the number of bytes scanned. Passed back as
// `since`, it makes the next scan cover new lines only.
RelayLogScan scan_relay_log_at(const std::filesystem::path& log_path, std::string_view session_id,
                               std::uint64_t since) {
    auto [text, length] = read_log_window(log_path, since);
    return scan_relay_log_text(text, session_id, length);
}

// Looks up without inserting: a session that is not known gives an empty ledger and leaves no
// entry behind.
RelayStepLedger relay_step_ledger(std::string_view session_id) {
    return with_gateway([&](LiveGatewayState& s) {
        auto it = s.relay_steps.find(std::string(session_id));
        return it == s.relay_steps.end() ? RelayStepLedger{} : it->second;
    });
}

void relay_step_note_armed(const std::string& session_id) {
    if (note_first(session_id, &RelayStepLedger::push_armed))
        spdlog::info("live: relay_step session={} step=push_armed（path 已配置 runOnReady 转推）",
                     session_id);
}

void relay_step_note_started(const std::string& session_id) {
    if (note_first(session_id, &RelayStepLedger::push_started))
        spdlog::info("live: relay_step session={} step=push_started（转推进程已启动）", session_id);
}

void relay_step_note_handshake(const std::string& session_id) {
    if (note_first(session_id, &RelayStepLedger::push_handshake))
        spdlog::info("live: relay_step session={} step=push_handshake（转推活体在位、判已建立）",
                     session_id);
}

// The start and the failure class are taken once per session, while exits add up: three scans with
// one exit each log totals of 1, 2 and 3. What is to be logged is collected inside the call and
// written after it.
void relay_step_note_scan(const std::string& session_id, const RelayLogScan& scan) {
    const auto now = gateway_now();
    bool started = false;
    std::optional<std::uint32_t> total;
    std::optional<std::string_view> failed;
    with_gateway([&](LiveGatewayState& s) {
        auto& l = s.relay_steps[session_id];
        if (scan.push_started && !l.push_started) {
            l.push_started = now;
            started = true;
        }
        if (scan.exits > 0) {
            l.exits_total += scan.exits;
            total = l.exits_total;
        }
        if (scan.push_class && !l.push_failed) {
            l.push_failed = scan.push_class;
            failed = scan.push_class;
        }
    });
    if (started)
        spdlog::info(
            "live: relay_step session={} step=push_started（mediamtx.log 实证 runOnAvailable "
            "已启动）",
            session_id);
    if (total)
        spdlog::warn(
            "live: relay_step session={} step=push_exit "
            "exits_total={}（转推进程退出、runOnReadyRestart "
            "将重拉）",
            session_id, *total);
    if (failed)
        spdlog::warn("live: relay_step session={} step=push_failed class={}（首个转推错误分类）",
                     session_id, *failed);
}

// Evidence only grows: the first class is never replaced and a flag once set stays set. The time
// moves only when the scan holds a sign of failure, so a scan that shows just a started push does
// not prolong an old issue. The caller gets a copy of the new state.
RelayEvidenceAcc relay_evidence_note(const std::string& session_id, const RelayLogScan& scan) {
    const auto now = gateway_now();
    return with_gateway([&](LiveGatewayState& s) {
        auto& e = s.relay_evidence[session_id];
        if (!e.first_class) e.first_class = scan.push_class;
        e.exits += scan.exits;
        e.dtls_handshake_failed |= scan.dtls_handshake_failed;
        e.muxer_missing |= scan.muxer_missing;
        e.tls_verify_failed |= scan.tls_verify_failed;
        e.push_started |= scan.push_started;
        if (scan.push_class || scan.exits > 0 || scan.dtls_handshake_failed || scan.muxer_missing ||
            scan.tls_verify_failed)
            e.updated_at = now;
        return e;
    });
}

std::optional<std::string_view> relay_push_issue(const RelayEvidenceAcc& e, MonoTime now) {
    using namespace relay_class;
    // No time means that no sign of failure was ever noted.
    if (!e.updated_at) return std::nullopt;
    // Exactly 600 s still counts; a fraction more does not.
    if (now > *e.updated_at && now - *e.updated_at > std::chrono::seconds{kIssueWindowSecs})
        return std::nullopt;
    // Direct causes count at once, while the flags need an exit beside them, since they may stem
    // from another session's lines. A class too vague to name a cause, such as kPushError, gives
    // no verdict after one exit; the second exit makes it kRunOnReadyFailed.
    const auto cls = e.first_class;
    const bool exited = e.exits > 0;
    if (cls == kHookExecFailed) return kHookExecFailed;
    if (cls == kSpawnFailed) return kSpawnFailed;
    if (cls == kMuxerMissing) return kMuxerMissing;
    if (exited && e.muxer_missing) return kMuxerMissing;
    if (cls == kTlsVerifyFailed || (exited && e.tls_verify_failed)) return kTlsVerifyFailed;
    if (exited && e.dtls_handshake_failed) return kDtlsHandshakeFailed;
    if (cls == kDtlsHandshakeFailed || cls == kWhipPushFailed || cls == kPushConnectFailed)
        return cls;
    if (e.exits >= 2) return kRunOnReadyFailed;
    return std::nullopt;
}

// Tells whether a path has been ready for the grace time without any trace of a push, good or bad.
// An unknown ready state or an unknown start time answers false, so missing knowledge raises no
// alarm. A grace of 20 s, for example, is met at exactly 20 whole seconds.
bool relay_no_push_evidence(const RelayEvidenceAcc& e, std::optional<bool> path_ready,
                            std::optional<MonoTime> since, MonoTime now) {
    if (path_ready != true) return false;
    if (e.first_class || e.exits != 0) return false;
    if (!since || e.updated_at) return false;
    if (e.dtls_handshake_failed || e.muxer_missing || e.tls_verify_failed || e.push_started)
        return false;
    return whole_secs_since(*since, now) >= live_debug_params().no_push_evidence_grace_secs;
}

std::optional<std::string_view> relay_health_reported(std::string_view session_id) {
    return with_gateway([&](LiveGatewayState& s) -> std::optional<std::string_view> {
        auto it = s.relay_health_reports.find(std::string(session_id));
        if (it == s.relay_health_reports.end()) return std::nullopt;
        return it->second;
    });
}

void relay_health_note_reported(const std::string& session_id, std::string_view code) {
    with_gateway([&](LiveGatewayState& s) { s.relay_health_reports[session_id] = code; });
}

}  // namespace plenwarth::live_gateway
