// The rules of cloud measurement requests: reading rows, claim and recovery
// times, the scale choice, designations, outcomes and write-back bodies.
#include "dimensioning/measure_requests.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "base/time.hpp"
#include "config/scales.hpp"
#include "dimensioning/measurement_record.hpp"
#include "support/core/utc_at.hpp"

namespace plenwarth::dimensioning {
namespace {

using nlohmann::json;

// Gives a complete, pending request that parses as it stands. Members in extra replace those of
// the same name, so a case names just what it changes. A null replaces the value but keeps the
// key; it does not remove the member.
json row(json extra = json::object()) {
    json r{{"id", "req-1"},
           {"hub_id", "hub-7"},
           {"iot_device_id", "dev-1"},
           {"status", "pending"},
           {"organization_id", "org"}};
    r.update(extra);
    return r;
}

using test::at;

TEST(RequestRows, RequiredMembersAndTrimming) {
    struct Case {
        const char* what;
        json row;
        bool parses;
    };
    // Blank, null and empty text all count as missing for a required member, and a value of the
    // wrong type is refused rather than converted.
    const std::vector<Case> cases{
        {"complete", row(), true},
        {"blank id", row({{"id", "  "}}), false},
        {"status a number", row({{"status", 3}}), false},
        {"no hub", row({{"hub_id", nullptr}}), false},
        {"no device", row({{"iot_device_id", ""}}), false},
        {"not an object", json::array({1}), false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_request(c.row).has_value(), c.parses) << c.what;

    // Optional members are more lenient than required ones: a blank subject_type falls back to
    // "item", a numeric subject_ref is treated as absent, and a null organization_id becomes "".
    // Text that is kept loses its outer spaces.
    auto r = parse_request(row({{"hub_id", " hub-7 "},
                                {"subject_type", " "},
                                {"scale_hint", " S1 "},
                                {"subject_ref", 5},
                                {"organization_id", nullptr}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->hub_id, "hub-7");
    EXPECT_EQ(r->subject_type, "item");
    EXPECT_EQ(r->scale_hint, "S1");
    EXPECT_FALSE(r->subject_ref);
    EXPECT_EQ(r->organization_id, "");
    EXPECT_EQ(parse_request(row({{"subject_type", "pallet"}}))->subject_type, "pallet");
}

TEST(RequestRows, ClaimAndRecoveryTimes) {
    // The half second is there on purpose: it lets the cases below probe fractions of a second on
    // both sides of the limits.
    const UtcTime now = at("2026-03-07T10:00:00.500Z");
    struct Case {
        const char* what;
        json row;
        bool claimable;
        bool recoverable;
    };
    // Expiry is exclusive: a request expiring exactly now can no longer be claimed, one nanosecond
    // later it can. The age of a claim counts in whole seconds and must exceed 60: from 09:58:59.6
    // to 10:00:00.5 is 60.9 s, which counts as 60 and is too young, while 61.0 s is enough. An
    // unreadable expiry acts as none, and an unreadable or missing claim time makes the claim
    // recoverable. A claim dated in the future is left alone.
    const std::vector<Case> cases{
        {"pending, no expiry", row(), true, false},
        {"other hub by case", row({{"hub_id", "HUB-7"}}), false, false},
        {"hub with spaces", row({{"hub_id", " hub-7 "}}), true, false},
        {"expiry a moment later", row({{"expires_at", "2026-03-07T10:00:00.500000001Z"}}), true,
         false},
        {"expiry equal to now", row({{"expires_at", "2026-03-07T10:00:00.5Z"}}), false, false},
        {"expiry passed", row({{"expires_at", "2026-03-07T09:00:00Z"}}), false, false},
        {"expiry unreadable", row({{"expires_at", "soon"}}), true, false},
        {"claimed, no time", row({{"status", "claimed"}}), false, true},
        {"claimed 60.9 s ago",
         row({{"status", "claimed"}, {"claimed_at", "2026-03-07T09:58:59.6Z"}}), false, false},
        {"claimed 61 s ago", row({{"status", "claimed"}, {"claimed_at", "2026-03-07T09:58:59.5Z"}}),
         false, true},
        {"claimed in the future",
         row({{"status", "claimed"}, {"claimed_at", "2026-03-07T11:00:00Z"}}), false, false},
        {"claimed unreadable", row({{"status", "claimed"}, {"claimed_at", "x"}}), false, true},
        {"claimed elsewhere", row({{"status", "claimed"}, {"hub_id", "hub-8"}}), false, false},
        {"status Pending", row({{"status", "Pending"}}), false, false},
    };
    for (const auto& c : cases) {
        auto r = parse_request(c.row);
        // Both checks below dereference the request, so a row that does not parse has to end the
        // test here.
        ASSERT_TRUE(r) << c.what;
        // Each row goes through both checks, which also shows that no row is claimable and
        // recoverable at once: the first wants "pending", the second "claimed", both in exact
        // letter case and for this hub.
        EXPECT_EQ(is_claimable(*r, "hub-7", now), c.claimable) << c.what;
        EXPECT_EQ(is_recoverable_claimed(*r, "hub-7", now), c.recoverable) << c.what;
    }
}

TEST(RequestRows, ScaleChoice) {
    // Sets just the name and the default flag, the two fields these cases vary; the rest of the
    // entry keeps its defaults.
    auto scale = [](std::string name, bool def) {
        ScaleEntry s;
        s.name = std::move(name);
        s.is_default = def;
        return s;
    };
    const std::vector<ScaleEntry> two{scale("S1", false), scale("S2", true)};
    const std::vector<ScaleEntry> plain{scale("S1", false), scale("S2", false)};
    const std::vector<ScaleEntry> one{scale("S1", false)};
    using O = std::optional<std::string>;
    struct Case {
        const char* what;
        // A reference, so the lists above must outlive the table. Putting a temporary list into a
        // case would leave it dangling.
        const std::vector<ScaleEntry>& scales;
        O hint, designated, chosen;
    };
    // The order is hint, designation, default, then the only scale there is. A step that has a
    // value is final even if it finds nothing: hint "S9" gives no scale although S2 is the
    // default. The hint "none" likewise means no scale at all. With two scales and no default the
    // choice stays empty instead of taking the first.
    const std::vector<Case> cases{
        {"hint none beats default", two, "none", O{}, O{}},
        {"hint names a scale", two, "S1", "S2", "S1"},
        {"unknown hint, no fall-back", two, "S9", O{}, O{}},
        {"hint compared by bytes", two, "s1", O{}, O{}},
        {"designation", two, O{}, "S1", "S1"},
        {"unknown designation", two, O{}, "S9", O{}},
        {"default", two, O{}, O{}, "S2"},
        {"two, neither default", plain, O{}, O{}, O{}},
        {"the only one", one, O{}, O{}, "S1"},
    };
    for (const auto& c : cases) {
        auto got = resolve_scale_with_hint(c.scales, c.hint, c.designated);
        // The result is reduced to its name so that "no scale" and a chosen scale compare in one
        // expression.
        EXPECT_EQ(got ? O(got->name) : O{}, c.chosen) << c.what;
    }
}

TEST(RequestRows, Designations) {
    // For each kind the first usable row wins: the blank scale key is skipped, " S1 " is trimmed
    // and taken, and S2 comes too late. "Scale" with a capital is not the kind "scale", and the
    // array row is passed over without an error.
    const std::vector<json> rows{
        {{"kind", "scale"}, {"ref_match_key", "  "}},
        {{"kind", " scale "}, {"ref_match_key", " S1 "}},
        {{"kind", "scale"}, {"ref_match_key", "S2"}},
        {{"kind", "Scale"}, {"ref_match_key", "S3"}},
        {{"kind", "evidence_camera"}, {"ref_match_key", "cam-1"}},
        {{"kind", "evidence_camera"}, {"ref_match_key", "cam-2"}, {"ref_source", "nvr"}},
        json::array(),
    };
    auto d = parse_designations(rows);
    EXPECT_EQ(d.scale, "S1");
    ASSERT_TRUE(d.evidence_camera);
    EXPECT_EQ(d.evidence_camera->first, "cam-1");
    // The second part is the row's ref_source. The cam-1 row has none, which gives ""; the "nvr"
    // of the later cam-2 row must not leak in.
    EXPECT_EQ(d.evidence_camera->second, "");
    // No rows at all is a normal case and leaves both designations unset.
    auto none = parse_designations({});
    EXPECT_FALSE(none.scale);
    EXPECT_FALSE(none.evidence_camera);
}

TEST(RequestRows, OutcomesAndBodies) {
    const std::string t = "2026-03-07T10:00:00.000Z";
    struct Case {
        const char* what;
        json result;
        std::optional<std::int64_t> weight;
        std::optional<std::string> scale;
        std::string status;
        json body;
    };
    // A cloud rejection outranks a successful measurement: the row becomes "failed" and its weight
    // of 5 is not written back. Just the boolean true counts as measured, so the text "true" ends
    // as a rejection. A custom reject message is passed on with its spaces, but a blank one is
    // replaced by the standard text for the code. For measured rows the missing values are written
    // as null, except client_ref, which becomes "".
    const std::vector<Case> cases{
        {"measured with record and detail",
         {{"measured", true},
          {"client_ref", " ref-1 "},
          {"record", {{"id", "m-9"}}},
          {"dispatch", {{"csv", "ok"}}}},
         1250,
         "S1",
         "measured",
         {{"status", "measured"},
          {"measurement_id", "m-9"},
          {"client_ref", " ref-1 "},
          {"weight_g", 1250},
          {"completed_at", t},
          {"result_detail",
           {{"scale_name", "S1"}, {"dispatch", {{"csv", "ok"}}}, {"evidence", nullptr}}}}},
        {"measured without record",
         {{"measured", true}},
         std::nullopt,
         std::nullopt,
         "measured",
         {{"status", "measured"},
          {"measurement_id", nullptr},
          {"client_ref", ""},
          {"weight_g", nullptr},
          {"completed_at", t},
          {"result_detail",
           {{"scale_name", nullptr}, {"dispatch", nullptr}, {"evidence", nullptr}}}}},
        {"cloud rejected without error",
         {{"measured", true}, {"cloud_rejected", true}},
         5,
         std::nullopt,
         "failed",
         {{"status", "failed"},
          {"failure_reason",
           "测量已出数但云端拒收、记录未保存：云端拒收，请按提示检查工位配置后重新发起测量"},
          {"completed_at", t}}},
        {"cloud rejected with error",
         {{"measured", true}, {"cloud_rejected", true}, {"error", "bad station"}},
         5,
         std::nullopt,
         "failed",
         {{"status", "failed"},
          {"failure_reason",
           "测量已出数但云端拒收、记录未保存：bad station，请按提示检查工位配置后重新发起测量"},
          {"completed_at", t}}},
        {"measured the text true is a rejection",
         {{"measured", "true"}, {"reject_reason", "occluded"}, {"reject_message", " custom "}},
         std::nullopt,
         std::nullopt,
         "rejected",
         {{"status", "rejected"},
          {"reject_code", "occluded"},
          {"reject_message", " custom "},
          {"completed_at", t}}},
        {"rejected without anything",
         json::object(),
         std::nullopt,
         std::nullopt,
         "rejected",
         {{"status", "rejected"},
          {"reject_code", ""},
          {"reject_message", reject_message("")},
          {"completed_at", t}}},
        {"rejected with a blank message",
         {{"measured", false}, {"reject_reason", "too_small"}, {"reject_message", "  "}},
         std::nullopt,
         std::nullopt,
         "rejected",
         {{"status", "rejected"},
          {"reject_code", "too_small"},
          {"reject_message", reject_message("too_small")},
          {"completed_at", t}}},
    };
    // Runs the two steps as a pair: the result is first turned into an outcome, then the outcome
    // into a status and a body. The completion time enters at the second step alone, so every body
    // carries the same t.
    for (const auto& c : cases) {
        auto [status, body] =
            writeback_for(outcome_from_measure_result_detailed(c.result, c.weight, c.scale), t);
        EXPECT_EQ(status, c.status) << c.what;
        // Compares JSON values and not text, so the order in which the members were written above
        // does not matter.
        EXPECT_EQ(body, c.body) << c.what;
    }
    // Here the exact text is checked. This recovery body takes nothing but the time, since no
    // measuring result exists for it.
    EXPECT_EQ(
        timeout_recovery_writeback(t).dump(),
        R"({"completed_at":"2026-03-07T10:00:00.000Z","failure_reason":"hub_execution_timeout","status":"failed"})");
}

}  // namespace
}  // namespace plenwarth::dimensioning
