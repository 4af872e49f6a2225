#pragma once
// What a live viewer's peer reads: the camera's H.264 access units with their
// sequence numbers, from a store the camera's feed fills while any number of
// peers read it at their own pace.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace plenwarth::live {

// One access unit in Annex B form (4-byte start codes, no delimiters), never
// empty, with the sequence number its store gave it.
struct AccessUnit {
    std::uint64_t seq = 0;
    std::vector<std::uint8_t> bytes;
};

// A camera's retained access units, oldest first, numbers increasing by one.
// Thread safety: every call may come from any thread at any time; results are
// copies.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The oldest retained number, or the next number to come when none is held.
    virtual std::uint64_t first_seq() const = 0;
    // The oldest retained access unit numbered `seq` or above; none when the
    // reader is up to date. A reader that fell behind gets the oldest held.
    virtual std::optional<AccessUnit> next_from(std::uint64_t seq) const = 0;
    // The number of the newest retained key frame (an access unit holding an
    // IDR slice); none when no key frame is held.
    virtual std::optional<std::uint64_t> newest_keyframe_seq() const = 0;
};

// Whether Annex B bytes hold an IDR slice (NAL unit type 5).
bool annex_b_has_idr(std::span<const std::uint8_t> bytes);

}  // namespace plenwarth::live
