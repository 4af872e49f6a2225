#pragma once
// The sending side of a connection's bounded outbound queue, for work that
// runs off the connection's own threads (a local play sends its media
// frames through it, beside the connection's answers and events).
//
// The connection's writer drains the queue; a sender never blocks inside
// try_send and waits for room with wait_taken:
//
//   for (;;) {
//       const auto seen = out.taken();
//       if (out.try_send(frame)) break;
//       if (out.closed()) return;
//       out.wait_taken(seen, 200ms);  // woken when the writer takes a frame
//   }
//
// Thread safety: every member may be called from any thread.
#include <chrono>
#include <cstdint>
#include <string>

namespace plenwarth {

// One frame for a connection's outbound queue.
struct OutboundFrame {
    bool binary = false;
    std::string payload;
};

class OutboundSender {
public:
    virtual ~OutboundSender() = default;
    // Queues the frame (moving it out) without waiting; false, with the frame
    // left as it was, when the queue is full or closed.
    virtual bool try_send(OutboundFrame& frame) = 0;
    // The connection's writer has ended; nothing more will be sent.
    virtual bool closed() const = 0;
    // How many frames the writer has taken off the queue so far.
    virtual std::uint64_t taken() const = 0;
    // Blocks until the writer has taken a frame since taken() gave `since`,
    // the queue has closed, or `max` of real time has passed.
    virtual void wait_taken(std::uint64_t since, std::chrono::milliseconds max) const = 0;
};

}  // namespace plenwarth
