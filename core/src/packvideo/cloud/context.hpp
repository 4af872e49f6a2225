#pragma once
// What every cloud step of the packing-video side shares: the table client
// (and with it the organisation the rows are written for), the station's hub
// row id and the machine-API client. One context is built per cloud tick,
// per retrieval tick and per status beacon, from the cloud section of the
// configuration, and dropped when its task ends.
//
// The steps are free functions taking the context, each in its module of
// packvideo/cloud/: the tick and the retrieval tick (tick.hpp), the recorder
// and camera status rows (status_rows.hpp), the fetch sessions
// (fetch_sessions.hpp), the event keyframes (keyframes.hpp), the check plans
// (check_plans.hpp), the remote sessions (b3_sessions.hpp), and the stub
// sweep, catalogue, protected lookup, retention and delete reconciliation
// (segment_sync.hpp).
//
// A context is not changed after it is made and may be used from any thread.
#include <optional>
#include <string>

#include "cloud/machine_api.hpp"
#include "cloud/pv_client.hpp"
#include "config/cloud_section.hpp"

namespace plenwarth {

struct PvCloudContext {
    // The context for the cloud section `cloud` (the supervisor's copy, with
    // the handle's identity override applied) and the configuration's brand
    // id: the table client of `supabase_url`, `supabase_anon_key` and
    // `organization_id`, the hub row id (empty when absent) and the
    // machine-API client when cloud::MachineApi::from_cloud makes one. Never
    // fails: an incomplete section gives a context whose requests fail
    // unsent. Every context made here shares one pool of kept table-service
    // connections.
    static PvCloudContext create(const CloudSection& cloud,
                                 const std::optional<std::string>& brand);

    // The organisation the rows are written for (the table client's).
    const std::string& org_id() const { return client.org_id(); }

    cloud::PvClient client;
    // The station's hub row id (the section's `hub_row_id`; empty when absent).
    std::string hub_id;
    // The machine-API client; absent when the cloud section gives none.
    std::optional<cloud::MachineApi> api;
};

}  // namespace plenwarth
