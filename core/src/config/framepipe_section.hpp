#pragma once
// The [frame_pipeline] table of config.toml: the still-frame pipeline's local
// switch, its two capture intervals and its cameras.
//
// Reading: missing keys take the defaults beside the members; a camera needs
// `origin`, `camera_id` and `source_kind`. A camera may also be written as a
// plain array of its members in field order (the first three required), and
// so may the section. A `source_kind` other than its three texts fails with
// "unknown variant `x`, expected one of `usb_snapshot`, `direct_rtsp`,
// `nvr_channel`". Writing: all members always, `cameras` as an array of tables
// or as an empty array.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"

namespace plenwarth {

// How a frame of a camera is obtained.
enum class FrameSourceKind : std::uint8_t {
    UsbSnapshot,  // "usb_snapshot": read the JPEG file named by `source_ref`
    DirectRtsp,   // "direct_rtsp": grab one frame from a camera stream
    NvrChannel,   // "nvr_channel": grab one frame from a recorder channel
};

// One camera of the pipeline.
struct FrameCameraEntry {
    std::string origin;     // required: "vision" or "pack" for cloud roster entries
    std::string camera_id;  // required: the camera's id within its origin
    FrameSourceKind source_kind = FrameSourceKind::UsbSnapshot;  // required
    std::string source_ref;  // JPEG path or stream address; empty when there is none
    bool enabled = true;     // whether the camera takes part
    // Run time only: the recorder host of a cloud roster entry. Never written
    // to config.toml and never read from it.
    std::optional<std::string> nvr_host;

    bool operator==(const FrameCameraEntry&) const = default;
    static const rec::Schema<FrameCameraEntry>& schema();
};

// A default-constructed section is the default section (also what an absent
// table reads as).
struct FramePipelineSection {
    bool enabled = false;                   // the pipeline's switch for the local section
    std::uint64_t interval_secs = 30;       // capture interval of a camera on the timer
    std::uint64_t wall_interval_secs = 10;  // the second capture interval
    std::vector<FrameCameraEntry> cameras;

    bool operator==(const FramePipelineSection&) const = default;
    static const rec::Schema<FramePipelineSection>& schema();
};

template <>
struct rec::EnumTexts<FrameSourceKind> {
    static constexpr std::string_view name = "FrameSourceKind";
    static constexpr TextTable<FrameSourceKind, 3> values{{
        {FrameSourceKind::UsbSnapshot, "usb_snapshot"},
        {FrameSourceKind::DirectRtsp, "direct_rtsp"},
        {FrameSourceKind::NvrChannel, "nvr_channel"},
    }};
};
static_assert(rec::enum_texts_complete(FrameSourceKind::NvrChannel));

}  // namespace plenwarth
