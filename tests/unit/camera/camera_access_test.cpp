#include "camera/camera_access.hpp"

#include <gtest/gtest.h>

#include "support/sandbox.hpp"
#include "support/text_enum.hpp"

namespace plenwarth {
namespace {

TEST(CameraAccess, JudgedFromTheVideoDevices) {
    test::TempDir dir;
    EXPECT_EQ(camera_access_status_raw_in(dir.path()), std::nullopt) << "no device: cannot be told";
    EXPECT_EQ(camera_access_status_raw_in(dir.path() / "missing"), std::nullopt);
    test::write_all(dir.path() / "null", "");
    EXPECT_EQ(camera_access_status_raw_in(dir.path()), std::nullopt) << "other nodes do not count";
    test::write_all(dir.path() / "video0", "");
    EXPECT_EQ(camera_access_status_raw_in(dir.path()), 3) << "a device that opens";
}

TEST(CameraAccess, RawStatusMapping) {
    const std::pair<std::optional<int>, CameraAccess> cases[] = {
        {0, CameraAccess::NotDetermined}, {1, CameraAccess::Denied},
        {2, CameraAccess::Denied},        {3, CameraAccess::Granted},
        {4, CameraAccess::Unknown},       {std::nullopt, CameraAccess::Unknown},
    };
    for (const auto& [raw, access] : cases)
        EXPECT_EQ(camera_access_from_raw(raw), access) << raw.value_or(-1);
    EXPECT_EQ(to_string(CameraAccess::NotDetermined), "not_determined");
}

TEST(CameraAccess, Texts) {
    test::expect_enum_texts_hold<CameraAccess>(
        "expected one of `granted`, `denied`, `not_determined`, `unknown`");
}

}  // namespace
}  // namespace plenwarth
