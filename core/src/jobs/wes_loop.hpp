#pragma once
// The warehouse-execution loop of the legacy cloud slot: every 15 s, counted
// from the end of the previous tick, the outbox is delivered and, when the
// claim switch is on, a claim round runs.
//
// The loop has no supervisor, so a tick that throws is logged and the loop
// goes on with the next one. Blocking; it runs on a task thread of its own.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/cloud_cfg.hpp"
#include "cloud/sb_client.hpp"
#include "jobs/wes_flush.hpp"
#include "ledger/device_rows.hpp"

namespace plenwarth::wes {

inline constexpr std::chrono::seconds kWesPeriod{15};

// Set once the claiming-off line has been due (logged or filtered out).
std::atomic<bool>& claim_disabled_logged();

// The ingest target of a snapshot: present exactly when it has an api_base.
std::optional<IngestTarget> ingest_target(const cloud::CloudCfg& snapshot,
                                          std::string_view hub_row_id);

// One tick after both readiness checks passed: hand-backs kept from earlier
// rounds are enqueued again, claims left unsettled (by a lost answer or an
// earlier run of the station) are settled, the outbox is flushed, then the claim round runs
// when the switch is on (else the claiming-off line, once per process).
void wes_tick(const cloud::SbClient& client, const cloud::DeviceMap& mapping,
              std::string_view hub_row_id, const cloud::CloudCfg& snapshot,
              const IngestOptions& opts = {});

// What a tick needs, from the readiness snapshot and the read-only mapping.
struct WesTickInput {
    cloud::SbClient client;
    cloud::DeviceMap mapping;
    std::string hub_row_id;
    cloud::CloudCfg snapshot;
};

struct WesLoopOps {
    // Waits one period; false when the loop is to end (a station never asks).
    std::function<bool()> wait;
    // The snapshot and mapping, or nothing when the slot is not ready.
    std::function<std::optional<WesTickInput>()> prepare;
    // Runs one tick.
    std::function<void(const WesTickInput&)> tick;
};

// The loop: wait, prepare, skip an empty mapping, tick; until `wait` says no.
void run_wes_loop(const WesLoopOps& ops);

}  // namespace plenwarth::wes
