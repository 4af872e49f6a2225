/*
 * Adapts a camera's FrameRing to the FrameSource interface by forwarding each call to the ring's
 * own locked lookups.
 */
#include "live/frame_source.hpp"

namespace plenwarth::live {
namespace {

class RingSource final : public FrameSource {
public:
    explicit RingSource(std::shared_ptr<const FrameRing> ring) : ring_(std::move(ring)) {}
    std::uint64_t first_seq() const override { return ring_->first_seq(); }
    std::optional<RingFrame> next_from(std::uint64_t seq) const override {
        return ring_->at_or_after(seq);
    }
    std::optional<std::uint64_t> newest_key_seq() const override { return ring_->newest_key_seq(); }

private:
    // Shared ownership keeps the ring readable for a peer even after the registry has dropped the
    // camera's feed.
    std::shared_ptr<const FrameRing> ring_;
};

}  // namespace

std::shared_ptr<const FrameSource> ring_frame_source(std::shared_ptr<const FrameRing> ring) {
    return std::make_shared<RingSource>(std::move(ring));
}

}  // namespace plenwarth::live
