// Scale records in their JSON forms.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json_io.hpp"
#include "devices/device_records.hpp"

namespace plenwarth {
namespace {

TEST(ScaleReadingJson, DirectFormKeepsTableOrderGenericFormSortsKeys) {
    // The two forms hold the same values. The direct one keeps the order in which the fields are
    // listed, while the generic one is a plain JSON object with sorted keys.
    ScaleReading r{1234.5, "kg", true};
    EXPECT_EQ(rec::to_json(r).dump(), R"({"weight_g":1234.5,"unit":"kg","stable":true})");
    EXPECT_EQ(r.to_json().dump(), R"({"stable":true,"unit":"kg","weight_g":1234.5})");
    // The sum is not exactly 0.3 as a double, so the shortest text that reads back to the same
    // value needs all 17 digits.
    ScaleReading shortest{0.1 + 0.2, "g", false};
    EXPECT_EQ(rec::to_json(shortest)["weight_g"].dump(), "0.30000000000000004");
}

TEST(ScaleReadingJson, NonFiniteWeightIsNull) {
    // JSON has no NaN or infinity. The key must stay, with null as its value, in both forms.
    for (double w : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
        ScaleReading r{w, "kg", false};
        EXPECT_EQ(rec::to_json(r).dump(), R"({"weight_g":null,"unit":"kg","stable":false})");
        EXPECT_EQ(r.to_json().dump(), R"({"stable":false,"unit":"kg","weight_g":null})");
    }
}

TEST(DiscoveredScaleJson, AllSixKeysInOrder) {
    DiscoveredScale s{"scale-ser:/dev/ttyUSB0",
                      "串口秤（/dev/ttyUSB0）",
                      "serial",
                      "/dev/ttyUSB0",
                      "ready",
                      "serial"};
    EXPECT_EQ(
        rec::to_json(s).dump(),
        R"({"device_id":"scale-ser:/dev/ttyUSB0","name":"串口秤（/dev/ttyUSB0）","connection":"serial",)"
        R"("address":"/dev/ttyUSB0","state":"ready","family":"serial"})");
    // The text is parsed into an object with sorted keys, so reading a record back cannot depend
    // on key order.
    auto back = rec::from_json<DiscoveredScale>(nlohmann::json::parse(rec::to_json(s).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

}  // namespace
}  // namespace plenwarth
