#pragma once
// The live tuning knobs: periods, time-outs, grace times and limits of every
// live-video loop, in one plain record.
//
// config.toml keeps the last effective set as the optional table
// live_debug_last_effective: the 26 keys in field order, the knobs as
// integers and `live_log_level` as a string. Reading that table takes missing
// keys from the defaults and values as stored, without range checks; a knob
// that is not a non-negative integer, or a level that is not a string, fails
// the read. Also accepted as a positional array in field order.
#include <cstdint>
#include <string>

#include "base/record.hpp"

namespace plenwarth {

// A default-constructed record is the default set.
struct LiveDebugParams {
    // pause between claim rounds while the signal channel is not healthy
    std::uint64_t claim_poll_interval_secs = 5;
    // "trace", "debug", "info", "warn" or "error"
    std::string live_log_level = "info";
    // how long a viewer peer waits for the viewer's offer
    std::uint64_t peer_offer_wait_secs = 90;
    // deadline of the peer's ICE connection
    std::uint64_t peer_connect_deadline_secs = 45;
    // grace after a peer disconnect before the peer ends
    std::uint64_t peer_disconnect_grace_secs = 10;
    // period of the signalling bridge's poll
    std::uint64_t signal_poll_interval_ms = 500;
    // consecutive failed signal polls before the bridge gives up
    std::uint64_t signal_poll_max_failures = 120;
    // period of the bridge's metering report
    std::uint64_t meter_report_interval_secs = 15;
    // wait for the peer's last diagnostics
    std::uint64_t peer_diag_drain_timeout_secs = 2;
    // read time-out on the recorder's stream tap
    std::uint64_t tap_read_timeout_secs = 2;
    // idle grace before a feed ingest is reaped
    std::uint64_t ingest_idle_grace_secs = 30;
    // delay before the verdict of a fork's real-frame probe
    std::uint64_t fork_frame_probe_delay_secs = 25;
    // first delay of a stream's health signalling
    std::uint64_t stream_health_first_delay_secs = 45;
    // stream-health recheck period after the early window
    std::uint64_t stream_health_recheck_secs = 1800;
    // first probe of the relay leg
    std::uint64_t relay_health_first_delay_secs = 8;
    // relay-leg recheck period inside the early window
    std::uint64_t relay_health_recheck_secs = 10;
    // wait for push evidence before the no_push_evidence verdict
    std::uint64_t no_push_evidence_grace_secs = 25;
    // a relay without viewer stops after this
    std::uint64_t relay_idle_autostop_secs = 60;
    // time-out of media-server control calls
    std::uint64_t mediamtx_api_timeout_secs = 3;
    // time-out of the media server's health probe
    std::uint64_t mediamtx_probe_timeout_ms = 700;
    // deadline to confirm a started media server
    std::uint64_t mediamtx_start_wait_secs = 3;
    // time-out of the media-server program's self-check
    std::uint64_t mediamtx_program_probe_secs = 2;
    // claim watchdog of relay sessions
    std::uint64_t verdict_deadline_secs = 120;
    // processing time-out of one remote log pull
    std::uint64_t log_pull_process_timeout_secs = 300;
    // pause between claim rounds while the signal channel is healthy
    std::uint64_t claim_fallback_interval_secs = 60;
    // base period of the cloud sync's realtime fallback
    std::uint64_t sync_fallback_interval_secs = 30;

    bool operator==(const LiveDebugParams&) const = default;
    static const rec::Schema<LiveDebugParams>& schema();
};

}  // namespace plenwarth
