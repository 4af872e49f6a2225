#pragma once
// The offline flush pass: the measurement records waiting in the offline
// queue (each sent once with `delayed` true), then the evidence pictures
// waiting in the evidence queue, then the calibration facts the cloud has
// not acknowledged. A pass never fails: failures are counted, logged or
// left for the next pass; the first retryable upload failure ends the
// measurement part.
//
// One gate serialises the passes of the process: the local API action and
// the desktop command wait for a running pass to end, while the background
// pass before a live measurement skips when one runs. So no record is sent
// twice by overlapping passes, and a pass never revives evidence another
// pass settled.
//
// Blocking (network calls with the upload client's 30 s limit, one at a
// time): run from a worker thread, on a copy of the configuration taken with
// config.snapshot(); no configuration lock is held across the pass.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "dimensioning/upload_client.hpp"

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {
class EvidencePass;
}

namespace plenwarth::dim_commands {

struct FlushOutcome {
    std::uint64_t sent = 0;                  // accepted by the cloud in this pass
    std::uint64_t dead_letter = 0;           // refused for good, moved to the dead letters
    std::uint64_t remaining = 0;             // entries in the queue file when the pass ended
    std::optional<std::string> first_error;  // the retryable failure that stopped it

    bool operator==(const FlushOutcome&) const = default;
    // {"dead_letter", "first_error" (text or null), "remaining", "sent"}.
    nlohmann::json to_json() const;
};

struct EvidenceFlushOutcome {
    std::uint64_t settled = 0;
    std::uint64_t expired = 0;
    std::uint64_t remaining = 0;
    std::uint64_t unaddressed =
        0;  // entries whose pictures without a slot went to the dead letters

    bool operator==(const EvidenceFlushOutcome&) const = default;
};

struct FlushOptions {
    dimensioning::UploadOptions upload;
    std::shared_ptr<Clock> clock = system_clock();
};

// The evidence part on the evidence queue at `evidence_queue`: entries whose
// `expires_at_unix` (> 0) is at or before now go to the evidence dead letters
// ("evidence_upload_url_expired"); items without an upload URL go to them
// too ("evidence_no_upload_slot"), as nothing could ever send them; the rest
// upload their items and settle once every item is up and confirmed. The
// queue is streamed one entry at a time (evidence_queue_stream); the line of
// an entry that leaves is blanked, an entry that changed is appended anew
// and its old line blanked, and the file is compacted once blank lines make
// up half of it, so entries appended while the pass uploads stay as they
// are and a pass that delivers nothing writes nothing. A storage outage is
// told once (evidence_put_failure_news), not per picture, and a storage that
// timed out or could not be reached gets no other try in the pass (its
// pictures wait for the next one). The puts belong to `pass` (null: one of
// this call's own). `remaining` is the evidence count when the pass ends.
EvidenceFlushOutcome flush_evidence_queue(const HubConfig& config,
                                          const std::filesystem::path& evidence_queue,
                                          const FlushOptions& options = {},
                                          dimensioning::EvidencePass* pass = nullptr);

// The measurement part, the evidence part, the sync-state mark of the last
// acceptance (both `last_upload_success_at` and `last_flush_at`), then the
// count. The evidence queue and the sync state are the queue's siblings.
FlushOutcome flush_queue(const HubConfig& config, const std::filesystem::path& queue,
                         const FlushOptions& options = {});

// A whole pass under the gate, waiting for a running one: flush_queue, then
// the calibration write-back (its failure logged "标定事实回存失败（将下轮重试）：{}").
FlushOutcome flush_pass(const HubConfig& config, const std::filesystem::path& queue,
                        const FlushOptions& options = {});

// The same, but nothing when another pass is running (the background pass).
std::optional<FlushOutcome> flush_pass_unless_running(const HubConfig& config,
                                                      const std::filesystem::path& queue,
                                                      const FlushOptions& options = {});

// hold_flush_gate (the gate held from outside a pass): desk_commands.hpp.

}  // namespace plenwarth::dim_commands
