/*
 * Serves the packing-video commands from two sources: the configuration store and the handle of
 * the video side. Commands that only change settings or logins check their input, then change and
 * save under the store's write lock. The state view and the discovery refresh send slow work to
 * the executor's blocking pool and disregard a task that failed. The state view takes its own copy
 * of the configuration, so slow steps run without the lock, and it combines that copy with what
 * the handle reports.
 */
#include "commands/pv_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "packvideo/desk.hpp"
#include "packvideo/dezizidado/binding_plan.hpp"
#include "packvideo/dezizidado/handle.hpp"

namespace plenwarth::commands {

namespace {

// Turns the outcome of a save into a command's answer: the error text on failure, null on success.
CommandResult saved(const Status& st) {
    if (!st) return std::unexpected(st.error());
    return nullptr;
}

CommandResult clear_dezizidado_rtsp_secret(ConfigStore& store) {
    return store.write([](HubConfig& cfg) -> CommandResult {
        // An id that is missing or only blanks is refused before anything changes. Trimming is for
        // this test alone.
        const auto& id = cfg.dezizidado.camera_id;
        if (!id || trim(*id).empty()) return std::unexpected(kPvNoLinkedCamera);
        // Keyed by the id as stored: that is the key the login was saved under.
        (void)cfg.clear_rtsp_secret(*id);
        return saved(cfg.save());
    });
}

// The id is trimmed just as set_vision_rtsp_secret() trims it, so both reach the same key: " cam7
// " clears the login stored under "cam7".
CommandResult clear_vision_rtsp_secret(ConfigStore& store, const std::string& source_id) {
    const std::string id(trim(source_id));
    if (id.empty()) return std::unexpected(kPvNoVisionCameraToClear);
    return store.write([&](HubConfig& cfg) {
        (void)cfg.clear_vision_rtsp_secret(id);
        return saved(cfg.save());
    });
}

// The form is checked before the lock is taken, and only the checked result is applied, so a
// refused form changes no setting.
CommandResult save_settings(ConfigStore& store, const PvSettingsForm& form) {
    auto checked = check_pv_settings(form);
    if (!checked) return std::unexpected(checked.error());
    return store.write([&](HubConfig& cfg) {
        apply_pv_settings(cfg.dezizidado, *checked);
        return saved(cfg.save());
    });
}

CommandResult remove_pack_camera(ConfigStore& store) {
    return store.write([](HubConfig& cfg) -> CommandResult {
        // A false result means there was no local camera to remove. That is answered as an error
        // without a save, so repeating the command after a success is refused.
        if (!cfg.remove_pack_camera()) return std::unexpected(kPvNoLocalCamera);
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        spdlog::info("已移除本机配置的摄像头（本地登记）");
        return nullptr;
    });
}

// Only the path is read under the lock; making and opening the folder come after it is released.
CommandResult open_folder(const PvCommandDeps& d) {
    const auto dir =
        d.store->read([](const HubConfig& cfg) { return cfg.dezizidado.resolved_segments_dir(); });
    // The folder is created first, so that the command also works before anything has been
    // recorded.
    if (auto made = create_dirs(dir, kPvFolderMode); !made)
        return std::unexpected(std::string(kPvFolderNotMade) + made.error());
    if (auto opened = d.open(dir.string()); !opened)
        return std::unexpected(std::string(kPvFolderNotOpened) + opened.error());
    return nullptr;
}

// What the state view copies under the configuration's read lock.
struct ConfigCopy {
    DeziZidadoSection section;
    bool has_rtsp_secret = false;
    std::vector<CameraIdentityEntry> identity_map;
};

// Gathers the pieces in an order that matters: devices, configuration copy, recorder status, then
// the pieces that depend on those three. The view itself is put together by pv_state_view() at the
// end.
CommandResult dezizidado_state(const PvCommandDeps& d, CommandExecutor& exec) {
    DeziZidadoHandle& h = *d.handle;
    // The listing may run the video tool (up to several seconds): no lock is
    // held. A failed task leaves its piece empty; the view itself never fails.
    std::vector<DiscoveredDevice> devices;
    (void)exec.run_blocking([&] { devices = h.discovered_devices(); });

    // One read yields the section, the login flag and the identity map, so the three agree with
    // each other. Without a linked camera id the flag stays false.
    auto copy = d.store->read([](const HubConfig& cfg) {
        ConfigCopy c{cfg.dezizidado, false, cfg.camera_identity_map};
        if (cfg.dezizidado.camera_id)
            c.has_rtsp_secret = cfg.has_rtsp_secret(*cfg.dezizidado.camera_id);
        return c;
    });
    // The raw listing is matched against the identity map copied above, which is why this waits
    // until after the read.
    devices = resolve_discovered(copy.identity_map, std::move(devices));

    PvStateInputs in;
    in.status = h.status();
    // Both values come from a single call, so the reason and the pending segments belong together.
    std::tie(in.overlay_reason, in.pending_segments) = h.report_overlay();
    in.honesty = h.honesty();
    in.cloud_camera = h.cloud_camera_hint();
    // When no device can be named for the modes, they are left at their default and the camera is
    // not asked.
    if (auto device = pv_modes_device(copy.section, devices)) {
        // While recording the camera is busy: only what is cached counts.
        if (in.status.state == RecorderState::Recording)
            in.device_modes = h.peek_video_modes(*device).value_or(std::vector<VideoMode>{});
        else
            (void)exec.run_blocking([&] { in.device_modes = h.cached_video_modes(*device); });
    }
    in.cloud_desired = h.cloud_desired();
    // Two opinions on camera access, the system's and the handle's, are merged into the one that
    // is shown.
    in.camera_access = pv_camera_access(d.camera_access(), h.camera_access());
    (void)exec.run_blocking(
        [&] { in.storage = pv_storage_json(copy.section, in.status.disk_used_bytes); });
    // Moved only now: the choice of the modes device and the storage task above still read
    // `copy.section`. The same holds for `devices` below.
    in.section = std::move(copy.section);
    in.has_rtsp_secret = copy.has_rtsp_secret;
    in.devices = std::move(devices);
    return nlohmann::ordered_json(pv_state_view(in));
}

// The listing is run and waited for here, so the cache is refilled before the further refresh is
// requested. The answer is null even if the listing failed.
CommandResult refresh_camera_discovery(const PvCommandDeps& d, CommandExecutor& exec) {
    DeziZidadoHandle& h = *d.handle;
    // Dropped first, so even an empty listing replaces the old one.
    h.invalidate_discovered_cache();
    (void)exec.run_blocking([&] { (void)h.discovered_devices(); });
    h.request_discovery_refresh();
    return nullptr;
}

// Reads the form's nine arguments into a typed form. Only presence and type are settled here;
// whether the values are acceptable is left to check_pv_settings() in save_settings().
std::expected<PvSettingsForm, std::string> settings_form(const nlohmann::json& a) {
    // Makes an optional reader act as a required one: a malformed value keeps the reader's own
    // error, a missing one gets a text that names the argument.
    auto u32 = [&](std::string_view name) -> std::expected<std::uint32_t, std::string> {
        auto v = opt_u32_arg(a, name);
        if (!v) return std::unexpected(v.error());
        if (!*v) return std::unexpected(fmt::format("参数 {} 缺失或格式不对", name));
        return **v;
    };
    auto enabled = bool_arg(a, "enabled");
    auto source_type = text_arg(a, "sourceType");
    auto device = text_arg(a, "device");
    auto ring = i64_arg(a, "ringHours");
    auto cap = u64_arg(a, "diskCapGb");
    auto width = u32("width");
    auto height = u32("height");
    auto fps = u32("fps");
    auto automatic = bool_arg(a, "captureAuto");
    // Everything has been read by now, so with several bad arguments the error is that of the
    // first in this order: a bad `device` is reported before a bad `fps`.
    if (!enabled) return std::unexpected(enabled.error());
    if (!source_type) return std::unexpected(source_type.error());
    if (!device) return std::unexpected(device.error());
    if (!ring) return std::unexpected(ring.error());
    if (!cap) return std::unexpected(cap.error());
    if (!width) return std::unexpected(width.error());
    if (!height) return std::unexpected(height.error());
    if (!fps) return std::unexpected(fps.error());
    if (!automatic) return std::unexpected(automatic.error());
    PvSettingsForm f;
    f.enabled = *enabled;
    f.source_type = std::move(*source_type);
    f.device = std::move(*device);
    f.ring_hours = *ring;
    f.disk_cap_gb = *cap;
    f.width = *width;
    f.height = *height;
    f.fps = *fps;
    f.capture_auto = *automatic;
    return f;
}

}  // namespace

CommandResult set_vision_rtsp_secret(ConfigStore& store, const std::string& source_id,
                                     const std::string& username, const std::string& password) {
    const std::string id(trim(source_id));
    if (id.empty()) return std::unexpected(kPvNoVisionCameraToSet);
    // Only a truly empty password is refused; one made of spaces is accepted, since it is stored
    // untrimmed.
    if (password.empty()) return std::unexpected(kPvNoPassword);
    return store.write([&](HubConfig& cfg) {
        // An empty user name is let through: just the id and the password are required.
        cfg.set_vision_rtsp_secret(id, trim(username), password);
        return saved(cfg.save());
    });
}

// The store and the handle in `deps` must be set, because the handlers dereference them without a
// test.
std::vector<CommandSpec> pv_commands(PvCommandDeps deps) {
    // One read-only set of dependencies is shared by the handlers that need it, which keeps the
    // store and the handle alive as long as such a row exists.
    auto d = std::make_shared<const PvCommandDeps>(std::move(deps));
    const std::vector<std::string> H{"state"};
    std::vector<CommandSpec> out;

    out.push_back(async_row("cmd_get_dezizidado_state", H, {},
                            [d](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
                                return dezizidado_state(*d, exec);
                            }));
    out.push_back(async_row("cmd_refresh_camera_discovery", H, {},
                            [d](CommandExecutor& exec, const nlohmann::json&) -> CommandResult {
                                return refresh_camera_discovery(*d, exec);
                            }));
    out.push_back(async_row(
        "cmd_open_dezizidado_folder", H, {},
        [d](CommandExecutor&, const nlohmann::json&) -> CommandResult { return open_folder(*d); }));
    // No privacy pane exists for cameras here: access is what the video
    // devices allow, so there is nothing to open.
    out.push_back(sync_row("cmd_open_camera_privacy_settings", {}, {},
                           [](const nlohmann::json&) -> CommandResult { return nullptr; }));
    out.push_back(sync_row("cmd_clear_dezizidado_rtsp_secret", H, {},
                           [d](const nlohmann::json&) -> CommandResult {
                               return clear_dezizidado_rtsp_secret(*d->store);
                           }));
    out.push_back(sync_row(
        "cmd_set_vision_rtsp_secret", H,
        {{"sourceId", ArgType::Text}, {"username", ArgType::Text}, {"password", ArgType::Text}},
        [d](const nlohmann::json& a) -> CommandResult {
            // All three must be present as text. Whether they may be empty is decided in
            // set_vision_rtsp_secret().
            auto id = text_arg(a, "sourceId");
            auto user = text_arg(a, "username");
            auto pass = text_arg(a, "password");
            if (!id) return std::unexpected(id.error());
            if (!user) return std::unexpected(user.error());
            if (!pass) return std::unexpected(pass.error());
            return set_vision_rtsp_secret(*d->store, *id, *user, *pass);
        }));
    out.push_back(sync_row("cmd_clear_vision_rtsp_secret", H, {{"sourceId", ArgType::Text}},
                           [d](const nlohmann::json& a) -> CommandResult {
                               auto id = text_arg(a, "sourceId");
                               if (!id) return std::unexpected(id.error());
                               return clear_vision_rtsp_secret(*d->store, *id);
                           }));
    // The names and types declared here have to match what settings_form() reads. The ring hours
    // are signed 64-bit and the disk cap unsigned 64-bit, while the picture size and the rate are
    // 32-bit.
    out.push_back(sync_row("cmd_save_dezizidado_settings", H,
                           {{"enabled", ArgType::Boolean},
                            {"sourceType", ArgType::Text},
                            {"device", ArgType::Text},
                            {"ringHours", ArgType::Signed64},
                            {"diskCapGb", ArgType::Unsigned64},
                            {"width", ArgType::Unsigned},
                            {"height", ArgType::Unsigned},
                            {"fps", ArgType::Unsigned},
                            {"captureAuto", ArgType::Boolean}},
                           [d](const nlohmann::json& a) -> CommandResult {
                               auto form = settings_form(a);
                               if (!form) return std::unexpected(form.error());
                               return save_settings(*d->store, *form);
                           }));
    out.push_back(sync_row(
        "cmd_remove_pack_camera", H, {},
        [d](const nlohmann::json&) -> CommandResult { return remove_pack_camera(*d->store); }));
    return out;
}

}  // namespace plenwarth::commands
