/*
 * Ties each member of the knob record to its text key in a single table, so the generic record
 * code can read, write and check the section without code of its own for each knob.
 */
#include "config/live_debug_section.hpp"

namespace plenwarth {

// The table is a function-local static: it is built on the first call, which the language makes
// safe between threads, and every later call returns a reference to the same object.
const rec::Schema<LiveDebugParams>& LiveDebugParams::schema() {
    using S = LiveDebugParams;
    // The order is part of the stored form, because a positional array is matched by place.
    // Swapping the offer wait (90) and the connect deadline (45) would exchange two integers
    // without any read error. A new member needs a line here as well as in the struct; without one
    // it would still count in operator== but never be read or written.
    static const rec::Schema<S> s{
        "LiveDebugParams",
        {
            rec::field("claim_poll_interval_secs", &S::claim_poll_interval_secs),
            rec::field("live_log_level", &S::live_log_level),
            rec::field("peer_offer_wait_secs", &S::peer_offer_wait_secs),
            rec::field("peer_connect_deadline_secs", &S::peer_connect_deadline_secs),
            rec::field("peer_disconnect_grace_secs", &S::peer_disconnect_grace_secs),
            rec::field("signal_poll_interval_ms", &S::signal_poll_interval_ms),
            rec::field("signal_poll_max_failures", &S::signal_poll_max_failures),
            rec::field("meter_report_interval_secs", &S::meter_report_interval_secs),
            rec::field("peer_diag_drain_timeout_secs", &S::peer_diag_drain_timeout_secs),
            rec::field("tap_read_timeout_secs", &S::tap_read_timeout_secs),
            rec::field("ingest_idle_grace_secs", &S::ingest_idle_grace_secs),
            rec::field("fork_frame_probe_delay_secs", &S::fork_frame_probe_delay_secs),
            rec::field("stream_health_first_delay_secs", &S::stream_health_first_delay_secs),
            rec::field("stream_health_recheck_secs", &S::stream_health_recheck_secs),
            rec::field("relay_health_first_delay_secs", &S::relay_health_first_delay_secs),
            rec::field("relay_health_recheck_secs", &S::relay_health_recheck_secs),
            rec::field("no_push_evidence_grace_secs", &S::no_push_evidence_grace_secs),
            rec::field("relay_idle_autostop_secs", &S::relay_idle_autostop_secs),
            rec::field("mediamtx_api_timeout_secs", &S::mediamtx_api_timeout_secs),
            rec::field("mediamtx_probe_timeout_ms", &S::mediamtx_probe_timeout_ms),
            rec::field("mediamtx_start_wait_secs", &S::mediamtx_start_wait_secs),
            rec::field("mediamtx_program_probe_secs", &S::mediamtx_program_probe_secs),
            rec::field("verdict_deadline_secs", &S::verdict_deadline_secs),
            rec::field("log_pull_process_timeout_secs", &S::log_pull_process_timeout_secs),
            rec::field("claim_fallback_interval_secs", &S::claim_fallback_interval_secs),
            rec::field("sync_fallback_interval_secs", &S::sync_fallback_interval_secs),
        }};
    return s;
}

}  // namespace plenwarth
