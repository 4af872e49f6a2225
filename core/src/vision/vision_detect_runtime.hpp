#pragma once
// The detection runtime, shared by the station state: its folder
// "vision-detect" (the clips folder, the pause keys and the outbox inside
// it), the ingest runtime it reads from, and the services every camera
// worker shares: the detection event outbox, the edge automation engine, the
// recorder-offline aggregator, the recorder-level event engine and the
// cameras' published saturation views. Each shared service has its own lock,
// never held while another is taken.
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
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"
#include "base/stoppable_task.hpp"
#include "vision/detect/hosts.hpp"
#include "vision/detect/saturation.hpp"
#include "vision/vision_event.hpp"
#include "vision/vision_rules.hpp"

namespace plenwarth {

class VisionRuntime;
class Outbox;
class EdgeAutomation;

// One camera's entry of a detection context.
struct DetectCameraInput {
    std::string camera_id;
    std::string organization_id;
    std::string name;
    Schedule schedule;
    std::string fingerprint;  // compared for equality only
    std::optional<std::string> hub_id;
    std::optional<std::string> warehouse_id;
    std::optional<std::string> label;
    std::optional<std::string> target_kind;
    std::optional<std::string> target_ref;
    // Present while applied activations are in force: then it alone decides
    // the camera's detectors.
    std::optional<std::vector<DetectorActivation>> activations;
    std::optional<std::string> nvr_group;  // "nvr:<recorder host>"
    nlohmann::json detect_config = nlohmann::json::object();
};

class DetectRuntime : public std::enable_shared_from_this<DetectRuntime> {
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
    const std::shared_ptr<Outbox>& outbox() const { return outbox_; }
    const std::shared_ptr<EdgeAutomation>& automation() const { return automation_; }
    // The recorder-offline aggregator and the recorder-level event engine
    // (limits 12 and 30), each behind its own lock.
    Guarded<NvrAggregator>& nvr() { return nvr_; }
    Guarded<EventEngine>& nvr_engine() { return nvr_engine_; }

    // ---- workers ----
    // Installs a detection context: recorder group sizes are counted per
    // "<organization>|<nvr group>"; workers of cameras not in the list stop
    // (their pause keys stay) and the cameras leave their recorder group's
    // offline members (as does a camera whose group changes); a camera whose worker runs with the
    // same fingerprint keeps it, unless that worker ended on a fault; any other camera gets a new
    // worker. A worker replaced for a new fingerprint has its camera's pause keys cleared; one
    // restarted after a fault keeps them. The later of two inputs of one camera decides. An empty
    // list stops every worker. Needs the runtime to be held by a shared_ptr.
    void set_context(std::vector<DetectCameraInput> inputs);
    // The cameras with a worker, sorted, and whether each has ended.
    std::map<std::string, bool> worker_states() const;

    // Builds a camera's detector hosts, in place of the detectors its input
    // configures; called on the worker's own thread as it starts, so a throw
    // ends that worker on a fault. For scripted detectors in tests and
    // benchmarks; workers started before the call keep their hosts.
    using HostFactory = std::function<std::vector<DetectorHost>(const DetectCameraInput&)>;
    void set_host_factory(HostFactory factory);
    HostFactory host_factory() const;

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
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<EdgeAutomation> automation_;
    Guarded<NvrAggregator> nvr_;
    Guarded<EventEngine> nvr_engine_{EventEngine(12, 30)};

    struct CameraWorker {
        std::string fingerprint;
        std::optional<std::string> nvr_key;  // its recorder group's aggregator key
        // Raised before its stop when a new worker takes the camera over.
        std::shared_ptr<std::atomic<bool>> replaced = std::make_shared<std::atomic<bool>>(false);
        StoppableTask task;
    };
    mutable std::mutex workers_mutex_;
    std::map<std::string, CameraWorker, std::less<>> workers_;  // guarded by workers_mutex_

    mutable std::mutex factory_mutex_;
    HostFactory host_factory_;  // guarded by factory_mutex_

    mutable std::mutex saturation_mutex_;
    std::map<std::string, SaturationView, std::less<>> saturation_;  // guarded by saturation_mutex_
};

}  // namespace plenwarth
