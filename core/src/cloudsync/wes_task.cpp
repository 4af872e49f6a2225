/*
 * Supplies the warehouse-execution loop with its input from the station state. The readiness
 * snapshot leads to a client and device mapping, and these together form the input of one tick.
 * The single tick and the endless loop build that input the same way and both run it through
 * tick_on.
 */
#include "cloudsync/wes_task.hpp"

#include <spdlog/spdlog.h>

#include "cloudsync/cloud_snaps.hpp"
#include "cloudsync/supervised.hpp"
#include "ledger/device_rows.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::cloud {

std::optional<wes::WesTickInput> wes_tick_input(const std::shared_ptr<HubState>& state,
                                                SbClientCache* clients) {
    auto snapshot = cloud_ready(state);
    if (!snapshot) return std::nullopt;
    auto fb = fallback_mapping(*snapshot, clients);
    if (!fb) return std::nullopt;
    // The snapshot is moved only here, after fallback_mapping has read it.
    return wes::WesTickInput{std::move(fb->client), std::move(fb->mapping),
                             std::move(fb->hub_row_id), std::move(*snapshot)};
}

namespace {

void tick_on(const wes::WesTickInput& in, std::stop_token stop) {
    wes::IngestOptions opts;
    opts.stop = std::move(stop);
    wes::wes_tick(in.client, in.mapping, in.hub_row_id, in.snapshot, opts);
}

}  // namespace

void wes_task_tick(const std::shared_ptr<HubState>& state, SbClientCache& clients,
                   std::stop_token stop) {
    auto in = wes_tick_input(state, &clients);
    if (in && !in->mapping.empty()) tick_on(*in, std::move(stop));
}

void run_wes_task(const std::shared_ptr<HubState>& state, std::stop_token stop) {
    // The ticks read the device rows every 15 s; a kept client keeps one
    // connection for them.
    SbClientCache clients;
    // The three steps refer to `clients`, `state` and `stop` by reference, which holds because
    // run_wes_loop runs inside this call.
    wes::WesLoopOps ops;
    ops.wait = [&] { return sleep_for(*state->clock, wes::kWesPeriod, stop); };
    ops.prepare = [&] { return wes_tick_input(state, &clients); };
    ops.tick = [&](const wes::WesTickInput& in) { tick_on(in, stop); };
    wes::run_wes_loop(ops);
}

}  // namespace plenwarth::cloud
