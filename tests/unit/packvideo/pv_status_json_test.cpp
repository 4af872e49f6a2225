// The local API's recorder status object, built from what the handle holds.
#include <gtest/gtest.h>

#include "base/time.hpp"
#include "config/dezizidado_section.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

// Follows one handle from empty to filled. status_json builds the object from copies the handle
// already holds and must not list devices itself, as listing is a separate call.
TEST(StatusJson, ReadsTheHandlesCopiesAndResolvesTheListing) {
    auto clock = std::make_shared<ManualClock>(*parse_rfc3339("2026-12-17T02:00:00.5Z"));
    // The counter is shared with the listing callback by pointer, so the test can see how often
    // the handle really asked for devices.
    auto listed = std::make_shared<int>(0);
    auto h = DeziZidadoHandle::create(
        clock,
        CameraListing{[listed] {
                          ++*listed;
                          return std::vector{discovered("0", "Desk Cam"), discovered("1", "Other")};
                      },
                      {}});
    // Nothing listed yet: the object says so and lists nothing itself.
    json j = h->status_json(false, false, false, "local", {});
    EXPECT_EQ(j["discovered_devices"], json::array());
    EXPECT_EQ(j["updated_at"], "2026-12-17T02:00:00.500+00:00");
    EXPECT_EQ(*listed, 0);

    (void)h->discovered_devices();
    // The explicit listing just above fills the copy that the next status_json reads; without it
    // discovered_devices would still be empty.
    h->update_status([](RecorderStatus& s) {
        s.last_segment_at = *parse_rfc3339("2026-12-17T01:59:00Z");
        s.disk_used_bytes = 5;
        // Two to the fortieth does not fit in 32 bits, so a narrowed field would show up in the
        // JSON.
        s.disk_cap_bytes = 1ull << 40;
        s.over_cap_protected = true;
    });
    CameraRuntimeStatus cam;
    cam.local_key = "cloud:c1";
    cam.state = "recording";
    h->set_camera_statuses({cam});
    // Covers device "0" alone. Device "1" has no entry here, so its local_key comes out as an
    // empty string and the device stays in the list.
    const std::vector<CameraIdentityEntry> identity = {
        {.descriptor = "0", .port_path = "", .label = "Desk Cam", .local_key = "cloud:c1"}};
    j = h->status_json(true, true, true, "edge", identity);
    // Still one call, the explicit one: the second status object reused the stored listing.
    EXPECT_EQ(*listed, 1);
    ASSERT_EQ(j["discovered_devices"].size(), 2u);
    EXPECT_EQ(j["discovered_devices"][0]["local_key"], "cloud:c1");
    EXPECT_EQ(j["discovered_devices"][1]["local_key"], "");
    // Compares the whole array, so a camera field that was never set must be left out of the JSON,
    // not written as null or empty.
    EXPECT_EQ(j["cameras"], json::parse(R"([{"local_key":"cloud:c1","state":"recording"}])"));
    EXPECT_EQ(j["last_segment_at"], "2026-12-17T01:59:00+00:00");
    EXPECT_EQ(j["disk_used_bytes"], 5);
    EXPECT_EQ(j["disk_cap_bytes"], 1ull << 40);
    EXPECT_EQ(j["over_cap_protected"], true);
    EXPECT_EQ(j["enabled"], true);
    EXPECT_EQ(j["rtsp_secret_set"], true);
    EXPECT_EQ(j["inference"], (json{{"endpoint_configured", true}, {"mode", "edge"}}));
}

// A verdict other than None wins over the overlay text, None lets the overlay through, and with
// neither the reason is JSON null. For example, PermissionDenied with "ffmpeg_missing" reports
// camera_permission_denied. One handle serves every case, so each setter must replace what the
// case before it left.
TEST(StatusJson, EveryVerdictReplacesTheReportedReason) {
    auto h = DeziZidadoHandle::create(std::make_shared<ManualClock>(), CameraListing{{}, {}});
    struct Case {
        HonestyVerdict verdict;
        std::optional<std::string> overlay;
        json want;
    };
    const Case cases[] = {
        {HonestyVerdict::None, std::nullopt, nullptr},
        {HonestyVerdict::None, "ffmpeg_missing", "ffmpeg_missing"},
        {HonestyVerdict::PermissionDenied, "ffmpeg_missing", "camera_permission_denied"},
        {HonestyVerdict::NoFrames, std::nullopt, "no_frames"},
        {HonestyVerdict::NoFramesDespitePermission, "x", "frames_missing_despite_permission"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(rec::enum_text(c.verdict));
        h->set_honesty(c.verdict);
        h->set_report_overlay(c.overlay, 3);
        const json j = h->status_json(false, false, false, "local", {});
        EXPECT_EQ(j["reasonCode"], c.want);
        EXPECT_EQ(j["pendingSegments"], 3);
    }
}

}  // namespace
}  // namespace plenwarth
