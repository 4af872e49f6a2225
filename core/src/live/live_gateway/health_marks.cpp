/*
 * Decides when the relay loop's timed checks are due, from marks kept in the shared gateway
 * record. A check is noted with the gateway clock, later compared with a `now` the caller passes
 * in, and its mark goes when the session is forgotten or pruned. The due functions change nothing,
 * so the caller must note or forget a check after acting, or it stays due.
 */
#include "live/live_gateway/health_marks.hpp"

#include <algorithm>
#include <unordered_set>

#include "config/live_debug.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::live_gateway {

namespace {

template <class Map>
void keep_only(Map& m, const std::unordered_set<std::string_view>& keep) {
    std::erase_if(m, [&](const auto& kv) { return !keep.contains(kv.first); });
}

// The views point into the caller's strings, so `ids` must outlive the set.
std::unordered_set<std::string_view> id_set(const std::vector<std::string>& ids) {
    return {ids.begin(), ids.end()};
}

}  // namespace

// Noting a session again replaces its camera and restarts the delay.
void fork_probe_note_started(const std::string& session_id, std::string camera_id) {
    const auto now = gateway_now();
    with_gateway([&](LiveGatewayState& s) {
        s.fork_probes[session_id] = ForkFrameProbe{std::move(camera_id), now};
    });
}

// Returns (session id, camera id) pairs and leaves the entries in place; fork_probe_forget or
// fork_probe_prune removes them.
std::vector<std::pair<std::string, std::string>> fork_probe_due(MonoTime now) {
    const auto delay = live_debug_params().fork_frame_probe_delay_secs;
    return with_gateway([&](LiveGatewayState& s) {
        std::vector<std::pair<std::string, std::string>> due;
        for (const auto& [id, p] : s.fork_probes)
            if (whole_secs_since(p.started_at, now) >= delay) due.emplace_back(id, p.camera_id);
        return due;
    });
}

void fork_probe_forget(std::string_view session_id) {
    with_gateway([&](LiveGatewayState& s) { s.fork_probes.erase(std::string(session_id)); });
}

void fork_probe_prune(const std::vector<std::string>& active_session_ids) {
    const auto keep = id_set(active_session_ids);
    with_gateway([&](LiveGatewayState& s) { keep_only(s.fork_probes, keep); });
}

std::optional<StreamHealthMark> stream_health_probe(std::string_view session_id) {
    return with_gateway([&](LiveGatewayState& s) -> std::optional<StreamHealthMark> {
        auto it = s.stream_health.find(std::string(session_id));
        if (it == s.stream_health.end()) return std::nullopt;
        return it->second;
    });
}

void stream_health_note_probed(const std::string& session_id, std::uint64_t log_offset) {
    const auto now = gateway_now();
    with_gateway([&](LiveGatewayState& s) { s.stream_health[session_id] = {log_offset, now}; });
}

// With a mark, the age of the session picks the pace: at 119 s the relay interval applies, at 120
// s the stream interval, which also serves a session without a known start. Without a mark, the
// first delay runs from the start, and no start means not due.
bool stream_health_due_current(std::optional<MonoTime> started_at,
                               const std::optional<StreamHealthMark>& last, MonoTime now) {
    const auto k = live_debug_params();
    if (last) {
        const bool early = started_at && whole_secs_since(*started_at, now) < kEarlyWindowSecs;
        const auto interval = early ? k.relay_health_recheck_secs : k.stream_health_recheck_secs;
        return whole_secs_since(last->probed_at, now) >= interval;
    }
    return started_at && whole_secs_since(*started_at, now) >= k.relay_health_first_delay_secs;
}

void stream_health_prune(const std::vector<std::string>& active_session_ids) {
    const auto keep = id_set(active_session_ids);
    with_gateway([&](LiveGatewayState& s) {
        keep_only(s.stream_health, keep);
        keep_only(s.relay_evidence, keep);
        keep_only(s.relay_health_reports, keep);
        keep_only(s.soft_signals, keep);
        keep_only(s.relay_steps, keep);
    });
}

std::optional<MonoTime> soft_signal_last(std::string_view key) {
    return with_gateway([&](LiveGatewayState& s) -> std::optional<MonoTime> {
        auto it = s.soft_signals.find(std::string(key));
        if (it == s.soft_signals.end()) return std::nullopt;
        return it->second;
    });
}

void soft_signal_note(const std::string& key) {
    const auto now = gateway_now();
    with_gateway([&](LiveGatewayState& s) { s.soft_signals[key] = now; });
}

// Unlike stream health there is no faster early pace: one interval applies after the first signal,
// whatever the session's age.
bool soft_signal_due(std::optional<MonoTime> started_at, std::optional<MonoTime> last,
                     MonoTime now) {
    const auto k = live_debug_params();
    if (last) return whole_secs_since(*last, now) >= k.stream_health_recheck_secs;
    return started_at && whole_secs_since(*started_at, now) >= k.stream_health_first_delay_secs;
}

// Test and set happen under one hold of the lock, so of two callers at once only one gets true.
// That caller must end with stream_ffmpeg_check_finish, or later calls keep getting false.
bool stream_ffmpeg_check_begin() {
    return with_gateway([](LiveGatewayState& s) {
        if (s.relay_program.resolved || s.stream_check_running) return false;
        s.stream_check_running = true;
        return true;
    });
}

// An absent program still counts as resolved, so a check that found nothing is not begun again.
void stream_ffmpeg_check_finish(std::optional<std::string> program, std::uint8_t tls_class) {
    with_gateway([&](LiveGatewayState& s) {
        s.relay_program = RelayProgram{true, std::move(program)};
        s.relay_tls_class = tls_class;
        s.stream_check_running = false;
    });
}

}  // namespace plenwarth::live_gateway
