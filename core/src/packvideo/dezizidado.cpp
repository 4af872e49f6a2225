/*
 * Builds the input a capture source needs from the section's settings, adding the login and
 * fallback device the caller supplies, and tells whether a source type is a network camera.
 */
#include "packvideo/dezizidado.hpp"

#include "camera/video_source.hpp"
#include "config/dezizidado_section.hpp"

namespace plenwarth {

SourceInputCtx source_ctx(const DeziZidadoSection& section,
                          std::optional<RtspCredentials> credentials,
                          std::optional<std::string> fallback_device) {
    return SourceInputCtx{.device = section.device,
                          .credentials = std::move(credentials),
                          .fallback_device = std::move(fallback_device),
                          .width = section.width,
                          .height = section.height,
                          .fps = section.fps,
                          .capture_auto = section.capture_auto};
}

bool is_rtsp_source(std::string_view source_type) {
    auto source = source_by_type(source_type);
    // A type for which source_by_type gives nothing answers false.
    return source && source->kind() == "rtsp";
}

}  // namespace plenwarth
