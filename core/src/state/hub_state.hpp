#pragma once
// HubState: the one shared state of the station process.
//
// Built once at start-up (in every mode) and shared as std::shared_ptr by the
// local API server thread, the cloud thread, the post-upgrade thread and the
// desktop shell. Never rebuilt or replaced while the process runs.
//
// Locks: `config` and `bindings` are read-write locks held only for short
// sections, never across a wait, and never both at once. The other records
// sit behind their own mutexes, taken only for one copy or one write. The
// event bus, the notifications and the flag need no lock.
//
// The handles of the subsystems (scale engine, packing video, upgrade, vision,
// detection) and the scale stream slots are only named here: a source that
// uses one includes its own header (devices/scale_engine.hpp,
// packvideo/dezizidado/handle.hpp, upgrade/upgrade_handle.hpp, vision/vision_ingest.hpp,
// vision/vision_detect_runtime.hpp, state/scale_stream_slot.hpp).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/broadcast.hpp"
#include "base/clock.hpp"
#include "base/locked.hpp"
#include "base/notify.hpp"
#include "base/task_group.hpp"
#include "bindings/bindings.hpp"
#include "config/config.hpp"
#include "config/pairing.hpp"
#include "diag/log_pull.hpp"
#include "logging/port_owner.hpp"
#include "state/channel_task.hpp"
#include "state/hub_event.hpp"
#include "state/printer_action_options.hpp"
#include "state/ws_status.hpp"

namespace plenwarth {

class ScaleEngine;
struct ScaleStreamSlot;
class DeziZidadoHandle;
struct UpgradeHandle;
class VisionRuntime;
class DetectRuntime;

inline constexpr std::size_t kEventBusCapacity = 64;

class HubState {
public:
    // State with its files under config_dir().
    static std::shared_ptr<HubState> create(HubConfig config,
                                            std::shared_ptr<Clock> clock = system_clock());
    // State with its files (roster, "vision-detect") under `base_dir`. A
    // given packing-video handle is used in place of a new one (tests give
    // one with their own camera listing).
    static std::shared_ptr<HubState> with_base_dir(
        HubConfig config, const std::filesystem::path& base_dir,
        std::shared_ptr<Clock> clock = system_clock(),
        std::shared_ptr<DeziZidadoHandle> dezizidado = nullptr);

    WsStatus ws_status() const { return ws_status_.get(); }
    void set_ws_status(WsStatus s) { ws_status_.set(s); }
    std::optional<PortOwnerInfo> port_owner() const { return port_owner_.get(); }
    void set_port_owner(std::optional<PortOwnerInfo> o) { port_owner_.set(std::move(o)); }
    std::optional<PortOwnerInfo> port_takeover() const { return port_takeover_.get(); }
    void set_port_takeover(std::optional<PortOwnerInfo> o) { port_takeover_.set(std::move(o)); }

    // Swaps the cloud wake-up channel's health flag; true when it changed.
    bool set_wake_healthy(bool healthy) { return wake_healthy.exchange(healthy) != healthy; }

    // The clock of pairing codes, proofs, locks and roster times.
    const std::shared_ptr<Clock> clock;

    Locked<HubConfig> config;
    // The station event bus; a subscriber sees events sent after it subscribed.
    Broadcast<HubEvent> events = Broadcast<HubEvent>::create(kEventBusCapacity);
    Guarded<std::vector<BundleRequest>> bundle_requests;
    const std::shared_ptr<ScaleEngine> scale_engine;
    Guarded<std::map<std::string, std::shared_ptr<ScaleStreamSlot>>> scale_slots;
    Locked<BindingsStore> bindings;
    Guarded<PresenceProofStore> presence_proofs;
    Guarded<PairAttemptGate> pair_gate;
    Guarded<std::optional<std::int64_t>> pair_pending_ttl_minutes;
    Guarded<std::optional<std::string>> last_pair_org_id;
    const std::shared_ptr<DeziZidadoHandle> dezizidado_handle;
    const std::shared_ptr<UpgradeHandle> upgrade_handle;
    const std::shared_ptr<LogPullHandle> log_pull_handle;
    const std::shared_ptr<VisionRuntime> vision_runtime;
    const std::shared_ptr<DetectRuntime> detect_runtime;
    // Detached work started by requests: print jobs, discovery runs, scale
    // event forwarders. Tests wait on it; nothing else joins these tasks.
    TaskGroup tasks;
    // Limits of the printer actions; set before serving, read-only after.
    PrinterActionOptions printer_actions;
    Notify roster_wake;
    Notify vision_sync_wake;
    Notify live_claim_wake;
    Notify edge_manifest_wake;
    // A binding round changed the signal session's targets: it compares them
    // at once instead of at its next check.
    Notify signal_targets_wake;
    std::atomic<bool> wake_healthy{false};
    // The print channel of each cloud-ready roster binding, by binding key,
    // with the row id it was started for; only the binding round touches it.
    Guarded<std::unordered_map<std::string, std::pair<ChannelTask, std::string>>> binding_channels;
    // The `org_peers` of the last roster answer the reconcile round accepted;
    // null until one was.
    Guarded<std::shared_ptr<const nlohmann::json>> roster_org_peers;

    HubState(HubConfig config, const std::filesystem::path& base_dir, std::shared_ptr<Clock> clock,
             std::shared_ptr<VisionRuntime> vision,
             std::shared_ptr<DeziZidadoHandle> dezizidado = nullptr);

private:
    Guarded<WsStatus> ws_status_{WsStatus::Starting};
    Guarded<std::optional<PortOwnerInfo>> port_owner_;
    Guarded<std::optional<PortOwnerInfo>> port_takeover_;
};

}  // namespace plenwarth
