#pragma once
// Shared packing-video state of the process (the recorder and local playback).
//
// What exists so far: the slot of the one local playback and its
// cancellation, which every local API connection uses when it ends, and the
// cloud's view of this station's packing duty (its recording wish and the
// camera it named), which stays unknown until the cloud rounds fill it. The
// recorder's own state joins this handle when the recorder is built.
// The operations over the packing-video settings are in
// packvideo/dezizidado_section.hpp; the recorder's command lines in
// packvideo/dezizidado/cmdline.hpp.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/notify.hpp"

namespace plenwarth {

// The one running local playback.
struct ActivePlay {
    std::string stream_id;
    std::string session_id;
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
};

// The camera the cloud's camera roster names for this station: its first
// enabled row, else its first row.
struct CloudCameraHint {
    std::string name;                         // the camera's name
    std::optional<std::string> station_name;  // the packing station of that row
    bool operator==(const CloudCameraHint&) const = default;
};

class DeziZidadoHandle {
public:
    static std::shared_ptr<DeziZidadoHandle> create() {
        return std::make_shared<DeziZidadoHandle>();
    }

    // Cancels the local play session with this id if it is still the current
    // one: raises its stop flag and clears the slot. Other sessions are left.
    void play_cancel_session(const std::string& session_id) {
        std::lock_guard lock(play_mutex_);
        if (active_play_ && active_play_->session_id == session_id) {
            active_play_->stop->store(true);
            active_play_.reset();
        }
    }
    void set_active_play(std::optional<ActivePlay> play) {
        std::lock_guard lock(play_mutex_);
        active_play_ = std::move(play);
    }
    std::optional<ActivePlay> active_play() const {
        std::lock_guard lock(play_mutex_);
        return active_play_;
    }

    // Whether the cloud wants this station to record; nothing until the cloud
    // has answered.
    std::optional<bool> cloud_desired() const {
        std::shared_lock lock(cloud_mutex_);
        return cloud_desired_;
    }
    void set_cloud_desired(std::optional<bool> desired) {
        std::unique_lock lock(cloud_mutex_);
        cloud_desired_ = desired;
    }
    // The cloud camera hint; nothing while the cloud roster is unknown or empty.
    std::optional<CloudCameraHint> cloud_camera_hint() const {
        std::shared_lock lock(cloud_mutex_);
        return cloud_camera_hint_;
    }
    void set_cloud_camera_hint(std::optional<CloudCameraHint> hint) {
        std::unique_lock lock(cloud_mutex_);
        cloud_camera_hint_ = std::move(hint);
    }

    // Runs the packing-camera roster and discovery report round at once.
    void request_discovery_refresh() { discovery_refresh.notify(); }
    // Makes the direct-mode live manager claim pending live requests at once.
    void request_live_claim() { live_claim.notify(); }

    // Awaited by the roster round (or 30 s) and by the live manager.
    Notify discovery_refresh;
    Notify live_claim;

private:
    mutable std::mutex play_mutex_;
    std::optional<ActivePlay> active_play_;  // guarded by play_mutex_
    mutable std::shared_mutex cloud_mutex_;
    std::optional<bool> cloud_desired_;                 // guarded by cloud_mutex_
    std::optional<CloudCameraHint> cloud_camera_hint_;  // guarded by cloud_mutex_
};

}  // namespace plenwarth
