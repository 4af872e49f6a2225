#pragma once
// The packing-video cloud worker: one `CloudSync` per cloud tick, per
// retrieval tick and per status beacon, built from the cloud section of the
// configuration and dropped when its task ends. Every cloud step of the
// packing-video side is one of its methods.
//
// What exists so far is the worker's shape: its constructor, the identity it
// writes rows under, and every step the recorder side calls, with its final
// signature. The steps send nothing yet (each says so below): the table
// client, the machine-API client and the rows arrive with the cloud sync
// itself. Callers can already schedule, abort and count them.
//
// A worker is immutable after construction and may be used from any thread.
// No step fails its caller: each one reports its own problems in the log.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "config/cloud_section.hpp"
#include "packvideo/dezizidado/cloud_gate.hpp"

namespace plenwarth {

class DeziZidadoHandle;
struct DeziZidadoSection;

class CloudSync {
public:
    // The worker for the cloud section `cloud` (the supervisor's copy, with the
    // handle's identity override applied) and the configuration's brand id.
    // Never fails: an incomplete section gives a worker whose steps find
    // nothing to do.
    static CloudSync create(const CloudSection& cloud, const std::optional<std::string>& brand);

    // The organisation the rows are written for (the section's
    // `organization_id`).
    const std::string& org_id() const { return org_id_; }
    // The station's hub row id (the section's `hub_row_id`; empty when absent).
    const std::string& hub_id() const { return hub_id_; }

    // One full cloud tick for `section` (status row, catalogue, retention and
    // reconciliation, keyframes, check plans, fetch and remote sessions, camera
    // status rows). Returns early when `stop` is requested.
    // Not built yet: returns at once and sends nothing.
    void tick(const DeziZidadoSection& section, const std::shared_ptr<DeziZidadoHandle>& handle,
              std::stop_token stop) const;

    // Writes one cloud status row per camera from the handle's camera
    // statuses; failures are logged. Not built yet: sends nothing.
    void upsert_camera_statuses(const std::shared_ptr<DeziZidadoHandle>& handle) const;

    // Closes this station's stale fetch-session rows as failed; failures are
    // logged. Not built yet: sends nothing.
    void process_fetch_sessions(const std::shared_ptr<DeziZidadoHandle>& handle) const;

    // Claims the remote stream and download sessions of this station and
    // hands them to their tasks; failures are logged. Defined with the remote
    // viewing sessions (packvideo/b3_sessions.cpp). Not built yet: claims
    // nothing.
    void process_b3_sessions(const DeziZidadoSection& section,
                             const std::shared_ptr<DeziZidadoHandle>& handle,
                             const std::filesystem::path& segments_root) const;

    // Writes the station's recorder status row for `gate`; `binding_ready`
    // says whether the hub's cloud registry row is known. After the write it
    // stores the reported reason code and the pending segment count as the
    // handle's report overlay. Returns the error text of the last write
    // attempt. Not built yet: writes nothing, stores nothing and succeeds.
    std::expected<void, std::string> write_recorder_status(
        const DeziZidadoSection& section, const std::shared_ptr<DeziZidadoHandle>& handle,
        CloudGate gate, bool binding_ready) const;

private:
    CloudSync() = default;
    std::string org_id_;
    std::string hub_id_;
};

// The out-of-turn status beacon: builds a worker from `cloud` and `brand`,
// derives the gate from the handle's `cloud_desired` and writes the recorder
// status row once. A failure is logged at warning level
// ("dezizidado: 状态信标写入失败（下轮重试）：{error}") and otherwise ignored.
void beacon_status_write(const CloudSection& cloud, const std::optional<std::string>& brand,
                         const DeziZidadoSection& section,
                         const std::shared_ptr<DeziZidadoHandle>& handle, bool binding_ready);

}  // namespace plenwarth
