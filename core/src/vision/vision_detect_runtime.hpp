#pragma once
// The detection runtime, shared by the station state: its folder
// "vision-detect" (the clips folder and the pause keys inside it), the
// ingest runtime it reads from, and the cameras' published saturation views.
//
// Pause keys ("<camera id>|<detector code>", detectors the event engine
// paused by itself) survive restarts in "detect-paused.json", one compact
// JSON array of strings in insertion order, rewritten whole through
// "detect-paused.json.new". Every read-modify-write of that file in the
// process takes one process-wide mutex, so two updates never interleave.
// Reads of a missing or malformed file give no keys; failed writes leave the
// previous file.
//
// Never fails to build; thread-safe.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "vision/detect/saturation.hpp"

namespace plenwarth {

class VisionRuntime;

class DetectRuntime {
public:
    // Creates `dir` and its "clips" folder (mode 0700; errors ignored).
    DetectRuntime(std::filesystem::path dir, std::shared_ptr<VisionRuntime> vision);
    static std::shared_ptr<DetectRuntime> create(std::filesystem::path dir,
                                                 std::shared_ptr<VisionRuntime> vision) {
        return std::make_shared<DetectRuntime>(std::move(dir), std::move(vision));
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path clips_dir() const { return dir_ / "clips"; }
    std::filesystem::path paused_path() const { return dir_ / "detect-paused.json"; }
    const std::shared_ptr<VisionRuntime>& vision() const { return vision_; }

    // ---- pause keys ----
    // Every stored key, in file order.
    std::vector<std::string> load_paused() const;
    // Replaces the stored keys.
    void save_paused(const std::vector<std::string>& keys) const;
    // Adds the key unless it is stored already.
    void record_pause(std::string_view key) const;
    // The stored keys of the camera (those beginning "<camera id>|").
    std::vector<std::string> paused_for(std::string_view camera_id) const;
    // Drops the camera's stored keys, the others kept in their order.
    void clear_paused_for(std::string_view camera_id) const;

    // ---- saturation views ----
    // Inserts or replaces the camera's view; views are never removed.
    void publish_saturation(std::string_view camera_id, const SaturationView& view);
    std::map<std::string, SaturationView, std::less<>> saturation() const;

    // The "vision_detect.status" object: "saturation" (camera id -> its
    // saturation view), "paused" (every stored pause key) and
    // "outbox_pending" (detection events waiting in the outbox). Never fails.
    nlohmann::json status_snapshot() const;

private:
    std::filesystem::path dir_;
    std::shared_ptr<VisionRuntime> vision_;

    mutable std::mutex saturation_mutex_;
    std::map<std::string, SaturationView, std::less<>> saturation_;  // guarded by saturation_mutex_
};

}  // namespace plenwarth
