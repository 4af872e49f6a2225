/*
 * Keeps the state of a pending update in two slots, a held package and a progress snapshot, each
 * tagged with the attempt that filled it. Snapshot reads and changes try the package first and
 * turn to the progress slot only when no package is held, releasing the first lock before taking
 * the second. Downloaded pieces pass through on_download_progress into that snapshot and out to
 * the window as events. Separately, watch_print_activity records when print jobs complete, and
 * print_busy weighs that time together with the log tail.
 */
#include "updater/service.hpp"

#include <algorithm>

#include "base/notify.hpp"
#include "base/stop_wait.hpp"
#include "logging/logging.hpp"
#include "upgrade/print_activity.hpp"

namespace plenwarth::updater {

nlohmann::ordered_json pending_snapshot_json(const PendingSnapshot& s) {
    nlohmann::ordered_json j;
    j["version"] = s.version;
    j["phase"] = s.phase;
    j["secondsLeft"] = s.seconds_left;
    j["postponesLeft"] = s.postpones_left;
    j["downloadedBytes"] = s.downloaded_bytes;
    j["totalBytes"] = json_access::or_null<nlohmann::ordered_json>(s.total_bytes);
    j["postponeReason"] = json_access::or_null<nlohmann::ordered_json>(s.postpone_reason);
    j["resumeAt"] = json_access::or_null<nlohmann::ordered_json>(s.resume_at);
    return j;
}

// Members are initialised in declaration order, so `clock` is already set when started_at reads
// it; the parameter has been moved from by then. The clock must not be null.
UpdaterService::UpdaterService(std::shared_ptr<UpdaterApp> app_, std::shared_ptr<HubState> hub_,
                               std::shared_ptr<const Clock> clock_,
                               upgrade::UpdateSettings settings_)
    : app(std::move(app_)),
      hub(std::move(hub_)),
      clock(std::move(clock_)),
      started_at(clock->mono()),
      settings(settings_) {}

// With a package held by attempt 5, a snapshot from attempt 4 is dropped, one from 5 replaces the
// package's own, and one from 6 discards the package and goes to the progress slot.
void UpdaterService::set_pending_snapshot(PendingSnapshot snapshot, std::uint64_t generation) {
    {
        std::lock_guard lock(install_mutex_);
        if (pending_install_) {
            // An older attempt's snapshot is stale; a newer attempt's supersedes
            // the held package (its attempt would drop it, and the snapshot with it).
            if (generation < pending_install_->generation) return;
            if (generation == pending_install_->generation) {
                pending_install_->install.snapshot = std::move(snapshot);
                return;
            }
            pending_install_.reset();
        }
    }
    std::lock_guard lock(progress_mutex_);
    progress_snapshot_ = HeldSnapshot{std::move(snapshot), generation};
}

// `change` runs with the slot's lock held, so it must be short and must not call back into the
// pending methods, which would lock the same mutex again.
void UpdaterService::update_pending_snapshot(const std::function<void(PendingSnapshot&)>& change) {
    {
        std::lock_guard lock(install_mutex_);
        if (pending_install_) {
            change(pending_install_->install.snapshot);
            return;
        }
    }
    std::lock_guard lock(progress_mutex_);
    if (progress_snapshot_) change(progress_snapshot_->snapshot);
}

std::optional<PendingSnapshot> UpdaterService::pending_snapshot() const {
    {
        std::lock_guard lock(install_mutex_);
        if (pending_install_) return pending_install_->install.snapshot;
    }
    std::lock_guard lock(progress_mutex_);
    if (progress_snapshot_) return progress_snapshot_->snapshot;
    return std::nullopt;
}

// The progress slot is left as it is. Its snapshot stays hidden while the package is held and
// shows again after take_pending_install, until it is cleared or replaced.
void UpdaterService::store_pending_install(PendingInstall install, std::uint64_t generation) {
    std::lock_guard lock(install_mutex_);
    pending_install_ = HeldInstall{std::move(install), generation};
}

std::optional<PendingInstall> UpdaterService::take_pending_install() {
    std::lock_guard lock(install_mutex_);
    if (!pending_install_) return std::nullopt;
    PendingInstall install = std::move(pending_install_->install);
    // Moving the value out leaves the optional engaged, so without the reset an emptied package
    // would still count as held.
    pending_install_.reset();
    return install;
}

void UpdaterService::clear_pending() {
    {
        std::lock_guard lock(install_mutex_);
        pending_install_.reset();
    }
    std::lock_guard lock(progress_mutex_);
    progress_snapshot_.reset();
}

// The slots are compared one by one: with a package from attempt 6 and a progress snapshot from 5,
// a call with 5 empties only the progress slot.
void UpdaterService::clear_pending_if(std::uint64_t generation) {
    {
        std::lock_guard lock(install_mutex_);
        if (pending_install_ && pending_install_->generation == generation)
            pending_install_.reset();
    }
    std::lock_guard lock(progress_mutex_);
    if (progress_snapshot_ && progress_snapshot_->generation == generation)
        progress_snapshot_.reset();
}

void UpdaterService::on_download_progress(std::string_view version, std::uint64_t chunk,
                                          std::optional<std::uint64_t> content_length) {
    update_pending_snapshot([&](PendingSnapshot& s) {
        s.downloaded_bytes += chunk;
        if (content_length) s.total_bytes = *content_length;
    });
    // Works on a copy, so the event goes out with no lock held. With no snapshot in either slot
    // the count is sent as 0.
    const auto now = pending_snapshot();
    const std::uint64_t downloaded = now ? now->downloaded_bytes : 0;
    nlohmann::ordered_json payload;
    payload["downloadedBytes"] = downloaded;
    // An unknown or zero length gives a null percentage and avoids dividing by zero. 250 of 1000
    // bytes give 25, and 1500 of 1000 are capped at 100.
    if (content_length && *content_length != 0)
        payload["percent"] = std::min(
            100.0, static_cast<double>(downloaded) / static_cast<double>(*content_length) * 100.0);
    else
        payload["percent"] = nullptr;
    payload["totalBytes"] = json_access::or_null<nlohmann::ordered_json>(content_length);
    payload["version"] = version;
    if (app) (void)app->emit("update-progress", payload);
}

bool UpdaterService::print_busy() const {
    const auto last = last_print_activity.get();
    // The event time is measured on the monotonic clock, so setting the wall clock does not shift
    // it. With no event recorded yet this part is false and the log tail decides.
    const bool bus_recent = last && clock->mono() - *last < upgrade::kRecentPrintWindow;
    const auto tail = tail_lines(upgrade::kPrintLogTailLines);
    const auto now = std::chrono::floor<std::chrono::seconds>(clock->now());
    return upgrade::print_busy_decision(bus_recent, tail,
                                        upgrade::local_seconds(now.time_since_epoch().count()));
}

void watch_print_activity(UpdaterService& service, BroadcastReceiver<HubEvent> events,
                          std::stop_token stop) {
    // Shared with the waker, so the Notify outlives this function if a sender still calls the
    // waker afterwards.
    auto wake = std::make_shared<Notify>();
    events.set_waker([wake] { wake->notify(); });
    using Kind = BroadcastRecv<HubEvent>::Kind;
    while (!stop.stop_requested()) {
        auto got = events.try_recv();
        if (got.kind == Kind::Closed) return;
        if (got.kind == Kind::Value) {
            // The time stored is when the event is read here, not a time carried by the event.
            if (std::holds_alternative<HubEvent::PrintJobCompleted>(got.value->body))
                service.last_print_activity.set(service.clock->mono());
            continue;
        }
        // After a lag the loop polls again at once for the events still queued. Only an empty
        // queue sleeps, and the 24-hour timeout merely leads to another poll.
        if (got.kind == Kind::Lagged) continue;
        // Empty: sleep until the next send (or the bus closes, or a stop).
        if (wait_timer_or_wake(*service.clock, std::chrono::hours(24), wake.get(), stop) ==
            WaitEnd::Stopped)
            return;
    }
}

}  // namespace plenwarth::updater
