#include "commands/pv_commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/atomic_file.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "packvideo/dezizidado.hpp"
#include "packvideo/dezizidado/pv_commands_core.hpp"

namespace plenwarth::commands {

namespace {

CommandResult saved(const Status& st) {
    if (!st) return std::unexpected(st.error());
    return nullptr;
}

CommandResult clear_dezizidado_rtsp_secret(ConfigStore& store) {
    return store.write([](HubConfig& cfg) -> CommandResult {
        const auto& id = cfg.dezizidado.camera_id;
        if (!id || trim(*id).empty()) return std::unexpected(kPvNoLinkedCamera);
        // Keyed by the id as stored: that is the key the login was saved under.
        (void)cfg.clear_rtsp_secret(*id);
        return saved(cfg.save());
    });
}

CommandResult clear_vision_rtsp_secret(ConfigStore& store, const std::string& source_id) {
    const std::string id(trim(source_id));
    if (id.empty()) return std::unexpected(kPvNoVisionCameraToClear);
    return store.write([&](HubConfig& cfg) {
        (void)cfg.clear_vision_rtsp_secret(id);
        return saved(cfg.save());
    });
}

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
        if (!cfg.remove_pack_camera()) return std::unexpected(kPvNoLocalCamera);
        if (auto st = cfg.save(); !st) return std::unexpected(st.error());
        spdlog::info("已移除本机配置的摄像头（本地登记）");
        return nullptr;
    });
}

CommandResult open_folder(const PvCommandDeps& d) {
    const auto dir =
        d.store->read([](const HubConfig& cfg) { return cfg.dezizidado.resolved_segments_dir(); });
    if (auto made = create_dirs(dir, kPvFolderMode); !made)
        return std::unexpected(std::string(kPvFolderNotMade) + made.error());
    if (auto opened = d.open(dir.string()); !opened)
        return std::unexpected(std::string(kPvFolderNotOpened) + opened.error());
    return nullptr;
}

std::expected<PvSettingsForm, std::string> settings_form(const nlohmann::json& a) {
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

Status open_with_xdg(const std::string& target) {
    SpawnOptions opts;
    opts.argv = {"xdg-open", target};
    auto pid = spawn_detached(opts);
    if (!pid) return fail(pid.error());
    return {};
}

CommandResult set_vision_rtsp_secret(ConfigStore& store, const std::string& source_id,
                                     const std::string& username, const std::string& password) {
    const std::string id(trim(source_id));
    if (id.empty()) return std::unexpected(kPvNoVisionCameraToSet);
    if (password.empty()) return std::unexpected(kPvNoPassword);
    return store.write([&](HubConfig& cfg) {
        cfg.set_vision_rtsp_secret(id, trim(username), password);
        return saved(cfg.save());
    });
}

std::vector<CommandSpec> pv_commands(PvCommandDeps deps) {
    auto d = std::make_shared<const PvCommandDeps>(std::move(deps));
    const std::vector<std::string> H{"state"};
    std::vector<CommandSpec> out;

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
