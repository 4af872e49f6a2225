#pragma once
// The ring of a camera's latest access units (live/ts_demux.hpp), with 64-bit
// sequence numbers that never restart. The camera's feed writes it; every
// viewer's peer reads it at its own pace and gets copies.
//
//   auto ring = std::make_shared<FrameRing>();
//   ring->push(unit);                          // the feed
//   std::uint64_t want = *ring->newest_key_seq();  // a peer starts here
//   while (auto next = ring->at_or_after(want)) { want = next->seq + 1; ... }
//
// Bounds: at most kFrameRingCapacity units and kFrameRingMaxBytes bytes; the
// oldest go first, read or not. A reader that fell behind continues with the
// oldest retained unit (the sequence numbers show the gap).
//
// Thread-safe: one ordinary lock, held for one push, one lookup and its copy,
// or one read of a number; never across a wait.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "live/ts_demux.hpp"

namespace plenwarth::live {

inline constexpr std::size_t kFrameRingCapacity = 120;
inline constexpr std::size_t kFrameRingMaxBytes = 64u << 20;

struct RingFrame {
    std::uint64_t seq = 0;
    AuBytes au;
};

class FrameRing {
public:
    // Stores `au` under the next sequence number, then drops the oldest units
    // while more than the capacity or the byte cap are held (the newest stays).
    void push(AuBytes au);
    // The oldest retained sequence number, or the next one when empty.
    std::uint64_t first_seq() const;
    // The number the next pushed unit receives (0 for a new ring).
    std::uint64_t next_seq() const;
    // A copy of the oldest retained unit numbered above `seq`, or none.
    std::optional<RingFrame> next_after(std::uint64_t seq) const;
    // A copy of the oldest retained unit numbered `seq` or above, or none
    // (unlike next_after, this reaches unit 0 too).
    std::optional<RingFrame> at_or_after(std::uint64_t seq) const;
    // The number of the newest retained unit holding an IDR slice, or none.
    std::optional<std::uint64_t> newest_key_seq() const;
    // Units and bytes held now.
    std::size_t size() const;
    std::size_t bytes() const;

private:
    struct Entry {
        std::uint64_t seq;
        bool key;
        AuBytes au;
    };
    mutable std::mutex mutex_;
    std::deque<Entry> frames_;    // guarded by mutex_; oldest first
    std::uint64_t next_seq_ = 0;  // guarded by mutex_
    std::size_t bytes_ = 0;       // guarded by mutex_; sum of the units' sizes
};

}  // namespace plenwarth::live
