#pragma once
// The upload of the detection event outbox: for each waiting entry, oldest
// first, its key frames go to object storage ("vision/{org}/{event}/
// keyframe.jpg", "vision/{org}/{event}/{role}.jpg", "image/jpeg"), then its
// row is upserted into `vision_events` on "organization_id,event_id". Entries
// whose row was written leave the outbox with their frames, 50 at a time
// while the pass runs; the others count a failed attempt and carry
// "delayed": true. Once an entry of an event fails, the later entries of the
// same event wait for the next pass untouched, so one event's rows reach the
// cloud in their order. A failure without an answer from the service ends
// the pass there: the entries after it wait for the next pass untouched. No
// request runs under the outbox's lock.
#include <string>

namespace plenwarth {
class Outbox;
}

namespace plenwarth::cloud {

class SbClient;

// One pass; logs a summary when an entry failed. Blocking.
void flush_vision_event_outbox(Outbox& outbox, const SbClient& client,
                               const std::string& organization_id);

}  // namespace plenwarth::cloud
