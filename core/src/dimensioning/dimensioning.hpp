#pragma once
// The dimensioning station's status as the local API and the desktop window
// read it.
//
// This build measures nothing yet, so the snapshot holds what can be told
// from the configuration and the dimensioning files beside config.toml:
//   "device_token_set"          the section's device token is set and not blank
//                               (the token itself is never included);
//   "queued_uploads"            readable entries (JSON objects, one a line) of
//                               "dimensioning-queue.jsonl";
//   "dead_letter_uploads"       lines that are not blank in
//                               "dimensioning-deadletter.jsonl";
//   "evidence_pending_uploads"  readable entries of
//                               "dimensioning-evidence-queue.jsonl".
// A missing or unreadable file counts 0. Keys ascending.
#include <nlohmann/json.hpp>

namespace plenwarth {
struct HubConfig;
}

namespace plenwarth::dimensioning {

// Never fails; reads the files (blocking), locks nothing, changes nothing.
nlohmann::json status_snapshot(const HubConfig& config);

}  // namespace plenwarth::dimensioning
