/*
 * Runs one turn of the measurement requests: readiness snapshot, mapping over the kept connection,
 * then dim_tick with a callback that measures each request. A turn that ends early leaves the kept
 * write-backs untouched for the next one.
 */
#include "cloudsync/dim_task.hpp"

#include "cloudsync/cloud_snaps.hpp"
#include "jobs/dim_run.hpp"
#include "ledger/device_rows.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

DimTaskState make_dim_task_state() { return {std::make_shared<SbClientCache>(), {}}; }

void dim_task_turn(const std::shared_ptr<HubState>& state, DimTaskState& kept) {
    auto snapshot = cloud_ready(state);
    if (!snapshot) return;
    auto fb = fallback_mapping(*snapshot, kept.clients.get());
    if (!fb || fb->hub_row_id.empty()) return;
    const auto& client = fb->client;
    const auto& hub = fb->hub_row_id;
    // The callback borrows the client, the hub id and the state by reference, so it is valid only
    // during this call.
    dimjobs::dim_tick(
        client, hub, *state->clock, kept.pending, [&](const dimensioning::DimMeasureRequest& req) {
            // A copy: no configuration lock is held across the run's waits.
            dimjobs::DimRunInput in{state->config.snapshot(), *state->scale_engine, client, hub, {},
                                    state->clock.get()};
            return dimjobs::dim_run_measurement(in, req);
        });
}

}  // namespace plenwarth::cloud
