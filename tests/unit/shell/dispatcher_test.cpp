/*
 * Tests the path of a command from invoke to its reply: name lookup, context check, argument
 * check, handler, and the JSON text handed to the sink. Small tables built from sync_row and
 * async_row cover the dispatcher itself, with Replies recording what came back and on which
 * thread. Sync replies are there when invoke returns; async ones arrive through the main loop, so
 * those tests pump it with test::pump_until before they look. The last test builds the station's
 * real table and compares it with the full list of commands and modes kept here.
 */
#include "shell/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <thread>

#include "shell/command_rows.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "unit/shell/main_loop.hpp"

namespace plenwarth::shell {
namespace {

using commands::ArgSpec;
using commands::ArgType;
using commands::CommandKind;
using commands::CommandResult;
using commands::CommandSpec;
using json = nlohmann::json;

// The kind is left at its default, which the dispatcher treats as sync. Context names the managed
// objects a row needs; an unregistered one makes the call fail before its arguments are read.
CommandSpec sync_row(std::string name, std::vector<ArgSpec> args, commands::SyncHandler h,
                     std::vector<std::string> context = {}) {
    CommandSpec c;
    c.name = std::move(name);
    c.args = std::move(args);
    c.sync = std::move(h);
    c.context = std::move(context);
    return c;
}

// Needs both the kind and the async handler; the handler also receives an executor, through which
// it can run blocking work.
CommandSpec async_row(std::string name, std::vector<ArgSpec> args, commands::AsyncHandler h) {
    CommandSpec c;
    c.name = std::move(name);
    c.kind = CommandKind::Async;
    c.args = std::move(args);
    c.async = std::move(h);
    return c;
}

// Every reply a call received, in order.
struct Replies {
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
    // The sink holds a plain pointer to this object, so Replies has to stay in place until the
    // last reply has come. There is no lock: replies are delivered on the test's thread, which the
    // threads list lets a test check.
    Reply sink() {
        return [this](std::string t) {
            texts.push_back(std::move(t));
            threads.push_back(std::this_thread::get_id());
        };
    }
};

std::unique_ptr<Dispatcher> make(std::vector<CommandSpec> rows, ManagedKeys keys = {}) {
    auto d = Dispatcher::create(std::move(rows), std::move(keys), 4);
    EXPECT_TRUE(d) << d.error();
    return std::move(*d);
}

TEST(Dispatcher, ATableWithARepeatedNameIsAStartupFailure) {
    auto h = [](const json&) -> CommandResult { return nullptr; };
    // The repeat is not next to its twin, so a comparison of neighbours alone would miss it.
    auto d = Dispatcher::create(
        {sync_row("cmd_a", {}, h), sync_row("cmd_b", {}, h), sync_row("cmd_a", {}, h)}, {});
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), "命令表重复：cmd_a");
}

TEST(Dispatcher, NamesMatchExactlyAndAnythingElseIsNotFound) {
    int ran = 0;
    auto d = make({sync_row("cmd_exit_app", {}, [&](const json&) -> CommandResult {
        ++ran;
        return nullptr;
    })});
    // Each name is near the registered one or empty: other case, a blank after or before, a
    // prefix, an extra character. A trimming, case-blind or prefix lookup would run the handler.
    for (const char* name :
         {"CMD_EXIT_APP", "cmd_exit_app ", " cmd_exit_app", "cmd_exit", "cmd_exit_app_", ""}) {
        Replies r;
        d->invoke(name, json::object(), {}, r.sink());
        ASSERT_EQ(r.texts.size(), 1U) << name;
        EXPECT_EQ(json::parse(r.texts[0]),
                  (json{{"err", std::string("Command ") + name + " not found"}}));
    }
    EXPECT_EQ(ran, 0);
    Replies r;
    d->invoke("cmd_exit_app", json::object(), {}, r.sink());
    // A handler's nullptr becomes a JSON null under "ok", so a success without a value still has
    // its key.
    EXPECT_EQ(r.texts, std::vector<std::string>{R"({"ok":null})"});
    EXPECT_EQ(ran, 1);
}

TEST(Dispatcher, ArgumentErrorsNameTheKeyAndTheCommandAndNothingRuns) {
    int ran = 0;
    std::optional<std::uint32_t> seen;
    // "lines" is marked optional by its third field, while "deviceId" gives a name alone and so is
    // a required string.
    auto d = make({sync_row("cmd_get_log_tail", {{"lines", ArgType::Unsigned, true}},
                            [&](const json& a) -> CommandResult {
                                ++ran;
                                // The dispatcher has already checked the type, so the outer result
                                // can be read directly; the inner optional is empty for a key that
                                // is absent or null.
                                seen = *commands::opt_u32_arg(a, "lines");
                                return nullptr;
                            }),
                   sync_row("cmd_set_default_label_printer", {{"deviceId"}},
                            [&](const json&) -> CommandResult {
                                ++ran;
                                return nullptr;
                            })});
    struct Case {
        const char* why;
        const char* cmd;
        json args;
        std::optional<std::string> err;  // nothing: accepted
        std::optional<std::uint32_t> lines;
    };
    // The bound is the 32-bit range: 4294967296 is 2^32, one above the largest value that fits.
    // The text "12" is refused and not converted, while 501 passes, so a cap on the count is no
    // matter of argument checking.
    const std::vector<Case> cases{
        {"negative",
         "cmd_get_log_tail",
         {{"lines", -1}},
         "invalid args `lines` for command `cmd_get_log_tail`: expected an unsigned 32-bit "
         "integer, got -1",
         {}},
        {"fraction",
         "cmd_get_log_tail",
         {{"lines", 2.5}},
         "invalid args `lines` for command `cmd_get_log_tail`: expected an unsigned 32-bit "
         "integer, got 2.5",
         {}},
        {"too big for 32 bits",
         "cmd_get_log_tail",
         {{"lines", 4294967296ULL}},
         "invalid args `lines` for command `cmd_get_log_tail`: expected an unsigned 32-bit "
         "integer, got 4294967296",
         {}},
        {"text",
         "cmd_get_log_tail",
         {{"lines", "12"}},
         "invalid args `lines` for command `cmd_get_log_tail`: expected an unsigned 32-bit "
         "integer, got a string",
         {}},
        {"zero is a count", "cmd_get_log_tail", {{"lines", 0}}, {}, 0},
        {"above the cap is still accepted", "cmd_get_log_tail", {{"lines", 501}}, {}, 501},
        {"null is absent", "cmd_get_log_tail", {{"lines", nullptr}}, {}, {}},
        {"missing is absent", "cmd_get_log_tail", json::object(), {}, {}},
        {"required text missing",
         "cmd_set_default_label_printer",
         json::object(),
         "invalid args `deviceId` for command `cmd_set_default_label_printer`: missing required "
         "key deviceId",
         {}},
        {"a password-like text is not echoed",
         "cmd_set_default_label_printer",
         {{"deviceId", json::array({"s3cret"})}},
         "invalid args `deviceId` for command `cmd_set_default_label_printer`: expected a string, "
         "got a array",
         {}},
    };
    for (const auto& c : cases) {
        // Both are cleared per row, so a value left by an earlier row cannot pass for this one's.
        ran = 0;
        seen.reset();
        Replies r;
        d->invoke(c.cmd, c.args, {}, r.sink());
        ASSERT_EQ(r.texts.size(), 1U) << c.why;
        if (c.err) {
            EXPECT_EQ(json::parse(r.texts[0]), (json{{"err", *c.err}})) << c.why;
            EXPECT_EQ(ran, 0) << c.why;
        } else {
            EXPECT_EQ(r.texts[0], R"({"ok":null})") << c.why;
            EXPECT_EQ(ran, 1) << c.why;
            EXPECT_EQ(seen, c.lines) << c.why;
        }
    }
}

TEST(Dispatcher, ContextIsReadBeforeThePagesArguments) {
    int ran = 0;
    auto row = sync_row("cmd_get_update_status", {{"version"}},
                        [&](const json&) -> CommandResult {
                            ++ran;
                            return nullptr;
                        },
                        {"state", "service"});
    // Registers "state" alone, so of the row's two needs "service" is the one named in the error.
    auto d = make({row}, ManagedKeys{{"state"}});
    Replies r;
    d->invoke("cmd_get_update_status", json::object(), {}, r.sink());  // argument missing too
    ASSERT_EQ(r.texts.size(), 1U);
    EXPECT_EQ(
        json::parse(r.texts[0]),
        (json{{"err", "state `service` is not registered for command `cmd_get_update_status`"}}));
    auto registered = make({row}, ManagedKeys{{"state", "service"}});
    Replies r2;
    registered->invoke("cmd_get_update_status", {{"version", "1"}}, {}, r2.sink());
    EXPECT_EQ(r2.texts, std::vector<std::string>{R"({"ok":null})"});
    EXPECT_EQ(ran, 1);
}

TEST(Dispatcher, EveryCallIsAnsweredOnceEvenWhenItsHandlerThrows) {
    // The four rows end in different ways: an exception with text, a returned error, a thrown
    // value that is no exception, and an exception inside blocking work.
    auto d = make({
        sync_row("cmd_sync_throw", {},
                 [](const json&) -> CommandResult { throw std::runtime_error("boom"); }),
        sync_row("cmd_sync_fail", {},
                 [](const json&) -> CommandResult {
                     return std::unexpected("找不到该打印机的本地配置");
                 }),
        async_row("cmd_async_throw", {},
                  [](commands::CommandExecutor&, const json&) -> CommandResult { throw 42; }),
        async_row("cmd_async_blocking_throw", {},
                  [](commands::CommandExecutor& exec, const json&) -> CommandResult {
                      // run_blocking turns the exception into an error value, so this handler
                      // returns normally, and the reply holds the bare text "device gone" without
                      // the wording for a command that threw.
                      auto r = exec.run_blocking([] { throw std::runtime_error("device gone"); });
                      if (!r) return std::unexpected(r.error());
                      return nullptr;
                  }),
    });
    // A std::map keeps its elements in place when others are added, which the sinks rely on: each
    // holds a pointer to its Replies.
    std::map<std::string, Replies> replies;
    for (const char* n :
         {"cmd_sync_throw", "cmd_sync_fail", "cmd_async_throw", "cmd_async_blocking_throw"})
        d->invoke(n, json::object(), {}, replies[n].sink());
    // The sync replies are already there; the pump is for the async ones, which need the loop to
    // run.
    ASSERT_TRUE(test::pump_until([&] {
        for (auto& [_, r] : replies)
            if (r.texts.empty()) return false;
        return true;
    }));
    // Nothing more arrives later.
    test::pump_until([] { return false; }, std::chrono::milliseconds(100));
    for (auto& [n, r] : replies) ASSERT_EQ(r.texts.size(), 1U) << n;
    EXPECT_EQ(json::parse(replies["cmd_sync_throw"].texts[0]),
              (json{{"err", "命令 cmd_sync_throw 异常结束：boom"}}));
    EXPECT_EQ(json::parse(replies["cmd_sync_fail"].texts[0]),
              (json{{"err", "找不到该打印机的本地配置"}}));
    // The thrown 42 carries no text, so the reply has a fixed phrase in place of the message.
    EXPECT_EQ(json::parse(replies["cmd_async_throw"].texts[0]),
              (json{{"err", "命令 cmd_async_throw 异常结束：（非字符串 panic payload）"}}));
    EXPECT_EQ(json::parse(replies["cmd_async_blocking_throw"].texts[0]),
              (json{{"err", "device gone"}}));
}

TEST(Dispatcher, AsyncRowsRunOffTheLoopAndReplyOnIt) {
    // A two-way signal between test and handlers: started counts the handlers that are running,
    // release lets them finish. Both are atomic because worker threads touch them.
    std::atomic<int> started{0};
    std::atomic<bool> release{false};
    std::set<std::thread::id> handler_threads;
    std::mutex mu;
    auto d = make({async_row("cmd_slow", {{"n", ArgType::Unsigned}},
                             [&](commands::CommandExecutor&, const json& a) -> CommandResult {
                                 {
                                     // Held just for the insert. If it were held through the wait
                                     // below, the handlers would run one after another, and
                                     // started would stay at 1 while the first one waits.
                                     std::lock_guard lock(mu);
                                     handler_threads.insert(std::this_thread::get_id());
                                 }
                                 ++started;
                                 // Bounded: the test releases them all at once.
                                 for (int i = 0; i < 500 && !release; ++i)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                 return json(a["n"]);
                             })});
    Replies r;
    for (int i = 0; i < 3; ++i) d->invoke("cmd_slow", {{"n", i}}, {}, r.sink());
    // invoke() returned at once, with all three running together.
    EXPECT_TRUE(r.texts.empty());
    // All three have to be inside the handler at once; a handler that is not released waits up to
    // about 500 * 10 ms = 5 s.
    ASSERT_TRUE(test::pump_until([&] { return started == 3; }));
    release = true;
    ASSERT_TRUE(test::pump_until([&] { return r.texts.size() == 3; }));
    std::multiset<std::string> got(r.texts.begin(), r.texts.end());
    EXPECT_EQ(got, (std::multiset<std::string>{R"({"ok":0})", R"({"ok":1})", R"({"ok":2})"}));
    // The loop's thread is the test's own, since pump_until runs the loop here.
    for (auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
    // Read without the mutex: the three replies are in, so the handlers have inserted their ids.
    EXPECT_FALSE(handler_threads.contains(std::this_thread::get_id()));
}

TEST(Dispatcher, HandlersSeeTheirCallersWindow) {
    struct Sink final : commands::EventSink {
        std::expected<void, std::string> emit(std::string_view,
                                              const nlohmann::ordered_json&) override {
            return {};
        }
    };
    auto window = std::make_shared<Sink>();
    std::vector<std::string> labels;
    std::vector<bool> same;
    // Copies what it needs out of the context: the pointer belongs to the running call and is null
    // outside one, as the last line of the test checks.
    auto look = [&] {
        const CallContext* c = current_call();
        labels.push_back(c ? c->window_label : "(none)");
        same.push_back(c && c->window == window);
    };
    // Taken by the async handler alone. The sync one has finished inside invoke before cmd_a is
    // sent, so the two do not overlap.
    std::mutex mu;
    auto d =
        make({sync_row("cmd_s", {},
                       [&](const json&) -> CommandResult {
                           look();
                           return nullptr;
                       }),
              async_row("cmd_a", {}, [&](commands::CommandExecutor&, const json&) -> CommandResult {
                  std::lock_guard lock(mu);
                  look();
                  return nullptr;
              })});
    Replies r;
    d->invoke("cmd_s", json::object(), {window, "main"}, r.sink());
    d->invoke("cmd_a", json::object(), {window, "main"}, r.sink());
    ASSERT_TRUE(test::pump_until([&] { return r.texts.size() == 2; }));
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "main"}));
    EXPECT_EQ(same, (std::vector<bool>{true, true}));
    // The sync call ran on this very thread, so the context has to be taken down again when it
    // ends.
    EXPECT_EQ(current_call(), nullptr);
}

// What adds each command of the desktop window that this build does not
// answer yet. Every other name of the window's command set is registered.
const std::map<std::string, std::string>& pending_commands() {
    // Empty now: the whole set is registered.
    static const std::map<std::string, std::string> m;
    // Keyed by command name; the value is only printed in a message. A name put here has to stay
    // in the list below too, and the station table test then expects it to be refused.
    return m;
}

// The window's whole command set with each row's mode; the registered ones
// must be registered with exactly this mode.
const std::vector<std::pair<std::string, std::string>>& all_commands() {
    // A list of pairs and not a map, so that a name entered twice stays visible to the test, which
    // compares the size of the list with that of a set of its names. Adding a command means a new
    // row here and a higher count in the test.
    static const std::vector<std::pair<std::string, std::string>> v{
        {"cmd_get_ws_status", "sync"},
        {"cmd_get_setup_done", "sync"},
        {"cmd_list_configured_printers", "sync"},
        {"cmd_list_configured_scales", "sync"},
        {"cmd_list_scale_presets", "sync"},
        {"cmd_discover_scales", "sync"},
        {"cmd_request_camera_access", "sync"},
        {"cmd_get_boot_notice", "sync"},
        {"cmd_set_default_label_printer", "sync"},
        {"cmd_set_default_document_printer", "sync"},
        {"cmd_set_dezizidado_rtsp_secret", "sync"},
        {"cmd_regenerate_standalone_pairing_code", "sync"},
        {"cmd_restart_app", "sync"},
        {"cmd_exit_app", "sync"},
        {"cmd_open_log_dir", "sync"},
        {"cmd_get_log_tail", "sync"},
        {"cmd_get_log_path", "sync"},
        {"cmd_get_full_log_text", "sync"},
        {"cmd_get_diag_bundle_pending", "sync"},
        {"cmd_get_selfcheck_state", "sync"},
        {"cmd_get_update_status", "sync"},
        {"cmd_mark_app_ready", "sync"},
        {"cmd_get_rollback_info", "sync"},
        {"cmd_clear_auto_update_notice", "sync"},
        {"cmd_dismiss_update_banner", "sync"},
        {"cmd_set_confirm_before_install", "sync"},
        {"cmd_set_update_settings", "sync"},
        {"cmd_get_update_settings", "sync"},
        {"cmd_check_update", "async"},
        {"cmd_download_and_install_update", "async"},
        {"cmd_do_rollback", "async"},
        {"cmd_force_takeover_port", "async"},
        {"cmd_discover_printers", "async"},
        {"cmd_register_printer", "sync"},
        {"cmd_test_print", "async"},
        {"cmd_get_paper_change_impact", "async"},
        {"cmd_set_printer_paper", "sync"},
        {"cmd_set_printer_kind", "sync"},
        {"cmd_remove_printer", "sync"},
        {"cmd_prune_unselected_printers", "sync"},
        {"cmd_read_scale_weight", "sync"},
        {"cmd_register_scale", "sync"},
        {"cmd_set_default_scale", "sync"},
        {"cmd_remove_scale", "sync"},
        {"cmd_scale_test_read", "async"},
        {"cmd_scale_probe_read", "async"},
        {"cmd_start_scale_preview", "async"},
        {"cmd_stop_scale_preview", "sync"},
        {"cmd_get_startup_mode", "sync"},
        {"cmd_get_tray_state", "sync"},
        {"cmd_get_pairing_code", "sync"},
        {"cmd_regenerate_pairing_code", "sync"},
        {"cmd_get_standalone_pairing_code", "sync"},
        {"cmd_complete_setup", "sync"},
        {"cmd_get_hub_info", "async"},
        {"cmd_get_host_info", "async"},
        {"cmd_get_identity_view", "async"},
        {"cmd_get_bindings_view", "async"},
        {"cmd_rename_hub", "async"},
        {"cmd_unbind_binding", "async"},
        {"cmd_force_remove_binding", "async"},
        {"cmd_open_binding_site", "sync"},
        {"cmd_station_settings", "async"},
        {"cmd_station_set_scene_type", "async"},
        {"cmd_station_set_retention", "async"},
        {"cmd_station_unbind", "async"},
        {"cmd_station_factory_reset", "async"},
        {"cmd_get_dezizidado_state", "async"},
        {"cmd_save_dezizidado_settings", "sync"},
        {"cmd_remove_pack_camera", "sync"},
        {"cmd_open_dezizidado_folder", "async"},
        {"cmd_open_camera_privacy_settings", "sync"},
        {"cmd_refresh_camera_discovery", "async"},
        {"cmd_clear_dezizidado_rtsp_secret", "sync"},
        {"cmd_set_vision_rtsp_secret", "sync"},
        {"cmd_clear_vision_rtsp_secret", "sync"},
        {"cmd_dimensioning_status", "async"},
        {"cmd_dimensioning_measure", "async"},
        {"cmd_dimensioning_measure_live", "async"},
        {"cmd_dimensioning_preview", "async"},
        {"cmd_dimensioning_calibrate", "async"},
        {"cmd_dimensioning_calibrate_live", "async"},
        {"cmd_dimensioning_calibrate_dual", "async"},
        {"cmd_dimensioning_flush_queue", "async"},
        {"cmd_dimensioning_history_page", "async"},
        {"cmd_dimensioning_export_csv", "async"},
        {"cmd_dimensioning_redispatch", "async"},
        {"cmd_dimensioning_dispatch_config", "async"},
        {"cmd_dimensioning_set_dispatch", "async"},
        {"cmd_dimensioning_dispatch_test", "async"},
        {"cmd_respond_diag_bundle", "async"},
        {"cmd_send_diag_bundle", "async"},
        {"cmd_run_selfcheck", "async"},
    };
    return v;
}

class StationTable : public test::SandboxTest {};

TEST_F(StationTable, RegistersExactlyTheBuiltCommandsAndRefusesThePendingOnes) {
    // The count is written out, so that a row lost from the list is noticed even if the command is
    // also gone from the table.
    ASSERT_EQ(all_commands().size(), 93U);
    std::set<std::string> names;
    for (const auto& [n, _] : all_commands()) names.insert(n);
    ASSERT_EQ(names.size(), 93U) << "a name is listed twice";
    for (const auto& [n, by] : pending_commands())
        EXPECT_TRUE(names.contains(n)) << n << " (" << by << ")";

    // A default configuration is enough: no registered handler is run in this test, only the rows
    // are read.
    auto state = HubState::create(HubConfig{});
    ShellCommandDeps deps;
    deps.state = state;
    deps.mode = std::make_shared<const StartupMode>();
    auto d = make(station_command_rows(deps, std::make_shared<commands::ScalePreviews>()),
                  station_managed_keys());

    std::map<std::string, std::string> registered;
    for (const auto& row : d->rows()) registered[row.name] = row.mode;
    for (const auto& [name, mode] : all_commands()) {
        if (pending_commands().contains(name)) {
            EXPECT_FALSE(registered.contains(name)) << name;
            Replies r;
            // A pending name has to look like an unknown one to the caller, with the same text as
            // for a misspelt command.
            d->invoke(name, json::object(), {}, r.sink());
            ASSERT_EQ(r.texts.size(), 1U);
            EXPECT_EQ(json::parse(r.texts[0]), (json{{"err", "Command " + name + " not found"}}));
        } else {
            // Asserted before the index below, since operator[] on a map would add an empty entry
            // for an absent name, and that would upset the size check that follows.
            ASSERT_TRUE(registered.contains(name)) << name;
            EXPECT_EQ(registered[name], mode) << name;
        }
    }
    // Nothing beyond the command set is registered.
    for (const auto& [name, _] : registered) EXPECT_TRUE(names.contains(name)) << name;
    // A name both registered and pending would be counted twice and push the sum past the size of
    // the command set.
    EXPECT_EQ(registered.size() + pending_commands().size(), 93U);

    // Context as the command set gives it, for a few rows of each kind.
    std::map<std::string, std::vector<std::string>> context;
    // The names are compared in order. An index by an absent name would give an empty list, but
    // the loop above has already found each name used here.
    for (const auto& row : d->rows()) context[row.name] = row.context;
    EXPECT_EQ(context["cmd_stop_scale_preview"], std::vector<std::string>{"previews"});
    EXPECT_EQ(context["cmd_start_scale_preview"], (std::vector<std::string>{"state", "previews"}));
    EXPECT_EQ(context["cmd_get_startup_mode"], std::vector<std::string>{"mode"});
    EXPECT_EQ(context["cmd_exit_app"], std::vector<std::string>{"app"});
    EXPECT_EQ(context["cmd_register_printer"], std::vector<std::string>{"state"});
    EXPECT_TRUE(context["cmd_discover_printers"].empty());
    EXPECT_TRUE(context["cmd_open_camera_privacy_settings"].empty());
    EXPECT_EQ(context["cmd_open_dezizidado_folder"], std::vector<std::string>{"state"});
    EXPECT_EQ(context["cmd_do_rollback"], std::vector<std::string>{"service"});
    EXPECT_TRUE(context["cmd_get_boot_notice"].empty());

    // The dump for the front end's tests carries the same rows.
    auto dumped = d->rows_json();
    ASSERT_EQ(dumped.size(), registered.size());
    for (const auto& row : dumped) {
        // A field added to the dump has to be added to this count on purpose too.
        EXPECT_EQ(row.size(), 4U);
        EXPECT_EQ(row["mode"], registered[row["name"].get<std::string>()]);
    }
}

}  // namespace
}  // namespace plenwarth::shell
