#pragma once
// The [vision] table of config.toml: settings of the video ingest of vision
// cameras. Held as read (no clamping, no validation) and written back whole.
#include <cstdint>

#include "base/record.hpp"

namespace plenwarth {

struct VisionSection {
    bool enabled = false;                // the ingest of vision cameras runs
    std::int64_t ring_seconds = 600;     // how far back each camera's recording ring reaches
    std::uint32_t segment_seconds = 60;  // length of one ring segment
    bool dev_sources_enabled = false;    // the development-only "file_replay" source is accepted

    bool operator==(const VisionSection&) const = default;
    static const rec::Schema<VisionSection>& schema();
};

}  // namespace plenwarth
