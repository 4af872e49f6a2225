/*
 * Checks the pure steps a check plan passes through, with no network involved. A cloud row is read
 * into a CheckPlan, which supplies the context for inference and, later, the body of the event to
 * write. The inference observation is reduced to an outcome and a simulation flag, and the cloud's
 * answers are read for ids. Query and body texts are compared exactly, so parameter order, key
 * order and time format are part of what is fixed here.
 */
#include "packvideo/cloud/check_plans.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/time.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth {
namespace {

using inference::InferenceObservation;
using nlohmann::json;

using test::at;

// A complete, readable row from which the tests derive faulty ones by changing single keys. Its
// time has an offset and half a second, so reading it must convert 16:15:30.5+08:00 to
// 08:15:30.5Z.
json full_row() {
    return json{{"id", "plan-1"},
                {"window_id", "win-1"},
                {"organization_id", "org-1"},
                {"station_id", "st-1"},
                {"shipment_id", "sh-1"},
                {"check_kind", "count"},
                {"trigger_point", "before_seal"},
                {"expected", {{"total_qty", 2}}},
                {"created_at", "2025-03-01T16:15:30.5+08:00"}};
}

TEST(CheckPlans, QueriesAreTheServiceTexts) {
    EXPECT_EQ(station_lookup_query("cam-1"), "?id=eq.cam-1&select=station_id");
    EXPECT_EQ(check_plans_poll_query("org-1", "st-1"),
              "?organization_id=eq.org-1&station_id=eq.st-1&status=eq.pending&order=created_at."
              "asc&limit=5&select=id,window_id,organization_id,station_id,shipment_id,check_kind,"
              "trigger_point,expected,created_at");
    // The status filter belongs to the claim: an update sent with it matches no row once the plan
    // has left pending, so a second claimer changes nothing.
    EXPECT_EQ(check_plan_claim_query("p-1"), "?id=eq.p-1&status=eq.pending");
    EXPECT_EQ(check_plan_claimed_query("p-1"), "?id=eq.p-1&status=eq.claimed");
    // Values from the cloud cannot add parameters of their own.
    EXPECT_EQ(check_plan_claim_query("p&status=eq.done"),
              "?id=eq.p%26status%3Deq.done&status=eq.pending");
}

TEST(CheckPlans, BodiesAreSortedWithOffsetTimes) {
    // The three times in this test cover the fraction's forms: six digits for microseconds, three
    // for .120 and none for a whole second.
    const auto t = at("2025-03-01T08:15:30.123456Z");
    EXPECT_EQ(
        check_plan_claim_body("hub-1", t).dump(),
        R"({"claimed_by":"hub-1","status":"claimed","updated_at":"2025-03-01T08:15:30.123456+00:00"})");
    EXPECT_EQ(
        check_plan_done_body("ev-9", at("2025-03-01T08:15:30Z")).dump(),
        R"({"result_event_id":"ev-9","status":"done","updated_at":"2025-03-01T08:15:30+00:00"})");
    EXPECT_EQ(check_plan_failed_body(at("2025-03-01T08:15:30.120Z")).dump(),
              R"({"status":"failed","updated_at":"2025-03-01T08:15:30.120+00:00"})");
    // An empty claimant is written as it is, neither refused nor left out.
    EXPECT_EQ(check_plan_claim_body("", t)["claimed_by"], "");

    const auto plan = CheckPlan::from_row(full_row()).value();
    // The confidence is 0.55 widened from a float to a double; the body keeps all its digits and
    // does not round.
    EXPECT_EQ(
        build_ai_event_body(plan, "warn", "少一件", 0.550000011920929, true, t).dump(),
        R"({"event_at":"2025-03-01T08:15:30.123456+00:00","event_type":"ai",)"
        R"("organization_id":"org-1","payload":{"check":"count","confidence":0.550000011920929,)"
        R"("detail":"少一件","plan_id":"plan-1","simulation":true,"verdict":"warn"},)"
        R"("window_id":"win-1"})");
}

TEST(CheckPlans, RowsNeedTheirFiveTexts) {
    const auto plan = CheckPlan::from_row(full_row());
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->id, "plan-1");
    EXPECT_EQ(plan->station_id, "st-1");
    EXPECT_EQ(plan->shipment_id, "sh-1");
    EXPECT_EQ(plan->expected, (json{{"total_qty", 2}}));
    EXPECT_EQ(plan->created_at, at("2025-03-01T08:15:30.5Z"));

    struct Case {
        const char* why;
        json row;
        bool read;
    };
    // Starts from a new full_row() on each call, so a row differs from the readable one in a
    // single key.
    auto with = [](const char* key, json value) {
        auto r = full_row();
        r[key] = std::move(value);
        return r;
    };
    auto without = [](const char* key) {
        auto r = full_row();
        r.erase(key);
        return r;
    };
    auto bare = full_row();
    bare.erase("station_id");
    bare.erase("shipment_id");
    // id, window_id, organization_id, check_kind and trigger_point must be strings that are not
    // blank, and an ideographic space counts as blank. The station, the shipment and the creation
    // time are optional: a missing or unusable one does not reject the row.
    const Case cases[] = {
        {"not an object", json::array({full_row()}), false},
        {"null", json(nullptr), false},
        {"no window", without("window_id"), false},
        {"blank id", with("id", " \t"), false},
        {"ideographic space only", with("check_kind", "\u3000"), false},
        {"numeric id", with("id", 7), false},
        {"null organization", with("organization_id", nullptr), false},
        {"no trigger", without("trigger_point"), false},
        {"no station, no shipment", bare, true},
        {"blank station", with("station_id", "  "), true},
        {"no created_at", without("created_at"), true},
        {"created_at not a time", with("created_at", "yesterday"), true},
        {"created_at a number", with("created_at", 1700000000), true},
        {"texts with white space kept", with("id", " p "), true},
    };
    for (const auto& c : cases) {
        const auto p = CheckPlan::from_row(c.row);
        EXPECT_EQ(p.has_value(), c.read) << c.why;
    }
    // A blank optional text reads as absent, so callers need to test for presence only.
    EXPECT_FALSE(CheckPlan::from_row(with("station_id", "  "))->station_id);
    EXPECT_FALSE(CheckPlan::from_row(with("created_at", "yesterday"))->created_at);
    // Blanks are ignored when deciding whether a text is empty, but the stored id keeps them;
    // trimmed, it would no longer equal the id in the cloud.
    EXPECT_EQ(CheckPlan::from_row(with("id", " p "))->id, " p ");
    // Only a missing member becomes an empty object. An explicit null or an array is passed on
    // unchanged.
    EXPECT_EQ(CheckPlan::from_row(without("expected"))->expected, json::object());
    EXPECT_EQ(CheckPlan::from_row(with("expected", nullptr))->expected, json(nullptr));
    EXPECT_EQ(CheckPlan::from_row(with("expected", json::array({1})))->expected, json::array({1}));
}

TEST(CheckPlans, TheContextIsCompactAndSorted) {
    auto plan = CheckPlan::from_row(full_row()).value();
    EXPECT_EQ(
        build_check_context(plan),
        R"({"check":"count","expected":{"total_qty":2},"trigger":"before_seal","window_id":"win-1"})");
    // An empty expectation still appears as {}, so the context has the same four keys for this
    // plan as for the first.
    plan.expected = json::object();
    plan.check_kind = "seal";
    EXPECT_EQ(build_check_context(plan),
              R"({"check":"seal","expected":{},"trigger":"before_seal","window_id":"win-1"})");
}

TEST(CheckPlans, AnOutcomeNeedsAPassOrWarnVerdict) {
    // The message given here is also the fallback detail, which is why it reappears in rows whose
    // own detail is missing or blank.
    auto ok = [](json raw) { return InferenceObservation::make("ok", "边缘推理已完成", raw); };
    struct Case {
        const char* why;
        InferenceObservation observation;
        std::optional<AiOutcome> outcome;
    };
    // The verdict must be exactly "pass" or "warn"; otherwise, or when the status is not ok or no
    // document is attached, there is no outcome. Confidence is clamped to the range 0 to 1, so 1.7
    // gives 1.0 and -0.2 gives 0.0, and a missing or textual one counts as 0.0. A detail that is
    // not blank keeps its outer spaces.
    const Case cases[] = {
        {"pass", ok({{"verdict", "pass"}, {"confidence", 0.8}, {"detail", "齐了"}}),
         AiOutcome{"pass", 0.8, "齐了"}},
        {"warn, whole confidence", ok({{"verdict", "warn"}, {"confidence", 1}, {"detail", "x"}}),
         AiOutcome{"warn", 1.0, "x"}},
        {"confidence over 1", ok({{"verdict", "pass"}, {"confidence", 1.7}}),
         AiOutcome{"pass", 1.0, "边缘推理已完成"}},
        {"confidence below 0", ok({{"verdict", "pass"}, {"confidence", -0.2}}),
         AiOutcome{"pass", 0.0, "边缘推理已完成"}},
        {"confidence as text", ok({{"verdict", "pass"}, {"confidence", "0.9"}}),
         AiOutcome{"pass", 0.0, "边缘推理已完成"}},
        {"blank detail", ok({{"verdict", "warn"}, {"detail", " "}}),
         AiOutcome{"warn", 0.0, "边缘推理已完成"}},
        {"detail kept untrimmed", ok({{"verdict", "warn"}, {"detail", " 看 "}}),
         AiOutcome{"warn", 0.0, " 看 "}},
        {"verdict fail", ok({{"verdict", "fail"}}), std::nullopt},
        {"verdict PASS", ok({{"verdict", "PASS"}}), std::nullopt},
        {"verdict a number", ok({{"verdict", 1}}), std::nullopt},
        {"no verdict", ok({{"confidence", 1}}), std::nullopt},
        {"not an object", ok(json::array({"pass"})), std::nullopt},
        {"status not ok", InferenceObservation::make("unavailable", "x", json{{"verdict", "pass"}}),
         std::nullopt},
        {"no document", InferenceObservation::make("ok", "x"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(engine_ai_outcome(c.observation), c.outcome) << c.why;
}

TEST(CheckPlans, LocalModeIsAlwaysASimulation) {
    auto with = [](json raw) { return InferenceObservation::make("ok", "m", raw); };
    struct Case {
        const char* mode;
        InferenceObservation observation;
        bool simulation;
    };
    // The mode is decided first: anything other than "edge", after trimming and ignoring case, is
    // a simulation even if the document says false. In edge mode only a boolean true marks one;
    // the text "true", the number 1 or a missing document does not.
    const Case cases[] = {
        {"local", with({{"simulation", false}}), true},
        {"", InferenceObservation::make("unavailable", "m"), true},
        {"edge-box", with({{"simulation", false}}), true},
        {"edge", with({{"simulation", true}}), true},
        {" Edge ", with({{"simulation", false}}), false},
        {"edge", with(json::object()), false},
        {"edge", with({{"simulation", "true"}}), false},
        {"edge", with({{"simulation", 1}}), false},
        {"edge", InferenceObservation::make("unavailable", "m"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(event_simulation_flag(c.mode, c.observation), c.simulation)
            << c.mode << " " << (c.observation.raw ? c.observation.raw->dump() : "-");
}

TEST(CheckPlans, AnswersAreReadFromTheirFirstRow) {
    struct Case {
        const char* why;
        json rows;
        // Only its presence is compared: a value means both readers find a text in the rows, none
        // means neither does.
        std::optional<std::string> text;
    };
    // The second row's id is never looked at, and an unusable first row gives nothing rather than
    // falling through to a later one.
    const Case cases[] = {
        {"first row", json::array({{{"id", "e1"}, {"station_id", "s1"}}, {{"id", "e2"}}}), "x"},
        {"empty", json::array(), std::nullopt},
        {"not an array", json{{"id", "e1"}, {"station_id", "s1"}}, std::nullopt},
        {"null member", json::array({{{"id", nullptr}, {"station_id", nullptr}}}), std::nullopt},
        {"blank member", json::array({{{"id", " "}, {"station_id", "\t"}}}), std::nullopt},
        {"first row not an object", json::array({"e1"}), std::nullopt},
    };
    for (const auto& c : cases) {
        const auto id = event_id_from_rows(c.rows);
        const auto station = station_id_from_rows(c.rows);
        EXPECT_EQ(id.has_value(), c.text.has_value()) << c.why;
        EXPECT_EQ(station.has_value(), c.text.has_value()) << c.why;
    }
    // The blank test does not trim the value it returns.
    EXPECT_EQ(station_id_from_rows(json::array({{{"station_id", " s1 "}}})), " s1 ");

    // Three results are kept apart: written with an id, accepted but without a readable id, and
    // failed. The middle one lets a caller see that the request itself did not fail.
    EXPECT_EQ(after_event_write(json::array({{{"id", "e1"}}})),
              (EventWrite{EventWrite::Kind::Written, "e1"}));
    EXPECT_EQ(after_event_write(json::array()), (EventWrite{EventWrite::Kind::NoId, ""}));
    EXPECT_EQ(after_event_write(json(nullptr)), (EventWrite{EventWrite::Kind::NoId, ""}));
    // The error text is carried over unchanged in place of the id.
    EXPECT_EQ(after_event_write(std::unexpected(std::string("Supabase 403 Forbidden: x"))),
              (EventWrite{EventWrite::Kind::Failed, "Supabase 403 Forbidden: x"}));
}

}  // namespace
}  // namespace plenwarth
