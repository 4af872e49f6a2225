#pragma once
// What a live viewer's peer reads: the camera's access units with their
// sequence numbers (live/frame_ring.hpp), seen through a small interface so
// a peer can be driven by a scripted source too.
#include <cstdint>
#include <memory>
#include <optional>

#include "live/frame_ring.hpp"

namespace plenwarth::live {

// Thread safety: every call may come from any thread at any time; results
// are copies.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // The oldest retained number, or the next number to come when none is held.
    virtual std::uint64_t first_seq() const = 0;
    // The oldest retained unit numbered `seq` or above; none when the reader
    // is up to date. A reader that fell behind gets the oldest held.
    virtual std::optional<RingFrame> next_from(std::uint64_t seq) const = 0;
    // The number of the newest retained key frame; none when none is held.
    virtual std::optional<std::uint64_t> newest_key_seq() const = 0;
};

// A camera's frame ring as a source.
std::shared_ptr<const FrameSource> ring_frame_source(std::shared_ptr<const FrameRing> ring);

}  // namespace plenwarth::live
