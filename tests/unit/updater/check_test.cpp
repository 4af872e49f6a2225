// Recording an update check's answer and restoring it at start-up.
#include "updater/check.hpp"

#include <gtest/gtest.h>

#include "commands/brand.hpp"
#include "support/core/sandbox.hpp"
#include "updater/updater.hpp"
#include "upgrade/update_state.hpp"

namespace plenwarth::updater {
namespace {

using upgrade::UpdateState;

// The service gets no application (a null pointer): recording a check and restoring it work on the
// service's memory, the saved state and the tray icon.
class CheckRecordTest : public test::SandboxTest {
protected:
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    UpdaterService service{nullptr, nullptr, clock, upgrade::UpdateSettings{}};
    const std::string running = upgrade::current_version();

    static upgrade::ReleaseUpdate release(std::optional<std::string> notes,
                                          std::optional<std::string> pub_date) {
        // Only version, notes and publication time matter to these tests. The remaining fields are
        // fillers, as no package is fetched or verified here.
        return {"9.0.0", std::move(notes), std::move(pub_date), "u", "s", std::string(64, 'a'), 1};
    }
};

TEST_F(CheckRecordTest, AnUpdateIsRecordedAndNoUpdateClearsItAgain) {
    struct RecordingIcon : TrayIcon {
        std::vector<std::string> tooltips;
        Status set_title(std::string_view) override { return {}; }
        Status set_tooltip(std::string_view t) override {
            tooltips.emplace_back(t);
            return {};
        }
    };
    auto icon = std::make_shared<RecordingIcon>();
    // Registered before the first check, so that the icon sees the tooltip change in both
    // directions.
    register_tray_icon(icon);
    const std::string product = commands::build_edition_names().product_name;

    record_check(service, release("fixes", "2025-03-01T08:05:00Z"));
    // The publication time is rewritten, not copied: "2025-03-01T08:05:00Z" becomes "2025-03-01
    // 8:05:00.0 +00:00:00", with the hour unpadded, one fractional digit and the offset down to
    // seconds.
    const CheckResult found{true, running, "9.0.0", "fixes", "2025-03-01 8:05:00.0 +00:00:00"};
    EXPECT_EQ(service.last_check.get(), found);
    EXPECT_EQ(
        check_result_json(found).dump(),
        R"({"available":true,"currentVersion":")" + running +
            R"(","version":"9.0.0","notes":"fixes","publishedAt":"2025-03-01 8:05:00.0 +00:00:00"})");
    UpdateState s = UpdateState::load();
    EXPECT_EQ(s.available_version, "9.0.0");
    EXPECT_EQ(s.available_notes, "fixes");
    EXPECT_EQ(s.available_published_at, "2025-03-01 8:05:00.0 +00:00:00");

    record_check(service, std::nullopt);
    const CheckResult none{false, running, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(service.last_check.get(), none);
    // The keys stay when there is no update and hold null, so a reader of the JSON finds the same
    // five in the same order.
    EXPECT_EQ(check_result_json(none).dump(),
              R"({"available":false,"currentVersion":")" + running +
                  R"(","version":null,"notes":null,"publishedAt":null})");
    s = UpdateState::load();
    // All three saved fields have to go together; a leftover would be offered again at the next
    // start.
    EXPECT_FALSE(s.available_version || s.available_notes || s.available_published_at);

    // The plain name comes first, then the one naming 9.0.0, then the plain name again: a check
    // without an update also takes the hint away.
    EXPECT_EQ(icon->tooltips,
              (std::vector<std::string>{product, product + "（有新版本 9.0.0 可用）", product}));
}

TEST_F(CheckRecordTest, WithoutNotesOrPublicationTimeThoseAreNull) {
    record_check(service, release(std::nullopt, std::nullopt));
    const auto r = service.last_check.get();
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->available);
    EXPECT_EQ(r->notes, std::nullopt);
    EXPECT_EQ(r->published_at, std::nullopt);
    // The saved state keeps the absence too, rather than an empty string.
    EXPECT_EQ(UpdateState::load().available_published_at, std::nullopt);
}

TEST_F(CheckRecordTest, StartUpRestoresAnotherVersionAndClearsTheRunningOne) {
    restore_last_check(service);
    EXPECT_FALSE(service.last_check.get()) << "nothing recorded";

    upgrade::with_state([](UpdateState& s) {
        s.available_version = "9.0.0";
        s.available_notes = std::nullopt;
        s.available_published_at = "2025-03-01 8:05:00.0 +00:00:00";
    });
    restore_last_check(service);
    // The saved version differs from the running one, so it is restored as available, without
    // asking the server; currentVersion is filled from the running program.
    EXPECT_EQ(service.last_check.get(), (CheckResult{true, running, "9.0.0", std::nullopt,
                                                     "2025-03-01 8:05:00.0 +00:00:00"}));

    // A second service is needed because the first already holds a result, which would hide
    // whether the restore set one.
    UpdaterService fresh{nullptr, nullptr, clock, upgrade::UpdateSettings{}};
    upgrade::with_state([&](UpdateState& s) {
        s.available_version = running;  // the version found earlier now runs
        s.available_notes = "n";
        s.last_good_version = "0.0.1";
    });
    restore_last_check(fresh);
    EXPECT_FALSE(fresh.last_check.get());
    const UpdateState s = UpdateState::load();
    EXPECT_FALSE(s.available_version || s.available_notes || s.available_published_at);
    // Clearing touches the three available_* fields and leaves the rest of the state alone.
    EXPECT_EQ(s.last_good_version, "0.0.1");
}

}  // namespace
}  // namespace plenwarth::updater
