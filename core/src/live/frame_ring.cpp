/*
 * Keeps the latest units in a deque whose sequence numbers are consecutive, so a lookup is an
 * index calculation and not a search. A push appends under the next number and trims from the
 * front. Readers take the same lock and copy out what they need, so later trimming does not touch
 * what they hold.
 */
#include "live/frame_ring.hpp"

#include <limits>

namespace plenwarth::live {

void FrameRing::push(AuBytes au) {
    // The key-frame scan runs before the lock: readers never wait for it.
    const bool key = h264_au_is_keyframe(au);
    std::lock_guard lock(mutex_);
    bytes_ += au.size();
    frames_.push_back(Entry{next_seq_++, key, std::move(au)});
    // The size test keeps the newest unit even when it alone exceeds the byte cap: a 70 MiB unit
    // drops all the others and stays.
    while (frames_.size() > 1 &&
           (frames_.size() > kFrameRingCapacity || bytes_ > kFrameRingMaxBytes)) {
        bytes_ -= frames_.front().au.size();
        frames_.pop_front();
    }
}

std::uint64_t FrameRing::first_seq() const {
    std::lock_guard lock(mutex_);
    return frames_.empty() ? next_seq_ : frames_.front().seq;
}

std::uint64_t FrameRing::next_seq() const {
    std::lock_guard lock(mutex_);
    return next_seq_;
}

std::optional<RingFrame> FrameRing::next_after(std::uint64_t seq) const {
    // The largest number has no successor; seq + 1 would wrap to 0 and return the oldest unit.
    if (seq == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    return at_or_after(seq + 1);
}

std::optional<RingFrame> FrameRing::at_or_after(std::uint64_t seq) const {
    std::lock_guard lock(mutex_);
    if (frames_.empty() || seq > frames_.back().seq) return std::nullopt;
    // Numbers are consecutive, so the entry is found by offset.
    const std::uint64_t first = frames_.front().seq;
    // With units 10 to 14 held, seq 3 is raised to 10 (index 0) and seq 12 gives index 2.
    const std::uint64_t want = seq < first ? first : seq;
    const auto& e = frames_[static_cast<std::size_t>(want - first)];
    return RingFrame{e.seq, e.au};
}

std::optional<std::uint64_t> FrameRing::newest_key_seq() const {
    std::lock_guard lock(mutex_);
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        if (it->key) return it->seq;
    }
    return std::nullopt;
}

std::size_t FrameRing::size() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
}

std::size_t FrameRing::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

}  // namespace plenwarth::live
