#pragma once
// The always-on keeper: once per relay round it writes off drives whose
// session the cloud no longer lists as live, and re-drives each remaining
// drive that lost a piece (the media server, the camera's live request, or
// the session's push or path). A failing re-drive is retried every round and
// reported at most once per session per 30 minutes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "cloudsync/live_relay/live_receipts.hpp"
#include "live/capture_outputs.hpp"

namespace plenwarth::cloud::live_relay {

// What the keeper reaches outside the gateway, so tests can stand in for it.
struct KeeperEnv {
    // The cloud's rows of the given sessions, or an error text.
    std::function<Result<std::vector<nlohmann::json>>(const std::vector<std::string>&)>
        list_sessions;
    // The recorder's request of a camera, and filing one.
    std::function<std::optional<LiveRequest>(const std::string&)> pack_request;
    std::function<void(const std::string&, LiveRequest)> set_pack_request;
    // The vision ingest's request of a camera, and filing one.
    std::function<std::optional<LiveRequest>(const std::string&)> ingest_request;
    std::function<void(const std::string&, LiveRequest)> set_ingest_request;
    DiagRecorder record;
    std::function<MonoTime()> now;
};

// Runs one pass over the drives; nothing without `env.list_sessions`.
void keeper_redrive_drives(const KeeperEnv& env);

}  // namespace plenwarth::cloud::live_relay
