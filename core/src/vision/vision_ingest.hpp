#pragma once
// The network camera ingest runtime, shared by the station state. Built from
// the configuration at start-up; it never fails. Its ingest workers join it
// when the frame pipeline is built.
//
// It keeps the vision camera rows last handed over by set_rows (all of them,
// disabled and refused ones too); readers take a copy. Thread-safe.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plenwarth {

struct HubConfig;

// One registered vision camera as the cloud lists it.
struct VisionCameraRow {
    std::string id;
    std::string source_type = "direct_rtsp";
    std::string adapter_code = "generic_onvif_rtsp";
    std::string status = "registered";
    std::optional<std::string> nvr_host;
    std::optional<std::string> source_ref;
    std::optional<std::string> stream_sub;
    std::optional<std::string> stream_main;
    // Set when the cloud's address carries a login: such a row is never
    // ingested or analysed.
    std::optional<std::string> refusal_note;
    std::optional<std::int32_t> channel_no;
    bool credential_set = false;

    bool operator==(const VisionCameraRow&) const = default;
};

class VisionRuntime {
public:
    static std::shared_ptr<VisionRuntime> from_hub_config(const HubConfig&) {
        return std::make_shared<VisionRuntime>();
    }

    // Keeps a copy of `rows`.
    void set_rows(std::vector<VisionCameraRow> rows);
    // A copy of the rows last set (empty before the first).
    std::vector<VisionCameraRow> rows() const;

private:
    mutable std::mutex mutex_;
    std::vector<VisionCameraRow> rows_;  // guarded by mutex_
};

}  // namespace plenwarth
