#pragma once
// The packing-video cloud worker: one `CloudSync` per cloud tick, per
// retrieval tick and per status beacon, built from the cloud section of the
// configuration and dropped when its task ends. Every cloud step of the
// packing-video side is one of its methods:
//   - `tick` and the retrieval tick (packvideo/dezizidado/ticks.hpp) here;
//   - the recorder status row and the camera status rows in
//     packvideo/pv_status_rows.cpp;
//   - the fetch sessions in packvideo/pv_fetch_sessions.cpp;
//   - the event keyframes in packvideo/pv_keyframes.cpp;
//   - the check plans in packvideo/pv_check_plans.cpp;
//   - the remote sessions in packvideo/b3_sessions.cpp.
//
//   - the stub sweep, catalogue, protected lookup, retention and delete
//     reconciliation in packvideo/pv_segment_sync.cpp.
//
// What the tick does: the segment scan, the stub sweep, the disk refresh, the
// catalogue (moving the sync watermark when every batch was accepted), the
// protected lookup and retention, the recorder status row, the camera status
// rows, the fetch sessions, the event keyframes, the check plans, the
// remote-session step, the reconcile flush and the chain line.
//
// A worker is immutable after construction and may be used from any thread.
// No step fails its caller: each one reports its own problems in the log.
// Every request a step sends carries the step's stop token, so a stopped tick
// ends its request in flight (within about a second) and sends no more.
// The current time of every step is the handle's clock's.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/machine_api.hpp"
#include "cloud/pv_client.hpp"
#include "config/cloud_section.hpp"
#include "packvideo/dezizidado/cloud_gate.hpp"

namespace plenwarth {

class DeziZidadoHandle;
struct DeziZidadoSection;
struct ReconcileOutbox;

class CloudSync {
public:
    // The worker for the cloud section `cloud` (the supervisor's copy, with the
    // handle's identity override applied) and the configuration's brand id:
    // the table client of `supabase_url`, `supabase_anon_key` and
    // `organization_id`, the hub row id (empty when absent) and the
    // machine-API client when cloud::MachineApi::from_cloud makes one. Never fails:
    // an incomplete section gives a worker whose requests fail unsent. Every
    // worker made here shares one pool of kept table-service connections.
    static CloudSync create(const CloudSection& cloud, const std::optional<std::string>& brand);

    // The organisation the rows are written for (the table client's).
    const std::string& org_id() const;
    // The station's hub row id (the section's `hub_row_id`; empty when absent).
    const std::string& hub_id() const { return hub_id_; }
    const cloud::PvClient& client() const { return client_; }
    // The machine-API client; absent when the cloud section gives none.
    const std::optional<cloud::MachineApi>& api() const { return api_; }

    // One full cloud tick for `section`, in order: scan the segments root;
    // sweep its stubs; take the live segments and load the reconcile outbox;
    // refresh the recorder status from the handle's own segments folder;
    // catalogue the live segments (the sync watermark set to now when every
    // batch was accepted); look up the protected ones and apply retention
    // (refreshing again after deletions); write the recorder status row (gate from
    // the handle's cloud wish, binding ready; a failure logged as
    // "dezizidado: 录像机状态同步失败（下轮重试）：{error}"); the camera status
    // rows; the fetch sessions; the event keyframes; the check plans; the
    // remote sessions; the reconcile flush; then the chain line
    // "pv-chain step=tick org_id= hub_row_id= registered= pending=
    // status_write= result= reason_code=", written when one of its values
    // changed or 300 s or more have passed since the last one (process-wide).
    // A stop request skips the steps not yet begun.
    void tick(const DeziZidadoSection& section, const std::shared_ptr<DeziZidadoHandle>& handle,
              std::stop_token stop) const;

    // Writes one cloud status row per camera from the handle's camera
    // statuses (packvideo/pv_status_rows.hpp); failures are logged.
    void upsert_camera_statuses(const std::shared_ptr<DeziZidadoHandle>& handle,
                                std::stop_token stop = {}) const;

    // Closes this station's fetch-session rows that nobody serves as failed
    // (packvideo/pv_fetch_sessions.hpp); failures are logged.
    void process_fetch_sessions(const std::shared_ptr<DeziZidadoHandle>& handle,
                                std::stop_token stop = {}) const;

    // The event keyframe step (packvideo/pv_keyframes.hpp): pictures the
    // pending keyframes of this station from the segments under
    // `segments_root` and delivers them through the machine API; failures are
    // logged and counted in the handle's attempt map.
    void process_keyframes(const DeziZidadoSection& section,
                           const std::shared_ptr<DeziZidadoHandle>& handle,
                           const std::filesystem::path& segments_root,
                           std::stop_token stop = {}) const;
    // The pending keyframe rows of this station (every column, else the older
    // column set after a warning), or the second read's error text. An answer
    // that is not an array gives no rows.
    std::expected<std::vector<nlohmann::json>, std::string> poll_keyframes(
        std::stop_token stop = {}) const;
    // Counts one failure of a keyframe: pauses it, or gives it up with its
    // final error (packvideo/pv_keyframes.hpp).
    void kf_note_failure(const std::shared_ptr<DeziZidadoHandle>& handle,
                         const cloud::MachineApi& api, const std::string& keyframe_id,
                         std::string_view reason, std::stop_token stop = {}) const;
    // Sends a keyframe's final error; a failure is logged
    // ("dezizidado: 快照 {} 终态回写失败（下轮重试）：{}").
    void kf_complete_error(const cloud::MachineApi& api, std::string_view keyframe_id,
                           std::string_view text, std::stop_token stop = {}) const;

    // Runs this station's pending check plans: claim, picture, recognition,
    // "ai" event, done or failed (packvideo/pv_check_plans.hpp); failures are
    // logged.
    void process_check_plans(const DeziZidadoSection& section,
                             const std::shared_ptr<DeziZidadoHandle>& handle,
                             const std::filesystem::path& segments_root,
                             std::stop_token stop = {}) const;

    // Claims the remote stream and download sessions of this station and
    // hands them to their tasks (packvideo/dezizidado/b3_claim.hpp); failures
    // are logged; `stop` (the tick's) ends it. Defined in
    // packvideo/b3_sessions.cpp.
    void process_b3_sessions(const DeziZidadoSection& section,
                             const std::shared_ptr<DeziZidadoHandle>& handle,
                             const std::filesystem::path& segments_root,
                             std::stop_token stop = {}) const;

    // Reports the removed names of `outbox` to the machine API, 500 per post,
    // dropping the acknowledged ones, then the whole live list of the
    // segments root when a full list is due (clock.now()); saves the outbox
    // after each change. Does nothing without a machine-API client
    // (packvideo/pv_segment_sync.cpp).
    void flush_reconcile(const DeziZidadoSection& section, ReconcileOutbox& outbox,
                         const Clock& clock, std::stop_token stop = {}) const;

    // Writes the station's recorder status row for `gate`; `binding_ready`
    // says whether the hub's cloud registry row is known
    // (packvideo/pv_status_rows.hpp). Before the write it stores the reported
    // reason code and the pending segment count as the handle's report
    // overlay. Returns the error text of the last write attempt.
    std::expected<void, std::string> write_recorder_status(
        const DeziZidadoSection& section, const std::shared_ptr<DeziZidadoHandle>& handle,
        CloudGate gate, bool binding_ready, std::stop_token stop = {}) const;

private:
    CloudSync(cloud::PvClient client, std::string hub_id, std::optional<cloud::MachineApi> api);
    cloud::PvClient client_;
    std::string hub_id_;
    std::optional<cloud::MachineApi> api_;
};

// The values of the tick's chain line.
struct TickLine {
    std::uint64_t registered = 0;  // catalogue rows accepted in the tick
    std::uint64_t pending = 0;     // live segments after the sync watermark
    bool status_written = false;   // the recorder status row was written
    bool operator==(const TickLine&) const = default;
};
// Whether the tick's chain line with `line` is due at `now_secs` (whole Unix
// seconds): when there was none yet, a value differs from the last due line,
// or 300 s or more have passed since it. A due line is recorded (with the
// time) whether or not it is written; process-wide, under its own lock.
bool tick_line_due(const TickLine& line, std::int64_t now_secs);
// Forgets the last due line. For tests.
void reset_tick_line_for_testing();

// The out-of-turn status beacon: builds a worker from `cloud` and `brand`,
// derives the gate from the handle's `cloud_desired` and writes the recorder
// status row once. A failure is logged at warning level
// ("dezizidado: 状态信标写入失败（下轮重试）：{error}") and otherwise ignored.
// Blocking (up to two requests); the supervisor runs it as a task of its own.
void beacon_status_write(const CloudSection& cloud, const std::optional<std::string>& brand,
                         const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle, bool binding_ready,
                         std::stop_token stop = {});

}  // namespace plenwarth
