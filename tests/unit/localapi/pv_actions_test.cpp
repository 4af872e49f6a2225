// Parameter rules of the packing-video actions that need no station.
#include "localapi/pv_actions.hpp"

#include <gtest/gtest.h>

#include "config/dezizidado_section.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

// Passing nullopt leaves the request without params, which the tests treat as a separate case from
// an empty object. The action name stays the same even for the functions that serve other actions,
// since these tests vary only the parameters.
Request with_params(std::optional<json> params) {
    Request r;
    r.id = "1";
    r.action = "dezizidado.play.start";
    r.params = std::move(params);
    return r;
}

// An unusable value is skipped rather than refused, and the search goes on to the next place. With
// offsetBytes -5 and range.start 10 the result is 10. When no place holds a usable integer,
// playing starts at 0.
TEST(PlayStartOffset, TheFirstNonNegativeIntegerOfThreePlaces) {
    struct Case {
        const char* why;
        std::optional<json> params;
        std::uint64_t want;
    };
    // Numbers parsed from text and numbers built in code differ inside nlohmann::json: a parsed 10
    // is stored as unsigned, the literal 7 as signed. Both kinds have to be accepted, up to the
    // largest 64-bit unsigned value.
    const Case cases[] = {
        {"no params", std::nullopt, 0},
        {"none of the three", json::object(), 0},
        {"offsetBytes", json{{"offsetBytes", 7}}, 7},
        {"offsetBytes first", json{{"offsetBytes", 7}, {"rangeStart", 9}}, 7},
        {"rangeStart without offsetBytes", json{{"rangeStart", 1024}}, 1024},
        {"a negative offset counts as absent",
         json::parse(R"({"offsetBytes":-5,"range":{"start":10}})"), 10},
        {"a fraction counts as absent", json::parse(R"({"offsetBytes":1.5,"rangeStart":3})"), 3},
        {"a text counts as absent", json{{"offsetBytes", "7"}}, 0},
        {"range start", json{{"range", {{"start", 12}}}}, 12},
        {"range without start", json{{"range", json::object()}}, 0},
        {"range start invalid", json{{"range", {{"start", -1}}}}, 0},
        {"range not an object", json{{"range", 12}}, 0},
        {"the largest offset", json::parse(R"({"offsetBytes":18446744073709551615})"),
         18446744073709551615ull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(play_start_offset(with_params(c.params)), c.want);
    }
}

// The registration is trimmed before it is compared, so a blank one counts as none and the target
// is adopted. After trimming the match is exact, including letter case.
TEST(RtspCameraLink, SameAdoptOrMismatch) {
    struct Case {
        const char* why;
        std::optional<std::string> registered;
        const char* target;
        RtspCameraLink want;
    };
    const Case cases[] = {
        {"none registered", std::nullopt, "cam-1", RtspCameraLink::Adopt},
        {"a blank registration", "  ", "cam-1", RtspCameraLink::Adopt},
        {"the same camera", "cam-1", "cam-1", RtspCameraLink::Same},
        {"the registration in spaces", " cam-1 ", "cam-1", RtspCameraLink::Same},
        {"case counts", "cam-1", "CAM-1", RtspCameraLink::Mismatch},
        {"another camera", "cam-1", "cam-2", RtspCameraLink::Mismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(resolve_rtsp_camera_link(c.registered, c.target), c.want);
    }
}

// A parameter is used only if it is a string that still has text after trimming, and U+3000 is
// trimmed like a space. The registration is returned untrimmed, so " cam-1" keeps its space.
TEST(TargetCameraId, TheParameterElseTheRegistration) {
    struct Case {
        const char* why;
        std::optional<std::string> registered;
        std::optional<json> params;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
        {"the registration as stored", " cam-1", json::object(), " cam-1"},
        {"a blank registration", "   ", json::object(), std::nullopt},
        {"the parameter, trimmed", "cam-1", json{{"camera_id", "\u3000cam-2 "}}, "cam-2"},
        {"a blank parameter falls back", "cam-1", json{{"camera_id", "  "}}, "cam-1"},
        {"a number falls back", "cam-1", json{{"camera_id", 5}}, "cam-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        DeziZidadoSection s;
        s.camera_id = c.registered;
        EXPECT_EQ(dezizidado_target_camera_id(s, with_params(c.params)), c.want);
    }
}

// Missing, null and blank values all give nullopt, so a caller has one case to handle. Letter case
// is kept.
TEST(NvrHostParam, TrimmedAndNotEmpty) {
    EXPECT_EQ(vision_nvr_host_param(with_params(json{{"nvr_host", " NVR.local "}})), "NVR.local");
    EXPECT_EQ(vision_nvr_host_param(with_params(json{{"nvr_host", " "}})), std::nullopt);
    EXPECT_EQ(vision_nvr_host_param(with_params(json{{"nvr_host", nullptr}})), std::nullopt);
    EXPECT_EQ(vision_nvr_host_param(with_params(std::nullopt)), std::nullopt);
}

}  // namespace
}  // namespace plenwarth
