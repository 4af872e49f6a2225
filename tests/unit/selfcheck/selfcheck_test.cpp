/*
 * Runs rerun_cloud_checks against a state directory on disk, with its checks replaced by lambdas
 * in the fixed table of RunOptions. A report is saved first, the re-run executes the substitutes,
 * and its answer is compared with what load_state reads back. One case changes the report during
 * the run; the other starts with none saved.
 */
#include "selfcheck/selfcheck.hpp"

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// Overall is a fixed "pass" although cloud_link is "fail", so a later overall of "fail" cannot
// have been copied from a saved report.
SelfCheckReport report_at(std::string ran_at, std::string time_sync_result) {
    return SelfCheckReport{std::move(ran_at),
                           "0.0.0",
                           "pass",
                           {SelfCheckItem::make("time_sync", time_sync_result, true, "global"),
                            SelfCheckItem::make("cloud_link", "fail", true, "global")}};
}

// A full run that saves while the cloud checks of an activation run again:
// the re-run changes the report saved last, and only its cloud items.
TEST(SelfCheckRerun, ANewerReportSavedWhileTheCloudChecksRunKeepsItsOwnItems) {
    test::TempDir dir;
    ASSERT_TRUE(save_state(dir.path(), report_at("2026-01-01T00:00:00+00:00", "pass")));

    RunOptions options;
    options.limits = {10s, 10s, 10s};
    // Saving from inside the check fixes the interleaving without a second thread: the newer
    // report is on disk before this result is returned.
    options.table.fixed["cloud_link"] = [&](const HubConfig&, const auto&) {
        // The newer full report lands while this check runs.
        EXPECT_TRUE(save_state(dir.path(), report_at("2026-01-01T00:05:00+00:00", "fail")));
        return SelfCheckItem::make("cloud_link", "pass", true, "global");
    };
    options.table.fixed["cloud_relay"] = [](const HubConfig&, const auto&) {
        return SelfCheckItem::make("cloud_relay", "pass", true, "global");
    };

    auto rerun = rerun_cloud_checks(HubConfig{}, dir.path(), options);
    ASSERT_TRUE(rerun);
    auto saved = load_state(dir.path());
    ASSERT_TRUE(saved);
    EXPECT_EQ(*saved, *rerun) << "the answer is what was saved";
    EXPECT_EQ(saved->ran_at, "2026-01-01T00:05:00+00:00") << "the newer report is the one changed";
    auto item = [&](std::string_view key) {
        for (const auto& i : saved->items)
            if (i.key == key) return i.result;
        return std::string("absent");
    };
    EXPECT_EQ(item("time_sync"), "fail") << "the newer report's own items stand";
    EXPECT_EQ(item("cloud_link"), "pass");
    // Neither saved report has this item, so a re-run also adds items.
    EXPECT_EQ(item("cloud_relay"), "pass");
    // time_sync alone keeps this at "fail", as both cloud items now pass.
    EXPECT_EQ(saved->overall, "fail");
}

TEST(SelfCheckRerun, WithoutASavedReportNothingRuns) {
    test::TempDir dir;
    RunOptions options;
    bool ran = false;
    options.table.fixed["cloud_link"] = [&](const HubConfig&, const auto&) {
        ran = true;
        return SelfCheckItem::make("cloud_link", "pass", true, "global");
    };
    EXPECT_FALSE(rerun_cloud_checks(HubConfig{}, dir.path(), options));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace plenwarth
