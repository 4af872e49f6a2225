/*
 * Pins what a port owner record looks like when reported, the wording of its kinds, and what the
 * lookup and stop calls answer in a build that identifies nobody.
 */
#include "logging/port_owner.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/core/text_enum.hpp"

namespace plenwarth {
namespace {

TEST(PortOwner, JsonForm) {
    struct Case {
        const char* name;
        PortOwnerInfo info;
        std::string json;
    };
    // Unset fields must show up as null, while pid 0 and an empty name are real values. A plain
    // truth test on pid would turn the 0 into null and fail the second row.
    const Case cases[] = {
        {"nothing known", {}, R"({"kind":"unknown","name":null,"path":null,"pid":null})"},
        {"pid 0 is a number",
         {.kind = PortOwnerKind::ForeignNamed, .pid = 0u},
         R"({"kind":"foreign_named","name":null,"path":null,"pid":0})"},
        {"empty name is a string",
         {.kind = PortOwnerKind::OwnLegacy, .pid = 42u, .name = "", .path = "/opt/x"},
         R"({"kind":"own_legacy","name":"","path":"/opt/x","pid":42})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.to_json().dump(), c.json) << c.name;
}

TEST(PortOwner, KindTexts) {
    test::expect_enum_texts_hold<PortOwnerKind>(
        "expected one of `own_legacy`, `foreign_named`, `unknown`");
}

TEST(PortOwner, LookupIdentifiesNothingOnThisBuild) {
    EXPECT_EQ(lookup_port_owner(18443), PortOwnerInfo{});
    EXPECT_FALSE(request_graceful_close(1));
    EXPECT_FALSE(terminate_port_owner(1));
}

}  // namespace
}  // namespace plenwarth
