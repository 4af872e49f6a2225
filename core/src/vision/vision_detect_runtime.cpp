/*
 * Keeps one detection worker per camera in step with the latest context and stores the pause keys
 * that outlive a restart. set_context compares the new inputs with the running workers, stops
 * those that no longer fit and starts replacements, each of which runs run_camera with a reference
 * to this runtime. Worker entries, the host factory and the saturation views have a mutex each,
 * and the pause file has one for the process. status_snapshot gathers the outbox count, pause keys
 * and views for reporting.
 */
#include "vision/vision_detect_runtime.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "automation/edge_automation.hpp"
#include "base/atomic_file.hpp"
#include "base/json_io.hpp"
#include "vision/detect/outbox.hpp"
#include "vision/detect/worker.hpp"
#include "vision/vision_ingest.hpp"

namespace plenwarth {

namespace fs = std::filesystem;

namespace {

// Serialises every read-modify-write of a pause file in the process.
std::mutex& pause_file_mutex() {
    // A function-local static is initialised once even under concurrent first calls, and it is
    // shared by all runtimes, including two opened on the same folder.
    static std::mutex m;
    return m;
}

void make_private_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // create_directories reports no error for a folder that already exists, so its mode is set
    // back to 0700 at each start as well.
    if (!ec) ::chmod(dir.c_str(), 0700);
}

// The trailing bar keeps one id from matching a longer one: "cam1|" does not match "cam10|x",
// which plain "cam1" would.
std::string key_prefix(std::string_view camera_id) {
    std::string prefix(camera_id);
    prefix += '|';
    return prefix;
}

std::vector<std::string> read_keys(const fs::path& path) {
    const auto text = read_file(path);
    if (!text) return {};
    const auto j = rec::parse_json_value(*text);
    if (!j || !j->is_array()) return {};
    std::vector<std::string> keys;
    for (const auto& e : *j) {
        // A single element that is not a string voids the whole list, so a damaged file never
        // yields part of its keys.
        if (!e.is_string()) return {};
        keys.push_back(e.get<std::string>());
    }
    return keys;
}

void write_keys(const fs::path& path, const std::vector<std::string>& keys) {
    fs::path tmp = path;
    tmp += ".new";
    (void)write_file_via(path, tmp, nlohmann::json(keys).dump());
}

}  // namespace

DetectRuntime::DetectRuntime(fs::path dir, std::shared_ptr<VisionRuntime> vision)
    : dir_(std::move(dir)), vision_(std::move(vision)) {
    // The folders come first because the outbox and the automation are both given dir_ to work in.
    make_private_dir(dir_);
    make_private_dir(clips_dir());
    // The station clock the workers run on also stamps the outbox entries
    // and paces the automation's cooldowns and relay expiries.
    auto clock = vision_ ? vision_->shared_clock() : system_clock();
    outbox_ = Outbox::open(dir_, clock);
    automation_ = EdgeAutomation::create(dir_, "", clock);
}

namespace {

// "<organization>|<nvr group>", the recorder group's key in the aggregator.
std::optional<std::string> nvr_key_of(const DetectCameraInput& in) {
    if (!in.nvr_group) return std::nullopt;
    return in.organization_id + "|" + *in.nvr_group;
}

}  // namespace

void DetectRuntime::set_context(std::vector<DetectCameraInput> inputs) {
    // Two inputs of organization "o1" in group "nvr:h" give "o1|nvr:h" a size of 2. Cameras
    // without a group are not counted.
    std::map<std::string, std::uint32_t> groups;
    for (const auto& in : inputs)
        if (auto key = nvr_key_of(in)) ++groups[*key];
    nvr_.with([&](NvrAggregator& a) {
        for (const auto& [group, count] : groups) a.set_group_size(group, count);
    });
    // A camera that leaves its recorder group (or the context) is no longer
    // one of the group's offline members.
    const auto leave_group = [&](const std::string& camera, const std::optional<std::string>& key) {
        if (!key) return;
        const UtcTime now = vision_ ? vision_->clock().now() : system_clock()->now();
        nvr_.with([&](NvrAggregator& a) { a.set_member_offline(*key, camera, false, now); });
    };

    // Held to the end, so two contexts never interleave. The aggregator's lock and the pause file
    // mutex are both taken inside this one, so code holding either of them must not call
    // set_context.
    std::lock_guard lock(workers_mutex_);
    std::set<std::string, std::less<>> wanted;
    for (const auto& in : inputs) wanted.insert(in.camera_id);
    for (auto it = workers_.begin(); it != workers_.end();) {
        if (wanted.contains(it->first)) {
            ++it;
            continue;
        }
        it->second.task.request_stop();
        // The group comes from the worker's stored key, since a camera that left the context has
        // no input to derive it from.
        leave_group(it->first, it->second.nvr_key);
        it = workers_.erase(it);
    }
    for (auto& in : inputs) {
        auto it = workers_.find(in.camera_id);
        if (it != workers_.end() && it->second.fingerprint == in.fingerprint &&
            !it->second.task.panicked())
            continue;
        if (it != workers_.end()) {
            // A new configuration starts the camera's detectors afresh; a
            // worker that ended on a fault comes back with its pauses.
            const bool reconfigured = it->second.fingerprint != in.fingerprint;
            // Raised before the stop, so a worker that notices the stop can already tell a
            // takeover from a removal. The flag is shared, so it stays valid for the old worker
            // after its map entry is erased.
            it->second.replaced->store(true);
            it->second.task.request_stop();
            if (it->second.nvr_key != nvr_key_of(in)) leave_group(in.camera_id, it->second.nvr_key);
            workers_.erase(it);
            // Cleared before the new worker is started, so that it cannot pick up pauses that
            // belonged to the old configuration.
            if (reconfigured) clear_paused_for(in.camera_id);
        }
        // The id, fingerprint and group key are copied out first, because `in` is moved into the
        // worker's function below.
        const std::string id = in.camera_id;
        CameraWorker worker{in.fingerprint, nvr_key_of(in)};
        // The function holds a strong reference to the runtime, so the services it uses stay alive
        // while it runs.
        worker.task = StoppableTask([input = std::move(in), self = shared_from_this(),
                                     replaced = worker.replaced](std::stop_token stop) {
            run_camera(input, self, stop, replaced);
        });
        workers_.insert_or_assign(id, std::move(worker));
    }
}

// A worker that has ended stays listed until a later set_context removes or replaces it.
std::map<std::string, bool> DetectRuntime::worker_states() const {
    std::lock_guard lock(workers_mutex_);
    std::map<std::string, bool> out;
    for (const auto& [id, w] : workers_) out[id] = w.task.finished();
    return out;
}

void DetectRuntime::set_host_factory(HostFactory factory) {
    std::lock_guard lock(factory_mutex_);
    host_factory_ = std::move(factory);
}

// Returns a copy, so the caller can run the factory without holding the lock.
DetectRuntime::HostFactory DetectRuntime::host_factory() const {
    std::lock_guard lock(factory_mutex_);
    return host_factory_;
}

std::vector<std::string> DetectRuntime::load_paused() const {
    std::lock_guard lock(pause_file_mutex());
    return read_keys(paused_path());
}

void DetectRuntime::save_paused(const std::vector<std::string>& keys) const {
    std::lock_guard lock(pause_file_mutex());
    write_keys(paused_path(), keys);
}

void DetectRuntime::record_pause(std::string_view key) const {
    std::lock_guard lock(pause_file_mutex());
    auto keys = read_keys(paused_path());
    // A key that is already stored returns before the write, so repeated pauses neither grow nor
    // rewrite the file.
    if (std::ranges::find(keys, key) != keys.end()) return;
    keys.emplace_back(key);
    write_keys(paused_path(), keys);
}

std::vector<std::string> DetectRuntime::paused_for(std::string_view camera_id) const {
    const auto prefix = key_prefix(camera_id);
    auto keys = load_paused();
    std::erase_if(keys, [&](const std::string& k) { return !k.starts_with(prefix); });
    return keys;
}

void DetectRuntime::clear_paused_for(std::string_view camera_id) const {
    const auto prefix = key_prefix(camera_id);
    // Read and write share one lock. load_paused and save_paused cannot be used here: each locks
    // this same non-recursive mutex, and a pause recorded between the two calls would be lost.
    std::lock_guard lock(pause_file_mutex());
    auto keys = read_keys(paused_path());
    std::erase_if(keys, [&](const std::string& k) { return k.starts_with(prefix); });
    write_keys(paused_path(), keys);
}

void DetectRuntime::publish_saturation(std::string_view camera_id, const SaturationView& view) {
    std::lock_guard lock(saturation_mutex_);
    saturation_.insert_or_assign(std::string(camera_id), view);
}

std::map<std::string, SaturationView, std::less<>> DetectRuntime::saturation() const {
    std::lock_guard lock(saturation_mutex_);
    return saturation_;
}

// Each part is read under its own lock, one after another, so the three values need not belong to
// the same instant.
nlohmann::json DetectRuntime::status_snapshot() const {
    nlohmann::json sat = nlohmann::json::object();
    for (const auto& [id, view] : saturation()) sat[id] = to_json(view);
    nlohmann::json j = nlohmann::json::object();
    j["outbox_pending"] = outbox_->pending_count();
    j["paused"] = load_paused();
    j["saturation"] = std::move(sat);
    return j;
}

}  // namespace plenwarth
