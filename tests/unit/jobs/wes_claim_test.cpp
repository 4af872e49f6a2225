// The claim switch, the reading of job rows, the claim body, the job query and
// the pause evaluation.
#include "jobs/wes_claim.hpp"

#include <gtest/gtest.h>

#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::wes {
namespace {

using nlohmann::json;

// The value is compared whole and without trimming, so "1 " and a leading tab leave claiming off;
// just the letters of "true" may vary in case. Anything else, such as "yes", "on" or "01", counts
// as off.
TEST(WesClaimSwitch, OnlyOneOrTrueInAnyCaseTurnsClaimingOn) {
    struct Row {
        std::optional<std::string> value;
        bool on;
    };
    const std::vector<Row> rows{
        {"1", true},   {"true", true},   {"TRUE", true},   {"tRuE", true},
        {"0", false},  {"yes", false},   {"on", false},    {"", false},
        {" 1", false}, {"1 ", false},    {"true ", false}, {"\ttrue", false},
        {"01", false}, {"truee", false}, {"t", false},     {std::nullopt, false},
    };
    for (const auto& row : rows) {
        // nullopt stands for a variable that is not set and differs from one set to the empty
        // text; both leave the switch off.
        test::ScopedEnv env(std::string(kClaimSwitch), row.value);
        EXPECT_EQ(wes_claim_enabled(), row.on) << row.value.value_or("<unset>");
    }
}

// Follows each row through both steps, reading it into a WesJob and building the claim body from
// that. The counter is taken only from a JSON integer within the signed 64-bit range; anything
// else reads as 0, so the claim writes 1.
TEST(WesJobRow, ReadingRulesGiveTextsWarehouseAndTheClaimCounter) {
    struct Row {
        const char* why;
        json row;
        WesJob want;
        std::int64_t written_attempts;
    };
    // Varies the counter alone; the three texts stay those of `base`, so a failing comparison
    // points at the counter.
    const auto with = [](json attempts) {
        return json{{"id", "j"}, {"device_id", "d"}, {"instruction", "go"}, {"attempts", attempts}};
    };
    const WesJob base{"j", "d", "go", std::nullopt, 0};
    const auto job = [&](std::int64_t a) {
        WesJob j = base;
        j.attempts = a;
        return j;
    };
    // The edges of the counter: 3e0 parses as a floating-point number and is not taken although
    // its value is whole; 9223372036854775808 is one above the signed maximum and reads as 0; the
    // maximum itself is read as it stands and written back unchanged, since adding one would
    // overflow. A negative count is kept, so -2 becomes -1. An empty warehouse text is still a
    // warehouse, while a number in its place means none.
    const std::vector<Row> rows{
        {"attempts missing", json{{"id", "j"}, {"device_id", "d"}, {"instruction", "go"}}, base, 1},
        {"attempts null", with(nullptr), base, 1},
        {"attempts fractional", with(2.5), base, 1},
        {"attempts with an exponent", with(json::parse("3e0")), base, 1},
        {"attempts as text", with("3"), base, 1},
        {"attempts 3", with(3), job(3), 4},
        {"attempts -2", with(-2), job(-2), -1},
        {"attempts beyond the signed range", with(std::uint64_t{9223372036854775808u}), base, 1},
        {"attempts at the top of the signed range", with(INT64_MAX), job(INT64_MAX), INT64_MAX},
        {"texts of other types read empty, warehouse kept when a string",
         json{{"id", 5},
              {"device_id", nullptr},
              {"instruction", json::array()},
              {"warehouse_id", ""}},
         WesJob{"", "", "", "", 0}, 1},
        {"warehouse of another type is absent",
         json{{"id", "j"}, {"device_id", "d"}, {"warehouse_id", 7}}, WesJob{"j", "d", "", {}, 0},
         1},
        {"not an object", json::array({1}), WesJob{}, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.why);
        const WesJob got = WesJob::from_row(row.row);
        EXPECT_EQ(got, row.want);
        const json body = claim_body(got, "row-1", "T1", "T2");
        EXPECT_EQ(body["attempts"], row.written_attempts);
        // Equality does not settle the type, because nlohmann's json treats 1 and 1.0 as equal;
        // the body has to carry an integer.
        EXPECT_TRUE(body["attempts"].is_number_integer());
    }
}

// json keeps its keys sorted, so the dump is stable and also shows that no seventh key slips in.
// The first time goes to claimed_at and the second to updated_at, the hub's row id appears bare
// and behind "hub:", and the counter 2 is written as 3.
TEST(WesClaimBody, SixKeysSortedWithTheHubAndBothTimes) {
    const json body = claim_body(WesJob{"j", "d", "go", "W1", 2}, "row-7", "T1", "T2");
    EXPECT_EQ(
        body.dump(),
        R"({"attempts":3,"claimed_at":"T1","claimed_by":"hub:row-7","hub_id":"row-7","status":"claimed","updated_at":"T2"})");
}

// The parentheses and commas that build the filter stay bare, while those inside an id are
// encoded. "é(x)" becomes %C3%A9%28x%29, the first two codes being the UTF-8 bytes of one letter.
TEST(WesJobQuery, IdsEncodedInMappingOrderAndTheTimeBoundEncodedOnce) {
    EXPECT_EQ(
        job_query("org 1", {"a", "b", "c"}, "2026-03-01T08:05:09.123Z"),
        "?organization_id=eq.org%201&status=eq.queued&device_id=in.(a,b,c)&or=(not_before.is."
        "null,not_before.lte.2026-03-01T08%3A05%3A09.123Z)&order=priority.desc,created_at.asc&"
        "limit=20&select=id,device_id,instruction,warehouse_id,attempts");
    // Ids with reserved characters are percent-encoded; an offset's "+" gets
    // its own replacement and the "%" of "%3A" is not encoded again.
    EXPECT_EQ(job_query("o", {"z,1", "é(x)"}, "2026-03-01T08:05:09+08:00"),
              "?organization_id=eq.o&status=eq.queued&device_id=in.(z%2C1,%C3%A9%28x%29)&or=(not_"
              "before.is.null,not_before.lte.2026-03-01T08%3A05%3A09%2B08%3A00)&order=priority."
              "desc,created_at.asc&limit=20&select=id,device_id,instruction,warehouse_id,attempts");
}

// A row pauses a job when its `paused` is the boolean true and its warehouse either equals the
// job's or is not a string. Text "true" and the number 1 do not pause, and a job without a
// warehouse is held only by rows of the second kind.
TEST(WesPausedFromRows, OnlyTruePausesAndARowWithoutAStringWarehousePausesAll) {
    const json org_wide = json::array({{{"warehouse_id", nullptr}, {"paused", true}}});
    const json org_missing = json::array({{{"paused", true}}});
    const json w1 = json::array({{{"warehouse_id", "W1"}, {"paused", true}}});
    const json w1_text = json::array({{{"warehouse_id", "W1"}, {"paused", "true"}}});
    const json w1_number = json::array({{{"warehouse_id", "W1"}, {"paused", 1}}});
    const json w1_off = json::array({{{"warehouse_id", "W1"}, {"paused", false}},
                                     {{"warehouse_id", "W2"}, {"paused", nullptr}}});
    const json org_number = json::array({{{"warehouse_id", 5}, {"paused", true}}});
    // Without json::array the braces form an object, since both elements are pairs that begin with
    // a string. It holds the same content as the organisation-wide row, so the result false comes
    // from its shape alone.
    const json object = {{"warehouse_id", nullptr}, {"paused", true}};
    struct Row {
        const char* why;
        // Held by reference, so the documents above must outlive the table; a temporary placed in
        // a row would be gone before the loop reads it.
        const json& rows;
        std::optional<std::string> warehouse;
        bool paused;
    };
    const std::vector<Row> rows{
        {"org-wide, job with warehouse", org_wide, "W1", true},
        {"org-wide, job without", org_wide, std::nullopt, true},
        {"warehouse key missing pauses all", org_missing, "W9", true},
        {"warehouse as a number pauses all", org_number, std::nullopt, true},
        {"W1 row, W1 job", w1, "W1", true},
        {"W1 row, W2 job", w1, "W2", false},
        {"W1 row, job without warehouse", w1, std::nullopt, false},
        {"W1 row, differs in case", w1, "w1", false},
        {"paused as text", w1_text, "W1", false},
        {"paused as number", w1_number, "W1", false},
        {"paused false or null", w1_off, "W2", false},
        {"an object, not an array", object, "W1", false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(wes_paused_from_rows(row.rows, row.warehouse), row.paused) << row.why;
}

// Filling the list up to kOutboxCap stays silent. One more entry pushes out the front, j0, with an
// error line that names the lost job, and j1 becomes the oldest.
TEST(WesHandBacks, OnePastTheCapDropsTheOldestAndNamesItsJob) {
    std::vector<PendingHandBack> kept;
    test::LogCapture log;
    for (std::size_t i = 0; i < kOutboxCap; ++i)
        keep_hand_back(kept, {"org-1", "dev-a", "j" + std::to_string(i),
                              nlohmann::ordered_json::object(), ""});
    EXPECT_TRUE(log.lines().empty());
    keep_hand_back(kept, {"org-1", "dev-a", "j-last", nlohmann::ordered_json::object(), ""});
    // Comparing all captured lines also proves that the drop logs nothing else.
    EXPECT_EQ(
        log.lines(),
        (std::vector<std::string>{"error WES 任务 j0 的失败回执被丢弃（待补回执超过 2000 条）"}));
    // The size is asserted first because front() and back() on an empty vector are undefined.
    ASSERT_EQ(kept.size(), kOutboxCap);
    EXPECT_EQ(kept.front().job_id, "j1");
    EXPECT_EQ(kept.back().job_id, "j-last");
}

}  // namespace
}  // namespace plenwarth::wes
