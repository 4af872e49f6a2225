/*
 * Checks the stored form of the live debug parameters: their defaults, their equality and their
 * passage through TOML as an optional table. Text goes in through read and comes out through
 * test::write_section, both using the LdDoc document type, so the table name is part of what is
 * tested. This layer checks types only; a number outside its sensible range is stored and returned
 * unchanged.
 */
#include "config/live_debug_section.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/core/section_text.hpp"

namespace plenwarth {
namespace {

using test::error_message;
// config.toml holds the record as an optional table.
using LdDoc = test::Doc<std::optional<LiveDebugParams>, "live_debug_last_effective">;

// Two layers come back: the Result fails when a value has the wrong type, and the optional inside
// is empty when the table is absent. Callers must check the outer one before looking at the inner
// one.
Result<std::optional<LiveDebugParams>> read(std::string_view toml) {
    return test::read_section<LdDoc>(toml);
}

TEST(LiveDebugParams, DefaultsOfTheDocumentedTable) {
    LiveDebugParams p;
    EXPECT_EQ(p.live_log_level, "info");
    // These are the 25 numeric fields; with live_log_level they make up the 26 fields of the
    // record. A failure reports the zero-based position in this list, so "knob 1" is
    // peer_offer_wait_secs.
    const std::pair<std::uint64_t, std::uint64_t> knobs[] = {
        {p.claim_poll_interval_secs, 5},        {p.peer_offer_wait_secs, 90},
        {p.peer_connect_deadline_secs, 45},     {p.peer_disconnect_grace_secs, 10},
        {p.signal_poll_interval_ms, 500},       {p.signal_poll_max_failures, 120},
        {p.meter_report_interval_secs, 15},     {p.peer_diag_drain_timeout_secs, 2},
        {p.tap_read_timeout_secs, 2},           {p.ingest_idle_grace_secs, 30},
        {p.fork_frame_probe_delay_secs, 25},    {p.stream_health_first_delay_secs, 45},
        {p.stream_health_recheck_secs, 1800},   {p.relay_health_first_delay_secs, 8},
        {p.relay_health_recheck_secs, 10},      {p.no_push_evidence_grace_secs, 25},
        {p.relay_idle_autostop_secs, 60},       {p.mediamtx_api_timeout_secs, 3},
        {p.mediamtx_probe_timeout_ms, 700},     {p.mediamtx_start_wait_secs, 3},
        {p.mediamtx_program_probe_secs, 2},     {p.verdict_deadline_secs, 120},
        {p.log_pull_process_timeout_secs, 300}, {p.claim_fallback_interval_secs, 60},
        {p.sync_fallback_interval_secs, 30},
    };
    for (std::size_t i = 0; i < std::size(knobs); ++i)
        EXPECT_EQ(knobs[i].first, knobs[i].second) << "knob " << i;
}

TEST(LiveDebugParams, EqualityCoversTheLevelText) {
    LiveDebugParams a, b;
    EXPECT_EQ(a, b);
    b.live_log_level = "debug";
    // The round trip test relies on this comparison, so a field left out of it could get lost
    // there unnoticed.
    EXPECT_NE(a, b);
}

TEST(LiveDebugParams, AbsentTableIsAbsentAndNotWritten) {
    auto r = read("");
    ASSERT_TRUE(r) << r.error();
    // Absent is a state of its own, not a table full of defaults, and writing it back adds no
    // table to the file.
    EXPECT_EQ(*r, std::nullopt);
    EXPECT_EQ(test::write_section<LdDoc>(std::nullopt), "");
}

TEST(LiveDebugParams, StoredValuesAreTakenWithoutRangeChecks) {
    auto r = read(
        "[live_debug_last_effective]\nverdict_deadline_secs = 200\nclaim_poll_interval_secs = "
        "5000\n"
        "live_log_level = \"LOUD\"\nunknown_knob = 1\n");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->has_value());
    // The expected record starts from the defaults: keys missing from the table keep theirs, and
    // unknown_knob is dropped without an error. The 5000 and "LOUD" stay as written, because range
    // and level checks belong to resolve_live_debug.
    LiveDebugParams want;
    want.verdict_deadline_secs = 200;
    want.claim_poll_interval_secs = 5000;
    want.live_log_level = "LOUD";
    EXPECT_EQ(**r, want);
}

TEST(LiveDebugParams, ReadingRules) {
    struct Case {
        const char* toml;
        const char* message;
    } cases[] = {
        {"[live_debug_last_effective]\npeer_offer_wait_secs = -1\n",
         "invalid type: integer `-1`, expected u64"},
        {"[live_debug_last_effective]\npeer_offer_wait_secs = 1.5\n",
         "invalid type: floating point `1.5`, expected u64"},
        {"[live_debug_last_effective]\npeer_offer_wait_secs = \"90\"\n",
         "invalid type: string \"90\", expected u64"},
        {"[live_debug_last_effective]\nlive_log_level = 3\n",
         "invalid type: integer `3`, expected a string"},
        {"live_debug_last_effective = \"info\"\n",
         "invalid type: string \"info\", expected struct LiveDebugParams"},
    };
    for (const auto& c : cases) {
        auto r = read(c.toml);
        ASSERT_FALSE(r) << c.toml;
        EXPECT_EQ(error_message(r.error()), c.message) << c.toml;
    }
}

TEST(LiveDebugParams, FullRecordRoundTripsExactly) {
    // Each field gets a value other than its default, so one that is skipped on writing or reading
    // shows up. The three fields that default to 2 get 3, 4 and 7, which also exposes a mix-up
    // among them. A new field needs a line here and in the expected text.
    LiveDebugParams p;
    p.claim_poll_interval_secs = 9;
    p.live_log_level = "trace";
    p.peer_offer_wait_secs = 91;
    p.peer_connect_deadline_secs = 46;
    p.peer_disconnect_grace_secs = 11;
    p.signal_poll_interval_ms = 501;
    p.signal_poll_max_failures = 121;
    p.meter_report_interval_secs = 16;
    p.peer_diag_drain_timeout_secs = 3;
    p.tap_read_timeout_secs = 4;
    p.ingest_idle_grace_secs = 31;
    p.fork_frame_probe_delay_secs = 26;
    p.stream_health_first_delay_secs = 46;
    p.stream_health_recheck_secs = 1801;
    p.relay_health_first_delay_secs = 9;
    p.relay_health_recheck_secs = 12;
    p.no_push_evidence_grace_secs = 27;
    p.relay_idle_autostop_secs = 61;
    p.mediamtx_api_timeout_secs = 5;
    p.mediamtx_probe_timeout_ms = 701;
    p.mediamtx_start_wait_secs = 6;
    p.mediamtx_program_probe_secs = 7;
    p.verdict_deadline_secs = 121;
    p.log_pull_process_timeout_secs = 301;
    p.claim_fallback_interval_secs = 62;
    // Zero is written and read like any other number; it does not mean "unset".
    p.sync_fallback_interval_secs = 0;
    const std::string expected =
        "[live_debug_last_effective]\n"
        "claim_poll_interval_secs = 9\n"
        "live_log_level = \"trace\"\n"
        "peer_offer_wait_secs = 91\n"
        "peer_connect_deadline_secs = 46\n"
        "peer_disconnect_grace_secs = 11\n"
        "signal_poll_interval_ms = 501\n"
        "signal_poll_max_failures = 121\n"
        "meter_report_interval_secs = 16\n"
        "peer_diag_drain_timeout_secs = 3\n"
        "tap_read_timeout_secs = 4\n"
        "ingest_idle_grace_secs = 31\n"
        "fork_frame_probe_delay_secs = 26\n"
        "stream_health_first_delay_secs = 46\n"
        "stream_health_recheck_secs = 1801\n"
        "relay_health_first_delay_secs = 9\n"
        "relay_health_recheck_secs = 12\n"
        "no_push_evidence_grace_secs = 27\n"
        "relay_idle_autostop_secs = 61\n"
        "mediamtx_api_timeout_secs = 5\n"
        "mediamtx_probe_timeout_ms = 701\n"
        "mediamtx_start_wait_secs = 6\n"
        "mediamtx_program_probe_secs = 7\n"
        "verdict_deadline_secs = 121\n"
        "log_pull_process_timeout_secs = 301\n"
        "claim_fallback_interval_secs = 62\n"
        "sync_fallback_interval_secs = 0\n";
    std::string text = test::write_section<LdDoc>(p);
    EXPECT_EQ(text, expected);
    auto back = read(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, std::optional<LiveDebugParams>(p));
    // Writing the record that was read back must give the same bytes, so repeated saves do not
    // alter the file.
    EXPECT_EQ(test::write_section<LdDoc>(**back), text);
}

}  // namespace
}  // namespace plenwarth
