/*
 * Follows a section through its source context to the ffmpeg arguments of its source type, and
 * checks which type names count as RTSP. The context has to be built first, since the source reads
 * device, fallback and capture settings from it.
 */
#include "packvideo/dezizidado.hpp"

#include <gtest/gtest.h>

#include "camera/video_source.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth {
namespace {

TEST(DeziZidadoSource, ContextCarriesTheSectionsCaptureSettings) {
    DeziZidadoSection section;
    section.source_type = "uvc";
    section.device = " ";
    section.width = 640;
    section.height = 480;
    section.fps = 15;
    auto ctx = source_ctx(section, RtspCredentials{"u", "p"}, std::string("3"));
    EXPECT_EQ(ctx.credentials, (RtspCredentials{"u", "p"}));
    auto args = source_by_type(section.source_type)->ffmpeg_input_args(ctx);
    EXPECT_EQ(args, (std::vector<std::string>{"-f", "v4l2", "-framerate", "15", "-video_size",
                                              "640x480", "-i", "/dev/video3"}));

    // Auto capture leaves out rate and size, although the section still holds 15 and 640x480. A
    // full device path is used as it stands.
    section.capture_auto = true;
    section.device = "/dev/video1";
    args = source_by_type("uvc")->ffmpeg_input_args(source_ctx(section, {}, {}));
    EXPECT_EQ(args, (std::vector<std::string>{"-f", "v4l2", "-i", "/dev/video1"}));
}

TEST(DeziZidadoSource, RtspSourceTypes) {
    // Outer blanks are ignored but case is not.
    const std::pair<std::string_view, bool> cases[] = {
        {"rtsp", true}, {" rtsp\t", true}, {"RTSP", false},
        {"uvc", false}, {"lavfi", false},  {"onvif", false},
    };
    for (const auto& [type, rtsp] : cases) EXPECT_EQ(is_rtsp_source(type), rtsp) << type;
}

}  // namespace
}  // namespace plenwarth
