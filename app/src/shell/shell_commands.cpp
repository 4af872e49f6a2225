/*
 * Builds the table of shell commands: configuration lists, default printers, the camera
 * credential, pairing, restart and exit, logs, port takeover, and start-up and tray state.
 * shell_commands() moves its dependencies into one shared const object, and the handlers that need
 * them hold a shared_ptr to it, so they stay valid for as long as the rows do. A handler reads or
 * changes HubState or calls one of the supplied functions, then returns JSON or an error text; a
 * null value means success with nothing to report. Each configuration change made here finds,
 * edits, saves and answers inside a single config.write callback.
 */
#include "shell/shell_commands.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <spdlog/spdlog.h>

#include "base/atomic_file.hpp"
#include "base/desktop_open.hpp"
#include "base/json_io.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "camera/camera_access.hpp"
#include "commands/diag_commands.hpp"
#include "commands/hub_commands.hpp"
#include "commands/hub_info.hpp"
#include "commands/startup_pairing.hpp"
#include "config/printers.hpp"
#include "config/scales.hpp"
#include "devices/scale.hpp"
#include "devices/scale_protocols.hpp"
#include "devices/scale_serial.hpp"
#include "logging/logging.hpp"
#include "shell/lifecycle.hpp"
#include "shell/panic.hpp"
#include "state/hub_state.hpp"

namespace plenwarth::shell {

using commands::ArgSpec;
using commands::ArgType;
using commands::CommandKind;
using commands::CommandResult;
using commands::CommandSpec;
using commands::sync_row;
using nlohmann::ordered_json;

namespace {

ordered_json printers_json(const std::vector<PrinterEntry>& list) {
    // Starting from an array makes an empty list come out as [] and not null. Entries keep the
    // order they have in the configuration.
    auto out = ordered_json::array();
    for (const auto& p : list) out.push_back(printer_to_json(p));
    return out;
}

ordered_json scales_json(const std::vector<ScaleEntry>& list) {
    auto out = ordered_json::array();
    for (const auto& s : list) out.push_back(scale_to_json(s));
    return out;
}

// The default-printer commands: one kind, one flag, one pair of texts.
struct DefaultKind {
    std::string_view kind;
    // Pointer to the PrinterEntry member that marks this kind's default. Through it
    // set_default_printer() serves both commands, with the field picked at run time.
    bool PrinterEntry::*flag;
    // Formatted through fmt::runtime, so the compiler does not check the placeholders. One
    // argument is passed; a second "{}" in the text would throw when the message is built.
    std::string_view wrong_kind;  // "{}" is the printer's name
    std::string_view log_line;    // "{}" is the device id
};
constexpr DefaultKind kLabelDefault{"label", &PrinterEntry::is_default,
                                    "「{}」是普通打印机，不能设为默认标签打印机",
                                    "已设默认标签打印机：{}"};
constexpr DefaultKind kDocumentDefault{"document", &PrinterEntry::is_default_document,
                                       "「{}」是标签打印机，不能设为默认普通打印机",
                                       "已设默认普通打印机：{}"};

// Moves one kind's default mark to the given printer and answers with the whole printer list. An
// unknown id or a printer of the other kind returns before any mark is touched, and the list is
// built in the same callback as the save, so it shows what was just saved.
CommandResult set_default_printer(HubState& state, const DefaultKind& k,
                                  const std::string& device_id) {
    return state.config.write([&](HubConfig& cfg) -> CommandResult {
        auto it = std::find_if(cfg.printers.begin(), cfg.printers.end(),
                               [&](const PrinterEntry& p) { return p.device_id == device_id; });
        if (it == cfg.printers.end()) return std::unexpected("找不到该打印机的本地配置");
        if (it->kind != k.kind)
            return std::unexpected(fmt::format(fmt::runtime(k.wrong_kind), it->name));
        // Writes the flag on every printer, not just the chosen one, so the former default loses
        // it: with printers A, B, C and A as default, choosing B gives false, true, false. The
        // other kind's flag is a different member and keeps its value.
        for (auto& p : cfg.printers) p.*k.flag = p.device_id == device_id;
        if (auto saved = cfg.save(); !saved) return std::unexpected(saved.error());
        spdlog::info(fmt::runtime(k.log_line), device_id);
        return printers_json(cfg.printers);
    });
}

// Stores the credential under the camera id already held in the configuration, so that id has to
// be there first; an absent or blank one is refused with a text telling the user to register the
// camera.
CommandResult set_dezizidado_rtsp_secret(HubState& state, const std::string& username,
                                         const std::string& password) {
    // Only a password of length zero is refused. It is passed on exactly as typed, spaces
    // included, whereas the user name is trimmed before it is stored.
    if (password.empty()) return std::unexpected("还没有填写摄像头密码，凭证未保存");
    return state.config.write([&](HubConfig& cfg) -> CommandResult {
        const auto& cam = cfg.dezizidado.camera_id;
        if (!cam || trim(*cam).empty())
            return std::unexpected(
                "这台电脑还没有对齐云端登记的相机：请先在 WMS 打包台把相机登记到这台电脑，"
                "稍等片刻再回来填凭证");
        // A copy, because cam refers into cfg and the next call is about to modify cfg; the id
        // passed to it must not change underneath.
        const std::string camera_id = *cam;
        cfg.set_rtsp_secret(camera_id, trim(username), password);
        if (auto saved = cfg.save(); !saved) return std::unexpected(saved.error());
        // Null rather than the stored entry, so the credential is not sent back in the answer.
        return nullptr;
    });
}

CommandResult open_log_dir(const ShellCommandDeps& deps) {
    const auto dir = deps.log_dir();
    // The folder may not exist yet, for example before anything was logged, and the desktop needs
    // a real folder to open. Mode 0700 gives access to the owner alone.
    if (auto made = create_dirs(dir, 0700); !made)
        return std::unexpected(fmt::format("日志文件夹建不出来：{}", made.error()));
    if (auto opened = deps.open_folder(dir); !opened)
        return std::unexpected(fmt::format("打开日志文件夹失败：{}", opened.error()));
    return nullptr;
}

// Turns a Result into a command's answer: the error text passes through unchanged, and the value
// is converted by the JSON library, so T must be a type ordered_json can be built from.
template <class T>
CommandResult from_result(Result<T> r) {
    if (!r) return std::unexpected(r.error());
    return ordered_json(*r);
}

// Queues exit_app(0) on the main context: the reply goes out first.
void queue_exit() {
    // g_idle_add() may be called from any thread; the callback itself runs in the main loop, which
    // is where exit_app() is then called.
    g_idle_add(
        [](gpointer) -> gboolean {
            exit_app(0);
            // Should exit_app() return, this drops the idle source, which would otherwise be
            // called again on the next idle turn.
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

}  // namespace

// Only the upper end is limited: no count gives kLogTailDefault, a count above kLogTailMax becomes
// kLogTailMax, and a smaller one is used as it is, 0 included.
std::size_t log_tail_count(std::optional<std::uint32_t> lines) {
    return lines ? std::min(*lines, kLogTailMax) : kLogTailDefault;
}

ShellCommandDeps station_shell_deps(std::shared_ptr<HubState> state,
                                    std::shared_ptr<const StartupMode> mode) {
    ShellCommandDeps d;
    d.state = std::move(state);
    d.mode = std::move(mode);
    // Wrapped in a function so that the folder is looked up each time a command needs it, not
    // fixed when the table is built.
    d.log_dir = [] { return plenwarth::log_dir(); };
    d.open_folder = open_with_desktop;
    // Joins two searches into one list, the results of discover_scales() first and the serial ones
    // after them. They run one after the other, so a caller waits for the sum of both.
    d.discover_scales = [] {
        auto found = discover_scales();
        for (auto& s : discover_serial_scales()) found.push_back(std::move(s));
        return found;
    };
    d.request_exit = queue_exit;
    d.restart = restart_app;
    return d;
}

std::vector<CommandSpec> shell_commands(ShellCommandDeps deps) {
    auto d = std::make_shared<const ShellCommandDeps>(std::move(deps));
    // The context list of the rows whose handlers work on HubState. Of the other rows built here,
    // restart and exit carry "app", the start-up mode carries "mode", and the rest have an empty
    // list.
    const std::vector<std::string> H{"state"};
    std::vector<CommandSpec> rows;

    rows.push_back(
        sync_row("cmd_get_ws_status", H, {}, [d](const nlohmann::json&) -> CommandResult {
            // ordered_json keeps keys in the order they are assigned, so the record is written as
            // state, port_owner, port_takeover.
            ordered_json j;
            j["state"] = std::string(to_string(d->state->ws_status()));
            j["port_owner"] = ordered_json(commands::port_owner_json(d->state->port_owner()));
            j["port_takeover"] = ordered_json(commands::port_owner_json(d->state->port_takeover()));
            return j;
        }));
    rows.push_back(
        sync_row("cmd_get_setup_done", H, {}, [d](const nlohmann::json&) -> CommandResult {
            return ordered_json(commands::get_setup_done(*d->state));
        }));
    rows.push_back(sync_row("cmd_list_configured_printers", H, {},
                            [d](const nlohmann::json&) -> CommandResult {
                                // The JSON is built inside the read callback, so no reference to
                                // the configuration's list leaves it.
                                return d->state->config.read(
                                    [](const HubConfig& c) { return printers_json(c.printers); });
                            }));
    rows.push_back(
        sync_row("cmd_list_configured_scales", H, {}, [d](const nlohmann::json&) -> CommandResult {
            return d->state->config.read([](const HubConfig& c) { return scales_json(c.scales); });
        }));
    rows.push_back(
        sync_row("cmd_list_scale_presets", {}, {}, [](const nlohmann::json&) -> CommandResult {
            auto out = ordered_json::array();
            for (const auto& p : scale_protocols::preset_catalog()) out.push_back(rec::to_json(p));
            return out;
        }));
    rows.push_back(
        sync_row("cmd_discover_scales", {}, {}, [d](const nlohmann::json&) -> CommandResult {
            auto out = ordered_json::array();
            // Searches anew on each call; nothing is cached here, so the answer reflects the
            // scales that can be found at that moment.
            for (const auto& s : d->discover_scales()) out.push_back(rec::to_json(s));
            return out;
        }));
    rows.push_back(
        sync_row("cmd_request_camera_access", {}, {}, [](const nlohmann::json&) -> CommandResult {
            // The answer is null once this call returns; whether access was granted is not part of
            // it.
            request_camera_access();
            return nullptr;
        }));
    rows.push_back(sync_row("cmd_set_default_label_printer", H, {{"deviceId"}},
                            [d](const nlohmann::json& a) -> CommandResult {
                                // On a const JSON object operator[] requires the key to exist, so
                                // the name here and the one in the row's argument list have to
                                // stay the same.
                                return set_default_printer(*d->state, kLabelDefault,
                                                           a["deviceId"].get<std::string>());
                            }));
    rows.push_back(sync_row("cmd_set_default_document_printer", H, {{"deviceId"}},
                            [d](const nlohmann::json& a) -> CommandResult {
                                return set_default_printer(*d->state, kDocumentDefault,
                                                           a["deviceId"].get<std::string>());
                            }));
    rows.push_back(sync_row("cmd_set_dezizidado_rtsp_secret", H, {{"username"}, {"password"}},
                            [d](const nlohmann::json& a) -> CommandResult {
                                return set_dezizidado_rtsp_secret(*d->state,
                                                                  a["username"].get<std::string>(),
                                                                  a["password"].get<std::string>());
                            }));
    rows.push_back(sync_row("cmd_regenerate_standalone_pairing_code", H, {},
                            [d](const nlohmann::json&) -> CommandResult {
                                // Dereferences the clock, so the dependencies must already hold
                                // one when they are handed to shell_commands(); they are const
                                // from then on.
                                auto code = commands::regenerate_pairing(
                                    *d->state, *d->clock, commands::Regeneration::Standalone);
                                if (!code) return std::unexpected(code.error());
                                return ordered_json(*code);
                            }));

    // Application-level commands.
    rows.push_back(
        sync_row("cmd_restart_app", {"app"}, {}, [d](const nlohmann::json&) -> CommandResult {
            // Returns only when the new image could not be started.
            return std::unexpected(d->restart());
        }));
    rows.push_back(
        sync_row("cmd_exit_app", {"app"}, {}, [d](const nlohmann::json&) -> CommandResult {
            // With station_shell_deps() this only queues the exit, which lets the handler return
            // its null answer before the program ends.
            d->request_exit();
            return nullptr;
        }));
    rows.push_back(
        sync_row("cmd_open_log_dir", {}, {},
                 [d](const nlohmann::json&) -> CommandResult { return open_log_dir(*d); }));
    rows.push_back(sync_row("cmd_get_log_tail", {}, {{"lines", ArgType::Unsigned, true}},
                            [d](const nlohmann::json& a) -> CommandResult {
                                // Two layers: the outer result carries the error for an unusable
                                // argument, the inner optional is empty when the page gave no
                                // count, which log_tail_count() turns into the default.
                                auto lines = commands::opt_u32_arg(a, "lines");
                                if (!lines) return std::unexpected(lines.error());
                                auto tail = tail_lines_in(d->log_dir(), log_tail_count(*lines));
                                return from_result(std::move(tail));
                            }));
    rows.push_back(
        sync_row("cmd_get_log_path", {}, {}, [d](const nlohmann::json&) -> CommandResult {
            // Only composes the path; it does not check that the log file exists.
            return ordered_json(path_text(d->log_dir() / "hub.log"));
        }));
    rows.push_back(
        sync_row("cmd_get_full_log_text", {}, {}, [d](const nlohmann::json&) -> CommandResult {
            return from_result(full_log_text_in(d->log_dir(), kFullExportLimit));
        }));
    rows.push_back(
        sync_row("cmd_get_diag_bundle_pending", H, {}, [d](const nlohmann::json&) -> CommandResult {
            auto out = ordered_json::array();
            for (const auto& r : d->state->bundle_requests.get()) out.push_back(to_json(r));
            return out;
        }));
    for (auto& row : commands::diag_bundle_commands(d->state)) rows.push_back(std::move(row));

    // Filled in by hand, unlike the sync_row() entries: the kind is Async and the handler sits in
    // the async field, so the two have to be changed together. The handler ignores its executor
    // and calls the takeover directly on the thread that invokes it.
    CommandSpec takeover;
    takeover.name = "cmd_force_takeover_port";
    takeover.kind = CommandKind::Async;
    takeover.context = H;
    takeover.async = [d](commands::CommandExecutor&, const nlohmann::json&) -> CommandResult {
        auto r = commands::cmd_force_takeover_port(d->state);
        if (!r) return std::unexpected(r.error());
        return ordered_json(*r);
    };
    rows.push_back(std::move(takeover));

    rows.push_back(
        sync_row("cmd_get_startup_mode", {"mode"}, {},
                 [d](const nlohmann::json&) -> CommandResult { return d->mode->to_json(); }));
    // {"shown": bool}; the window's closing behaviour follows it (the page
    // also hears "tray-changed" with the same record when it changes).
    rows.push_back(
        sync_row("cmd_get_tray_state", {}, {}, [d](const nlohmann::json&) -> CommandResult {
            ordered_json j;
            // tray_shown is optional; calling an empty std::function would throw, so an unset one
            // is answered as false.
            j["shown"] = d->tray_shown ? d->tray_shown() : false;
            return j;
        }));
    return rows;
}

}  // namespace plenwarth::shell
