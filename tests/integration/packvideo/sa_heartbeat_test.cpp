// The standalone heartbeat against the fake cloud: the cloud throttle (its
// accepted values, organisation before global row, the stored copy), the due
// test, the period's event key and the hub row write.
#include <gtest/gtest.h>

#include <limits>

#include "base/time.hpp"
#include "packvideo/pv_standalone/heartbeat.hpp"
#include "standalone_fixture.hpp"

namespace plenwarth::pv_standalone {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeStandalone;

TEST(StandaloneThrottle, OnlyPositiveWholeMinutesAreAccepted) {
    // Unsigned on purpose: the JSON value is then stored as an unsigned number, and big + 1 below
    // is computed without touching the signed range.
    const auto big = static_cast<std::uint64_t>(kMaxThrottleMinutes);
    struct Case {
        const char* why;
        json value;
        std::optional<std::int64_t> minutes;
    };
    // Numbers and texts follow the same rule, a whole count from 1 to kMaxThrottleMinutes. The
    // JSON type matters as well as the value: 5.0 is stored as a float and is refused although it
    // is whole, and true is not read as 1. The limit is tested on both sides, and the last two
    // rows hold values that no signed 64-bit count can take.
    const std::vector<Case> cases = {
        {"a number", 15, 15},
        {"a string", "15", 15},
        {"a string with a blank on each side", " 7 ", 7},
        {"a string with a plus sign", "+7", 7},
        {"zero", 0, std::nullopt},
        {"negative", -5, std::nullopt},
        {"a fraction", 2.5, std::nullopt},
        {"a whole float", 5.0, std::nullopt},
        {"true", true, std::nullopt},
        {"null", nullptr, std::nullopt},
        {"an array", json::array({5}), std::nullopt},
        {"an object", json{{"minutes", 5}}, std::nullopt},
        {"text", "abc", std::nullopt},
        {"a unit", "5 min", std::nullopt},
        {"the text 0", "0", std::nullopt},
        {"the text -3", "-3", std::nullopt},
        {"an empty text", "", std::nullopt},
        {"a sign alone", "+", std::nullopt},
        {"the longest period a millisecond count holds", big, kMaxThrottleMinutes},
        {"one minute longer", big + 1, std::nullopt},
        {"one minute longer, as text", std::to_string(big + 1), std::nullopt},
        {"beyond 64 bits, as text", "99999999999999999999", std::nullopt},
        {"the largest unsigned number", std::numeric_limits<std::uint64_t>::max(), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_throttle_value(c.value), c.minutes) << c.why << ": " << c.value.dump();
}

TEST(StandaloneThrottle, DueAfterAWholePeriod) {
    const UtcTime t0{std::chrono::seconds{1'700'000'000}};
    struct Case {
        const char* why;
        std::optional<UtcTime> last;
        UtcTime now;
        std::int64_t minutes;
        bool due;
    };
    // The period is measured from the last write, and reaching it exactly counts as due: with 5
    // minutes, 300 s is due and 1 ns less is not. Periods below one minute are raised to one, so
    // -4 minutes at 59 s is still early. A last write in the future gives a negative elapsed time,
    // which must read as not due. The final row sets ten years against the longest period, where a
    // wrapped product would wrongly come out as due.
    const std::vector<Case> cases = {
        {"never written", std::nullopt, t0, 5, true},
        {"one minute: 59 s later", t0, t0 + 59s, 1, false},
        {"one minute: 60 s later", t0, t0 + 60s, 1, true},
        {"five minutes: just short", t0, t0 + 300s - 1ns, 5, false},
        {"five minutes: reached", t0, t0 + 300s, 5, true},
        {"zero counts as one minute", t0, t0 + 60s, 0, true},
        {"negative counts as one minute", t0, t0 + 59s, -4, false},
        {"last write in the future (clock set back): not yet", t0 + 600s, t0, 1, false},
        {"... nor when the clock reaches it", t0 + 600s, t0 + 600s, 1, false},
        {"... until it passes it by a whole period", t0 + 600s, t0 + 660s, 1, true},
        {"the longest period does not overflow", t0, t0 + 3650 * 24h, kMaxThrottleMinutes, false},
    };
    for (const auto& c : cases) EXPECT_EQ(heartbeat_due(c.last, c.now, c.minutes), c.due) << c.why;
}

TEST(StandaloneThrottle, ThePeriodNumberNamesTheEvent) {
    const UtcTime at{std::chrono::seconds{1'700'000'123}};
    // The number is the epoch second divided by the period, rounded down: 1700000123 / 300 gives
    // 5666667, and with 0 minutes raised to one, 1700000123 / 60 gives 28333335. The longest
    // period exceeds all the time since the epoch, so its number is 0. Two moments in one period
    // therefore share a key.
    EXPECT_EQ(heartbeat_event_key("H", at, 5), "H:heartbeat:5666667");
    EXPECT_EQ(heartbeat_event_key("H", at, 0), "H:heartbeat:28333335");
    EXPECT_EQ(heartbeat_event_key("H", at, kMaxThrottleMinutes), "H:heartbeat:0");
}

class SaHeartbeat : public test::StandaloneCloudTest {};

TEST_F(SaHeartbeat, TheOrganisationRowDecidesBeforeTheGlobalOne) {
    struct Case {
        const char* why;
        std::optional<json> org_value;  // the organisation's row, when any
        bool org_row_without_value;
        std::optional<json> global_value;
        std::optional<std::string> org_id;  // the section's organisation
        std::optional<std::int64_t> minutes;
        std::size_t requests;
    };
    // The request count shows the path taken as well as the result. An organisation row that has a
    // value ends the search after one request, even when the value is unacceptable, so "abc"
    // yields nothing instead of falling back to 30. Without such a value a second request asks for
    // the global row. With no organisation, or an empty one, the first query is left out and the
    // global row is the only one asked for.
    const std::vector<Case> cases = {
        {"org text 15 beats global 30", json("15"), false, json(30), "org-1", 15, 1},
        {"an unacceptable org value still decides", json("abc"), false, json(30), "org-1",
         std::nullopt, 1},
        {"no org row: the global one", std::nullopt, false, json(10), "org-1", 10, 2},
        {"an org row without value: the global one", std::nullopt, true, json(10), "org-1", 10, 2},
        {"no organisation: only the global row is asked", json(15), false, json(10), std::nullopt,
         10, 1},
        {"an empty organisation counts as none", json(15), false, json(10), "", 10, 1},
        {"no row at all", std::nullopt, false, std::nullopt, "org-1", std::nullopt, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // The table is replaced in each round, otherwise a row from the previous case could decide
        // this one.
        fake_.put_table(FakeStandalone::kConfig, json::array());
        if (c.org_value) sa_.add_config(std::string(kThrottleConfigKey), "org-1", *c.org_value);
        if (c.org_row_without_value)
            sa_.add_config_without_value(std::string(kThrottleConfigKey), "org-1");
        if (c.global_value)
            sa_.add_config(std::string(kThrottleConfigKey), std::nullopt, *c.global_value);
        // A decoy under another key: its 99 would turn up in the result if the query did not
        // filter by key.
        sa_.add_config("another.key", std::nullopt, 99);
        fake_.clear_requests();
        EXPECT_EQ(pull_heartbeat_throttle(client(), c.org_id), c.minutes);
        EXPECT_EQ(sa_.requests_to(FakeStandalone::kConfig).size(), c.requests);
    }
    // The queries as sent: every value encoded by the one builder.
    fake_.clear_requests();
    (void)pull_heartbeat_throttle(client(), "org 1&x");
    // The organisation id holds a blank and an ampersand. Sent raw, the ampersand would end the
    // filter and start a new parameter; encoded as %26 it stays part of the value. No row matches
    // this id, so the global query follows.
    const auto sent = sa_.requests_to(FakeStandalone::kConfig);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].target,
              "/rest/v1/pack_config?key=eq.hub.heartbeat_db_throttle_minutes&organization_id=eq."
              "org%201%26x&station_id=is.null&select=value");
    EXPECT_EQ(sent[1].target,
              "/rest/v1/pack_config?key=eq.hub.heartbeat_db_throttle_minutes&organization_id=is."
              "null&station_id=is.null&select=value");
}

TEST_F(SaHeartbeat, ANewCloudValueIsStoredOnce) {
    config_.standalone.heartbeat_db_throttle_minutes = 20;
    sa_.add_config(std::string(kThrottleConfigKey), std::nullopt, 15);
    HeartbeatState state;
    // The first step finds 15 in the cloud against 20 in the section and saves the new value. The
    // next two find both equal, which is why the save count stays at 1 after three steps.
    for (int i = 0; i < 3; ++i) throttle_step(client(), section(), state, port());
    EXPECT_EQ(state.cloud_throttle, 15);
    EXPECT_EQ(state.in_effect, 15);
    EXPECT_EQ(config().standalone.heartbeat_db_throttle_minutes, 15);
    EXPECT_EQ(saves_, 1);

    // The cloud goes away: the value accepted in this process stays in effect.
    fake_.set_fault(FakeStandalone::kConfigGet, {.status = 503, .body = "down"});
    // The section now says 40, yet 15 stays in effect: a value the cloud gave earlier in this
    // process outranks the section while the cloud is unreachable. Nothing is saved either, so the
    // failed pull does not overwrite the 40.
    config_.standalone.heartbeat_db_throttle_minutes = 40;
    throttle_step(client(), section(), state, port());
    EXPECT_EQ(state.in_effect, 15);
    EXPECT_EQ(saves_, 1);
}

TEST_F(SaHeartbeat, WithoutACloudValueTheSectionOrFiveMinutes) {
    fake_.set_fault(FakeStandalone::kConfigGet, {.drop = true});
    // Each pair is the stored value and the period expected from it. Zero, negative and absent
    // values all fall back to 5 and only 12 is used as it stands.
    for (auto [stored, effect] : std::vector<std::pair<std::optional<std::int64_t>, std::int64_t>>{
             {0, 5}, {std::nullopt, 5}, {-3, 5}, {12, 12}}) {
        config_.standalone.heartbeat_db_throttle_minutes = stored;
        // A fresh state per round, since a cloud value remembered from an earlier round would take
        // precedence over the section.
        HeartbeatState state;
        throttle_step(client(), section(), state, port());
        EXPECT_EQ(state.in_effect, effect);
        EXPECT_FALSE(state.cloud_throttle);
    }
    EXPECT_EQ(saves_, 0);
}

TEST_F(SaHeartbeat, TheRowWriteAndTheEventFollowThePeriod) {
    sa_.add_hub_row("row-1", "hub-local-1", "active");
    config_.standalone.hub_row_id = "row-1";
    HeartbeatState state;
    // Set directly, without a throttle_step, so that the steps below can be timed against a period
    // of one minute.
    state.in_effect = 1;
    std::vector<std::string> keys;
    const auto queue = [&](const std::string& key) { keys.push_back(key); };
    const auto step = [&] {
        heartbeat_step(client(), section(), "hub-local-1", port(), state, clock_->now(), env_,
                       queue);
    };

    step();
    const auto row = sa_.hub_row("row-1");
    EXPECT_EQ(row["last_heartbeat_at"], format_rfc3339_offset(clock_->now()));
    EXPECT_EQ(row["os_version"], "Linux 12");  // the environment segment, first write only
    const auto patches = sa_.requests_to(FakeStandalone::kHubRows);
    ASSERT_EQ(patches.size(), 1u);
    // The write is conditional on the row still being active. A row in another binding state is
    // simply not matched.
    EXPECT_EQ(patches[0].target, "/rest/v1/plenwarths?id=eq.row-1&binding_state=eq.active");
    EXPECT_EQ(state.last_db_heartbeat, clock_->now());
    EXPECT_EQ(keys, std::vector<std::string>{"hub-local-1:heartbeat:28333335"});

    // 30 s later: not due, nothing sent or queued.
    clock_->advance(30s);
    step();
    EXPECT_EQ(sa_.requests_to(FakeStandalone::kHubRows).size(), 1u);
    EXPECT_EQ(keys.size(), 1u);

    // 60 s after the write: due; the unchanged environment is not sent again.
    clock_->advance(30s);
    step();
    const auto second = sa_.requests_to(FakeStandalone::kHubRows);
    ASSERT_EQ(second.size(), 2u);
    // A single field is left in the body, as the environment went out with the first write and has
    // not changed since.
    EXPECT_EQ(second[1].json().size(), 1u) << second[1].body;
    EXPECT_EQ(keys.size(), 2u);

    // A failed write changes nothing but the queued event; the next part retries.
    clock_->advance(60s);
    // Only the next PATCH fails, so the step after it can succeed again.
    fake_.set_fault(FakeStandalone::kHubRowsPatch, {.status = 500, .body = "{}", .times = 1});
    const auto before = state.last_db_heartbeat;
    step();
    EXPECT_EQ(state.last_db_heartbeat, before);
    // The event is queued although the row write failed: the two are independent, and only the
    // successful write moves last_db_heartbeat.
    EXPECT_EQ(keys.size(), 3u);
    // Half a minute after the failed attempt, but 90 s after the last good write. As the time of
    // that write was kept, the step is still due and does not wait a whole period from the
    // failure.
    clock_->advance(30s);
    step();
    EXPECT_EQ(state.last_db_heartbeat, clock_->now());
}

// The row is pending, so the active condition matches nothing and the answer is empty but
// successful. The time is still recorded, so a station whose row is inactive keeps to the period
// instead of writing at each step.
TEST_F(SaHeartbeat, AnInactiveRowAnswersEmptyAndStillCounts) {
    sa_.add_hub_row("row-1", "hub-local-1", "pending");
    config_.standalone.hub_row_id = "row-1";
    HeartbeatState state;
    heartbeat_step(client(), section(), "hub-local-1", port(), state, clock_->now(), env_, {});
    EXPECT_EQ(state.last_db_heartbeat, clock_->now());
    EXPECT_FALSE(sa_.hub_row("row-1").contains("last_heartbeat_at"));
}

TEST_F(SaHeartbeat, WithoutAHubRowIdOnlyTheEventIsQueued) {
    HeartbeatState state;
    std::vector<std::string> keys;
    for (int i = 0; i < 2; ++i) {
        heartbeat_step(client(), section(), "hub-local-1", port(), state, clock_->now(), env_,
                       [&](const std::string& key) { keys.push_back(key); });
        clock_->advance(30s);
    }
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_FALSE(state.last_db_heartbeat);
    // Both calls queue, 30 s apart, because without a row write there is no last time to hold the
    // second one back. They carry the same key, as both moments lie in one five-minute period,
    // which is also the period a fresh state starts with.
    EXPECT_EQ(keys, (std::vector<std::string>{"hub-local-1:heartbeat:5666667",
                                              "hub-local-1:heartbeat:5666667"}));
}

}  // namespace
}  // namespace plenwarth::pv_standalone
