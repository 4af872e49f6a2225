/*
 * Keeps a recorder task running for each camera whose gate is open, by comparing wish and reality
 * in repeated rounds. run() calls start_up() once and then round() with a pause in between. A
 * round gathers configuration, roster and readiness into a RoundCtx; with the cloud gate closed it
 * stops every recorder, otherwise it handles the first camera as the primary and then the extra
 * ones. A fingerprint kept with each task shows when a restart is due. The supervisor's own
 * members are used without a lock, so rounds must follow one another and not overlap.
 */
#include "packvideo/dezizidado/supervisor.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <set>
#include <system_error>

#include "base/debug_quote.hpp"
#include "base/path_text.hpp"
#include "base/stop_wait.hpp"
#include "base/utf8.hpp"
#include "packvideo/dezizidado/capture_records.hpp"
#include "packvideo/dezizidado/cmdline.hpp"
#include "packvideo/dezizidado/recorder_stop.hpp"
#include "packvideo/dezizidado/ticks.hpp"
#include "packvideo/dezizidado_settings.hpp"

namespace plenwarth {

using namespace std::chrono_literals;

namespace {

bool non_empty(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

std::optional<CloudCameraRow> row_for(const std::vector<CloudCameraRow>& rows,
                                      const std::optional<std::string>& camera_id) {
    if (!camera_id) return std::nullopt;
    for (const auto& r : rows)
        if (r.id == *camera_id) return r;
    return std::nullopt;
}

// The folder of a camera under the segments root, as text.
std::string camera_folder(const std::filesystem::path& root, const LocalCameraEntry& entry) {
    return path_text(root / segment_subdir(entry));
}

}  // namespace

// An open cloud gate reaches this only through a closed primary camera, and then `primary_gate`
// chooses the text. For the other gate values `primary_gate` is not looked at.
std::string_view gate_off_text(CloudGate gate, std::uint8_t primary_gate) {
    if (gate == CloudGate::CloudOff) return kCloudOffText;
    if (gate == CloudGate::Unknown) return kCloudUnknownText;
    return primary_gate == 1 ? kStationNotBoundText : kCloudOffText;
}

// The reason names the first thing missing, in a fixed order. With URL and key but no organization
// it is "coords_missing_org" and both flags are false; with all four coordinates but no known hub
// it is "binding_not_ready", where `addressable` is true and `ready` is false.
Readiness readiness_of(const CloudSection& cloud,
                       const std::optional<std::string>& handle_hub_row_id,
                       const std::optional<std::string>& token_hash) {
    const bool url = !cloud.supabase_url.empty();
    const bool key = !cloud.supabase_anon_key.empty();
    const bool org = !cloud.organization_id.empty();
    const bool row = non_empty(cloud.hub_row_id);
    // Either the roster has named the hub's row, or the cloud is enabled and a token hash is
    // stored.
    const bool hub_known =
        non_empty(handle_hub_row_id) || (cloud.enabled && token_hash.has_value());
    Readiness r;
    r.addressable = url && key && org && row;
    r.ready = r.addressable && hub_known;
    r.reason_code = !url         ? "coords_missing_url"
                    : !key       ? "coords_missing_anon_key"
                    : !org       ? "coords_missing_org"
                    : !row       ? "registry_row_absent"
                    : !hub_known ? "binding_not_ready"
                                 : "ready";
    return r;
}

std::string gate_word(const LocalCameraEntry& camera, std::uint8_t gate) {
    // Without a camera id there is no row to judge by, so the gate value is not used.
    if (!camera.camera_id) return "not_bound";
    return std::string(camera_gate_reason(gate));
}

// The recorder's settings and its credentials in one text. primary_open_path() asks for a recorder
// block by this text alone, without the live generation.
std::string secret_qualified_fingerprint(const DeziZidadoSection& section,
                                         const std::optional<RtspCredentials>& credentials) {
    return recorder_fingerprint(section) + "|secret:" + rtsp_secret_fingerprint(credentials);
}

// Adds the live generation, so that a change from "|live:3" to "|live:4" restarts a recorder whose
// settings and credentials are the same.
std::string supervisor_fingerprint(std::string_view secret_qualified,
                                   std::uint64_t live_generation) {
    return std::string(secret_qualified) + "|live:" + std::to_string(live_generation);
}

std::optional<RtspCredentials> camera_credentials(const HubConfig& config,
                                                  const std::optional<std::string>& camera_id) {
    if (!camera_id) return std::nullopt;
    const auto* entry = config.rtsp_secret(*camera_id);
    if (!entry) return std::nullopt;
    return RtspCredentials{entry->username, entry->password};
}

std::optional<std::filesystem::path> archive_legacy_snapshot(const std::filesystem::path& root,
                                                             UtcTime now) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const auto source = root / "snapshot.jpg";
    (void)fs::symlink_status(source, ec);
    // A missing picture ends here without a log line. The look does not follow links, so a link
    // whose target is gone is still moved aside.
    if (ec) return std::nullopt;
    const auto secs = std::chrono::floor<std::chrono::seconds>(now);
    const std::time_t t = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::time_point{secs.time_since_epoch()});
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    const std::string base = std::string("snapshot.jpg.legacy-") + stamp;
    auto target = root / base;
    // Takes the first free name: the plain one, then "-2", "-3" and so on. A rename onto a taken
    // name would replace the picture archived there earlier.
    for (unsigned n = 2; fs::exists(fs::symlink_status(target, ec)); ++n)
        target = root / (base + "-" + std::to_string(n));
    fs::rename(source, target, ec);
    if (ec) {
        spdlog::warn("dezizidado: 基目录残留预览图留档失败（不影响录像与子目录新图读取）：{}",
                     ec.message());
        return std::nullopt;
    }
    spdlog::info("dezizidado: 基目录单相机时代残留预览图已改名留档（多相机模式不再读它）");
    return target;
}

std::atomic<bool>& live_manager_started() {
    // A single flag for the whole process, shared by all supervisors in it.
    static std::atomic<bool> flag{false};
    return flag;
}

// What one round computed before its paths.
struct RecordingSupervisor::RoundCtx {
    HubConfig config;
    DeziZidadoSection section;
    std::vector<LocalCameraEntry> cameras;
    // The section lists cameras itself, so each records into its own folder under the root. When
    // false, the primary camera keeps the section's own folder.
    bool multi = false;
    std::filesystem::path root;
    std::vector<CloudCameraRow> rows;
    DeziZidadoSection primary_section;
    std::filesystem::path primary_folder;
    // Empty when there is no camera at all; round() then takes the open path for the primary.
    std::optional<std::uint8_t> primary_gate;
    CloudSection cloud;
    Readiness readiness;
    CloudGate gate = CloudGate::Unknown;
    std::optional<bool> desired;
    bool org_from_roster = false;

    CloudRoundInput cloud_input(const std::shared_ptr<DeziZidadoHandle>& h) const {
        return CloudRoundInput{readiness.ready, cloud, config.hub.brand, section, h};
    }
};

RecordingSupervisor::RecordingSupervisor(std::shared_ptr<DeziZidadoHandle> primary,
                                         SupervisorDeps deps)
    : primary_handle_(std::move(primary)), deps_(std::move(deps)) {}

RecordingSupervisor::~RecordingSupervisor() {
    // The stop requests go out to all recorders first, so none has to wait for another to end
    // before it is asked.
    if (primary_) primary_->task.request_stop();
    for (auto& [key, rt] : extra_) rt.task.request_stop();
    // A beacon still writing is asked to stop (its request in flight ends at
    // once) and waited for, up to a few seconds of real time: its write
    // callback belongs to the owner of this supervisor and must not run after
    // the supervisor is gone.
    if (beacon_task_.valid()) {
        beacon_task_.request_stop();
        (void)beacon_task_.wait_finished(*system_clock(), kBeaconStopWait);
    }
}

bool RecordingSupervisor::beacon_running() const {
    return beacon_task_.valid() && !beacon_task_.finished();
}

std::optional<std::string> RecordingSupervisor::primary_fingerprint() const {
    if (!primary_) return std::nullopt;
    return primary_->fingerprint;
}

std::vector<std::string> RecordingSupervisor::extra_keys() const {
    std::vector<std::string> keys;
    for (const auto& [k, rt] : extra_) keys.push_back(k);
    return keys;
}

std::shared_ptr<DeziZidadoHandle> RecordingSupervisor::child_handle(
    const std::string& local_key) const {
    auto it = children_.find(local_key);
    return it == children_.end() ? nullptr : it->second;
}

void RecordingSupervisor::start_up(std::stop_token stop) {
    // exchange() reads and sets the flag in one step, so two supervisors starting at once cannot
    // both start the live manager.
    if (!live_manager_started().exchange(true) && deps_.start_live_manager)
        deps_.start_live_manager(stop);
    if (auto t = load_recorder_baseline(recorder_baseline_path())) {
        (void)primary_handle_->advance_segment_baseline(*t);
        // The stored time only fills an empty field; a segment time already reported stays.
        primary_handle_->update_status([&](RecorderStatus& s) {
            if (!s.last_segment_at) s.last_segment_at = *t;
        });
    }
}

void RecordingSupervisor::run(std::stop_token stop) {
    start_up(stop);
    while (!stop.stop_requested()) {
        round();
        if (!sleep_for(*deps_.clock, kRoundPause, stop)) break;
    }
}

void RecordingSupervisor::round() {
    RoundCtx r;
    auto& h = *primary_handle_;
    // 1-3: copies of the configuration, the roster and the camera access.
    r.config = deps_.read_config();
    // A standalone station's recorder reports through this same handle: while
    // standalone mode owns the station, this supervisor leaves the handle
    // alone, once any recorder of its own is stopped (through the closed gate
    // below, in that one round).
    const bool standalone_owns = r.config.standalone.enabled && !r.config.dezizidado.enabled;
    if (standalone_owns && !primary_ && extra_.empty()) return;
    r.section = r.config.dezizidado;
    r.cameras = effective_cameras(r.section);
    r.multi = !r.section.cameras.empty();
    r.root = r.section.resolved_segments_dir();
    r.rows = h.cloud_rows();
    const auto access = deps_.camera_access();
    if (h.camera_access() != access) h.set_camera_access(access);

    // 4: the single-camera preview in the root is moved aside once.
    if (r.multi && !legacy_archived_) {
        // Set before the attempt, so a failed rename is not repeated and logged every round.
        legacy_archived_ = true;
        archive_legacy_snapshot(r.root, deps_.clock->now());
    }

    // 5: the primary camera.
    if (r.cameras.empty()) {
        r.primary_section = r.section;
    } else {
        // The first camera's own values are laid over the section. With a camera list its folder
        // is replaced too, so `primary_folder` below is that camera's folder and not the root.
        r.primary_section = overlaid_section(r.cameras.front(), r.section);
        if (r.multi) r.primary_section.segments_dir = camera_folder(r.root, r.cameras.front());
        r.primary_gate = camera_gate(row_for(r.rows, r.cameras.front().camera_id));
    }
    r.primary_folder = r.primary_section.resolved_segments_dir();

    // 6-8.
    log_gate_words(r.cameras, r.rows);
    h.set_segments_dir(r.primary_folder);
    h.set_segments_root(r.root);
    const auto cap = retention_cap_bytes(r.section.disk_cap_gb);
    h.update_status([&](RecorderStatus& s) { s.disk_cap_bytes = cap; });
    // The root's disk use, for the recorder's watch: the cloud tick's own scan
    // stores it every tick; without ticks, one scan here per tick period.
    const auto usage = h.root_usage();
    if (!usage || deps_.clock->mono() - usage->at >= TickScheduler::kPeriod)
        store_root_usage(h, scan_segments(r.root), deps_.clock->now(), r.section.segment_seconds);

    // 9-11: readiness over the slot with the roster's identity.
    r.cloud = r.config.cloud;
    const auto roster_hub = h.cloud_hub_row_id();
    const auto roster_org = h.cloud_org_id();
    // The roster's identity replaces the configured one only when it is not empty. This changes
    // the round's copy, not the configuration, and has to come before readiness_of(), which judges
    // the copy.
    if (non_empty(roster_hub)) r.cloud.hub_row_id = roster_hub;
    r.org_from_roster = non_empty(roster_org);
    if (r.org_from_roster) r.cloud.organization_id = *roster_org;
    r.readiness = readiness_of(r.cloud, roster_hub, r.config.hub.token_hash);
    r.desired = h.cloud_desired();
    // Standalone mode closes the gate whatever the roster wishes; this is what stops the recorders
    // still running.
    r.gate = standalone_owns ? CloudGate::CloudOff : cloud_gate_from(r.desired);
    log_readiness(r);

    // 12-13.
    if (!orphan_sweep_done_) {
        // This comes before any start in the round, so the first sweep cannot meet a recorder that
        // this supervisor started.
        orphan_sweep_done_ = true;
        orphan_sweep(r);
    }
    // Debts are retried ahead of the gate decision, so a closed gate does not hold them up.
    retry_debts(r);

    // 14-19.
    if (r.gate != CloudGate::Open) {
        gate_off_path(r);
        return;
    }
    if (r.primary_gate && *r.primary_gate != 0)
        primary_gate_off_path(r);
    else
        primary_open_path(r);
    extra_cameras(r);
    if (deps_.publish_camera_statuses)
        deps_.publish_camera_statuses(r.section, primary_handle_, children_, r.rows);
    if (deps_.full_tick_step) deps_.full_tick_step(r.cloud_input(primary_handle_));

    // Read after the paths and the tick step, so the logged and reported word reflects what this
    // round did.
    const auto status = h.status();
    const bool blocked = h.blocked_flag();
    const bool stalled = h.is_stalled();
    const auto honesty = h.honesty();
    const std::string reason =
        deps_.module_reason_code
            ? deps_.module_reason_code(r.gate, status.state, status.detail, blocked, stalled,
                                       r.readiness.ready, honesty)
            : std::string{};
    const std::string word(recorder_state_word(status.state));
    recorder_state_line(word, reason, "录像器状态迁移（开闸面）：状态/就绪判定结论变化", r);
    // The key joins word and reason, so a change in either makes a beacon due without waiting for
    // the period.
    status_beacon(r, word + "|" + reason);
}

void RecordingSupervisor::log_gate_words(const std::vector<LocalCameraEntry>& cameras,
                                         const std::vector<CloudCameraRow>& rows) {
    std::set<std::string> seen;
    for (const auto& cam : cameras) {
        seen.insert(cam.local_key);
        const auto word = gate_word(cam, camera_gate(row_for(rows, cam.camera_id)));
        auto it = gate_words_.find(cam.local_key);
        // One line per change: a camera whose word is the same as last round is skipped.
        if (it != gate_words_.end() && it->second == word) continue;
        spdlog::info("pv-chain step=camera_gate camera_id={} local_key={} result={} reason_code={}",
                     cam.camera_id.value_or(""), cam.local_key, word, word);
        gate_words_[cam.local_key] = word;
    }
    // Cameras no longer listed are forgotten, so one that comes back is logged again even with the
    // same word.
    std::erase_if(gate_words_, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void RecordingSupervisor::log_readiness(const RoundCtx& r) {
    ReadinessSnapshot snap{r.readiness.reason_code, r.readiness.ready,
                           r.readiness.addressable, std::string(rec::enum_text(r.gate)),
                           some_or_none(r.desired), r.org_from_roster};
    const auto now = deps_.clock->mono();
    // Due the first time, on any change in the snapshot, and otherwise once per period.
    const bool due = !readiness_last_ || *readiness_last_ != snap || !readiness_logged_at_ ||
                     now - *readiness_logged_at_ >= kReadinessPeriod;
    if (!due) return;
    spdlog::info(
        "pv-chain step=readiness org_id={} hub_row_id={} org_source={} ready={} addressable={} "
        "desired={} gate={} result={} reason_code={}",
        r.cloud.organization_id, r.cloud.hub_row_id.value_or(""),
        r.org_from_roster ? "roster_slot" : "config_slot", snap.ready, snap.addressable,
        snap.desired, snap.gate, snap.ready ? "ok" : "blocked", snap.reason_code);
    readiness_last_ = std::move(snap);
    readiness_logged_at_ = now;
}

void RecordingSupervisor::orphan_sweep(const RoundCtx& r) {
    if (!deps_.sweep_orphan) return;
    // The root and, with a camera list, every camera's folder: a crash in
    // either layout may have left a capture writing any of them.
    std::vector<std::filesystem::path> folders{r.root};
    if (r.primary_folder != r.root) folders.push_back(r.primary_folder);
    if (r.multi)
        for (const auto& cam : r.cameras) folders.emplace_back(camera_folder(r.root, cam));
    // The list can name a folder twice: with two cameras it holds the root, the primary folder,
    // that same folder again as the first camera's, and the second camera's. The set reduces these
    // to three sweeps.
    std::set<std::filesystem::path> done;
    const auto ctx = recorder_chain_ctx(r.config);
    for (const auto& f : folders)
        if (done.insert(f).second) deps_.sweep_orphan(f, ctx);
}

void RecordingSupervisor::retry_debts(const RoundCtx& r) {
    if (!deps_.retry_release_debt) return;
    if (primary_handle_->release_debt())
        deps_.retry_release_debt(primary_handle_, r.primary_folder, recorder_chain_ctx(r.config));
    // Handles and folders stay in their maps after a camera's recorder is stopped, so a debt can
    // still be retried for a camera that is no longer recording.
    for (const auto& [key, child] : children_) {
        if (!child->release_debt()) continue;
        auto it = extra_folders_.find(key);
        const std::filesystem::path folder =
            it != extra_folders_.end() ? std::filesystem::path(it->second) : r.root;
        deps_.retry_release_debt(child, folder, recorder_chain_ctx(r.config));
    }
}

// Takes over the task and returns true only when its end is confirmed. Without a `stop_confirmed`
// step it merely asks for the stop and returns false, which callers must read as "may still be
// writing".
bool RecordingSupervisor::stop_task(StoppableTask task, const std::filesystem::path& folder,
                                    std::string_view reason,
                                    const std::shared_ptr<DeziZidadoHandle>& handle,
                                    const RoundCtx& r) {
    if (deps_.stop_confirmed)
        return deps_.stop_confirmed(std::move(task), folder, reason, handle,
                                    recorder_chain_ctx(r.config));
    task.request_stop();
    return false;
}

bool RecordingSupervisor::stop_extra(const std::string& key, ChildCameraRuntime rt,
                                     std::string_view reason, const RoundCtx& r) {
    auto it = children_.find(key);
    // Without the camera's handle the confirmed stop cannot be run, so the task is only asked to
    // stop and counts as unconfirmed.
    if (it == children_.end()) {
        rt.task.request_stop();
        return false;
    }
    return stop_task(std::move(rt.task), rt.folder, reason, it->second, r);
}

// An open release debt outranks the stopped text: the status then shows the error until the debt
// is gone. The status is set only when it differs, so rounds that change nothing leave it
// untouched.
void RecordingSupervisor::set_stopped_status(std::string_view text) {
    auto& h = *primary_handle_;
    const auto debt = h.release_debt();
    const auto status = h.status();
    if (debt) {
        const auto detail = release_failed_report(*debt).detail;
        if (!(status.state == RecorderState::Error && status.detail == detail))
            h.set_status(RecorderState::Error, detail);
        return;
    }
    if (!(status.state == RecorderState::Stopped && status.detail == text))
        h.set_status(RecorderState::Stopped, std::string(text));
}

void RecordingSupervisor::gate_off_path(RoundCtx& r) {
    auto& h = *primary_handle_;
    if (deps_.full_tick_end) deps_.full_tick_end();

    // Every stop of this path must be confirmed before the stub sweep: the
    // sweep covers the root and every camera folder, and a capture whose end
    // is not confirmed may still be writing its newest (small) segment.
    bool all_confirmed = true;
    auto extras = std::move(extra_);
    // A map that was moved from has no guaranteed content, so it is emptied explicitly.
    extra_.clear();
    for (auto& [key, rt] : extras)
        if (!stop_extra(key, std::move(rt), "child_gate_off", r)) all_confirmed = false;
    if (primary_) {
        // The task is taken out and `primary_` cleared before the stop, so the member no longer
        // refers to a recorder that is ending.
        auto task = std::move(primary_->task);
        primary_.reset();
        if (!stop_task(std::move(task), r.primary_folder, "gate_off", primary_handle_, r))
            all_confirmed = false;
        // Reached only in the round that stops a primary recorder; later closed rounds find
        // `primary_` empty and do not sweep again.
        if (all_confirmed) {
            if (deps_.sweep_stub_segments) deps_.sweep_stub_segments(r.section);
        } else {
            spdlog::warn(
                "dezizidado: 录像任务未确认退出，跳过停机残段清扫（sweep），避免删到在写片段");
        }
    }

    // Forgets what was learned about the ended run, so that the next opening starts without an old
    // block or stall verdict.
    primary_spawned_at_.reset();
    h.clear_recorder_block();
    h.set_blocked_flag(false);
    h.set_stalled(false);
    h.set_honesty(HonestyVerdict::None);
    stalled_generation_.reset();
    stall_segment_time_.reset();

    // Read after the stops above, since a stop is given the handle and may leave a debt on it.
    const bool debt = h.release_debt().has_value();
    set_stopped_status(gate_off_text(r.gate, 0));
    if (deps_.publish_camera_statuses)
        deps_.publish_camera_statuses(r.section, primary_handle_, children_, r.rows);
    if (deps_.retrieval_tick_step) deps_.retrieval_tick_step(r.cloud_input(primary_handle_));

    const std::string reason =
        deps_.module_reason_code
            ? deps_.module_reason_code(r.gate, RecorderState::Stopped, "", false, false,
                                       r.readiness.ready, HonestyVerdict::None)
            : std::string{};
    // A debt replaces both the word and the reason, in line with the error that
    // set_stopped_status() shows.
    const std::string word = debt ? "error" : "stopped";
    const std::string code = debt ? "camera_release_failed" : reason;
    recorder_state_line(word, code, "录像器状态迁移（关闸面）：就绪判定结论变化", r);
    status_beacon(r, word + "|" + code);
}

// Closes the primary camera alone while the cloud gate is open; the extra cameras are handled
// afterwards in the same round. The caller has checked that `primary_gate` holds a value other
// than 0, which the last line relies on.
void RecordingSupervisor::primary_gate_off_path(RoundCtx& r) {
    auto& h = *primary_handle_;
    if (primary_) {
        auto task = std::move(primary_->task);
        primary_.reset();
        const bool ok =
            stop_task(std::move(task), r.primary_folder, "primary_gate_off", primary_handle_, r);
        // With a camera list the section's sweep would reach the folders of
        // the extra cameras, which keep recording.
        if (ok && !r.multi && deps_.sweep_stub_segments) deps_.sweep_stub_segments(r.section);
    }
    primary_spawned_at_.reset();
    h.set_blocked_flag(false);
    set_stopped_status(gate_off_text(CloudGate::Open, *r.primary_gate));
}

void RecordingSupervisor::primary_open_path(RoundCtx& r) {
    auto& h = *primary_handle_;
    const auto creds = camera_credentials(r.config, r.primary_section.camera_id);
    const auto secret_fp = secret_qualified_fingerprint(r.primary_section, creds);
    const std::uint64_t live =
        r.primary_section.camera_id
            ? static_cast<std::uint64_t>(h.live_generation(*r.primary_section.camera_id))
            : 0;
    const auto fp = supervisor_fingerprint(secret_fp, live);

    // The block is looked up without the live generation, so a mere change of that generation does
    // not lift it; new settings or credentials give a different text.
    const bool blocked = h.recorder_blocked(secret_fp);
    h.set_blocked_flag(blocked);
    // Keeps a task only if its fingerprint is unchanged and it has not ended by itself. While
    // blocked, the existing task is neither replaced nor stopped here.
    const bool keep = primary_ && primary_->fingerprint == fp && !primary_->task.finished();
    if (!blocked && !keep && deps_.start_recorder) {
        if (primary_) {
            // The old recorder is stopped before the new one starts because both may write to the
            // same folder. The result is not used; the orphan sweep of that folder follows in
            // either case.
            auto task = std::move(primary_->task);
            primary_.reset();
            (void)stop_task(std::move(task), r.primary_folder, "fingerprint_restart",
                            primary_handle_, r);
        }
        if (deps_.sweep_orphan) deps_.sweep_orphan(r.primary_folder, recorder_chain_ctx(r.config));
        // Each start gets its own number and start time; the watchdog below receives both and can
        // tell the current run from an earlier one.
        ++generation_;
        primary_spawned_at_ = deps_.clock->now();
        primary_ = Primary{fp, deps_.start_recorder(r.primary_section, creds, primary_handle_)};
    }

    if (deps_.primary_watchdog &&
        deps_.primary_watchdog(h, r.section.segment_seconds, generation_, stalled_generation_,
                               stall_segment_time_, primary_spawned_at_,
                               primary_ ? &primary_->task : nullptr, *deps_.clock)) {
        // Stopped without the stop protocol: the next round starts the next
        // generation after the orphan sweep of its folder.
        if (primary_) primary_->task.request_stop();
        primary_.reset();
        primary_spawned_at_.reset();
    }
}

// Works in two passes: first recorders whose camera has left the list are stopped, then each
// listed extra camera is stopped, kept or started. Index 0 is skipped throughout because that
// camera is the primary.
void RecordingSupervisor::extra_cameras(RoundCtx& r) {
    // One reading serves the whole pass, so start times and watchdog checks of all extra cameras
    // refer to the same moment.
    const auto round_time = deps_.clock->now();
    std::set<std::string> keys;
    for (std::size_t i = 1; i < r.cameras.size(); ++i) keys.insert(r.cameras[i].local_key);

    for (auto it = extra_.begin(); it != extra_.end();) {
        if (keys.contains(it->first)) {
            ++it;
            continue;
        }
        // Key and task are taken out before erase(), which destroys the element and returns the
        // next position for the loop.
        auto key = it->first;
        auto rt = std::move(it->second);
        it = extra_.erase(it);
        stop_extra(key, std::move(rt), "child_gone", r);
    }

    for (std::size_t i = 1; i < r.cameras.size(); ++i) {
        const auto& cam = r.cameras[i];
        const auto& key = cam.local_key;
        const auto gate = camera_gate(row_for(r.rows, cam.camera_id));
        if (gate != 0) {
            // extract() gives an empty node when no recorder runs for this key, so a camera that
            // stays closed causes no repeated stop.
            if (auto node = extra_.extract(key))
                stop_extra(key, std::move(node.mapped()), "child_gate_off", r);
            continue;
        }
        const auto creds = camera_credentials(r.config, cam.camera_id);
        const auto folder = camera_folder(r.root, cam);
        auto section = overlaid_section(cam, r.section);
        section.segments_dir = folder;
        const auto secret_fp = secret_qualified_fingerprint(section, creds);
        const std::uint64_t live =
            cam.camera_id
                ? static_cast<std::uint64_t>(primary_handle_->live_generation(*cam.camera_id))
                : 0;
        const auto fp = supervisor_fingerprint(secret_fp, live);

        auto found = extra_.find(key);
        const bool keep = found != extra_.end() && found->second.fingerprint == fp &&
                          !found->second.task.finished();
        if (!keep && deps_.start_recorder) {
            // Removes the old element before the insertion below, since emplace() would leave an
            // existing one in place. `found` must not be used after this.
            if (auto node = extra_.extract(key))
                stop_extra(key, std::move(node.mapped()), "child_restart", r);
            if (deps_.sweep_orphan) deps_.sweep_orphan(folder, recorder_chain_ctx(r.config));
            extra_folders_[key] = folder;
            // A camera keeps its handle over restarts, so what is recorded on it carries over; it
            // is made from the primary's handle at the first start.
            auto& child = children_[key];
            if (!child) child = primary_handle_->child_handle();
            extra_.emplace(
                key, ChildCameraRuntime{fp, folder, deps_.start_recorder(section, creds, child),
                                        round_time, std::nullopt});
        }
        // Looked up again because the restart above may have replaced the element.
        auto rt = extra_.find(key);
        auto child = children_.find(key);
        if (rt != extra_.end() && child != children_.end() && deps_.extra_watchdog)
            deps_.extra_watchdog(*child->second, r.section.segment_seconds, key,
                                 rt->second.spawned_at, rt->second.stall_segment_time, round_time);
    }
}

void RecordingSupervisor::recorder_state_line(std::string_view word, std::string_view reason,
                                              std::string_view text, const RoundCtx& r) {
    const std::string key = std::string(word) + "|" + std::string(reason);
    // The line is written only when word or reason has changed since the last one.
    if (!log_on_change(state_line_, key)) return;
    chain_log("recorder_state", recorder_chain_ctx(r.config), std::nullopt, word, reason, text);
}

void RecordingSupervisor::status_beacon(const RoundCtx& r, const std::string& key) {
    // At most one write runs at a time. A change that arrives meanwhile is not lost:
    // `beacon_last_key_` keeps the older key, so a later round sees the difference and sends it.
    if (!r.readiness.addressable || beacon_running()) return;
    // The 20 s count restarts when a write ends, whatever its outcome.
    const auto ended = beacon_ended_ ? beacon_ended_->get() : std::nullopt;
    const bool due = !beacon_sent_ || key != beacon_last_key_ || !ended ||
                     deps_.clock->mono() - *ended >= kBeaconPeriod;
    if (!due) return;
    beacon_sent_ = true;
    beacon_last_key_ = key;
    // A fresh slot for each write, empty until that write ends and shared with its task, so it
    // lives as long as either side needs it.
    beacon_ended_ = std::make_shared<Guarded<std::optional<MonoTime>>>();
    if (!deps_.beacon_status_write) {
        // Without a writer the round counts as a write that ended at once, which keeps the period
        // running.
        beacon_ended_->set(deps_.clock->mono());
        return;
    }
    // The task owns copies of what the write reads.
    beacon_task_ = StoppableTask(
        [write = deps_.beacon_status_write, clock = deps_.clock, ended = beacon_ended_,
         ready = r.readiness.ready, cloud = r.cloud, brand = r.config.hub.brand,
         section = r.section, handle = primary_handle_](std::stop_token stop) {
            // Unlike the tick steps, the write also receives the stop token, which lets the
            // destructor end a request in flight.
            write(CloudRoundInput{ready, cloud, brand, section, handle, stop});
            ended->set(clock->mono());
        },
        beacon_threads_);
}

}  // namespace plenwarth
