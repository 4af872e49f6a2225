#include "shell/shell_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/crypto.hpp"
#include "base/desktop_open.hpp"
#include "base/time.hpp"
#include "config/paths.hpp"
#include "packvideo/pv_standalone/pairing_local.hpp"
#include "shell/dispatcher.hpp"
#include "state/hub_state.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth::shell {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

PrinterEntry printer(std::string id, std::string name, std::string kind, bool def = false,
                     bool def_doc = false) {
    PrinterEntry p;
    p.device_id = std::move(id);
    p.name = std::move(name);
    p.kind = std::move(kind);
    p.is_default = def;
    p.is_default_document = def_doc;
    return p;
}

// The shell's rows over a station state in a sandbox HOME, called the way
// the dispatcher calls them (sync rows only here).
class ShellCommandsTest : public test::SandboxTest {
protected:
    // Every test begins with a default configuration; one that needs other settings calls start()
    // again, which replaces the state and the rows.
    void SetUp() override { start(HubConfig{}); }

    // The order matters: the identity is filled in, the file is saved, and only then is cfg moved
    // into the state, so memory and disk begin equal. A failed ASSERT_TRUE leaves this function
    // only, not the test that called it.
    void start(HubConfig cfg) {
        // A complete identity, so that reading the file back changes nothing.
        if (cfg.hub.hub_id.empty()) cfg.hub.hub_id = "hub-local-1";
        if (cfg.hub.token_salt.empty()) cfg.hub.token_salt = "salt";
        // Filled only when empty, so a test that sets its own code, such as ABC234, keeps it.
        if (cfg.hub.pairing_code.empty()) cfg.hub.pairing_code = "234567";
        ASSERT_TRUE(cfg.save());
        state = HubState::create(std::move(cfg));
        ShellCommandDeps deps;
        deps.state = state;
        // A copy taken now: a test that changes the mode member has to call start() again before
        // the rows see it.
        deps.mode = std::make_shared<const StartupMode>(mode);
        deps.log_dir = [this] { return home() / ".trevolan-hub"; };
        // The path is recorded before the error is looked at, so a refused opening is counted in
        // opened too. open_error is read at each call, so a test can set it after start().
        deps.open_folder = [this](const fs::path& p) -> Status {
            opened.push_back(p);
            if (open_error) return fail(*open_error);
            return {};
        };
        deps.discover_scales = [] { return std::vector<DiscoveredScale>{}; };
        deps.request_exit = [this] { ++exits; };
        deps.restart = [] { return std::string("重启失败：No such file or directory"); };
        // Rows of an earlier start() were built over the earlier state, so none of them may stay
        // in the map.
        rows.clear();
        // std::move is only a cast here; the key is read from r.name before the assignment takes
        // the row's contents, so the name is still whole.
        for (auto& r : shell_commands(std::move(deps))) rows[r.name] = std::move(r);
    }

    // Calls a sync row and returns {"ok": value} or {"err": message}, so one comparison covers
    // both outcome and content. An unknown name makes at() throw, which fails the test. The checks
    // on kind and arguments don't stop the call.
    json call(const std::string& name, const json& args = json::object()) {
        auto& row = rows.at(name);
        EXPECT_EQ(row.kind, commands::CommandKind::Sync) << name;
        for (const auto& a : row.args) {
            // A null pointer stands for an argument that was not given, which arg_fits can tell
            // from one given as JSON null.
            const json* v = args.contains(a.name) ? &args.at(a.name) : nullptr;
            EXPECT_TRUE(commands::arg_fits(a, v)) << name << " " << a.name;
        }
        auto r = row.sync(args);
        // Dumping and parsing again gives a plain json value, whose comparison ignores key order.
        // A test that cares about the order has to call the row itself and compare the dump.
        return r ? json{{"ok", json::parse(r->dump())}} : json{{"err", r.error()}};
    }

    // Reads the file afresh at each call, so it shows what was really written and not what the
    // state holds in memory.
    HubConfig saved() {
        auto c = HubConfig::load_or_init();
        EXPECT_TRUE(c) << c.error();
        return std::move(*c);
    }

    std::shared_ptr<HubState> state;
    StartupMode mode;
    std::map<std::string, commands::CommandSpec> rows;
    std::vector<fs::path> opened;
    // While set, open_folder fails with this text.
    std::optional<std::string> open_error;
    int exits = 0;
};

TEST_F(ShellCommandsTest, WsStatusWithoutOwnersAnswersNulls) {
    EXPECT_EQ(
        call("cmd_get_ws_status"),
        (json{
            {"ok", {{"state", "starting"}, {"port_owner", nullptr}, {"port_takeover", nullptr}}}}));
    // The takeover and the owner are separate records: setting only the first must leave
    // port_owner null in the answer.
    PortOwnerInfo owner;
    owner.kind = PortOwnerKind::OwnLegacy;
    owner.pid = 42;
    state->set_port_takeover(owner);
    state->set_ws_status(WsStatus::Running);
    auto r = call("cmd_get_ws_status")["ok"];
    EXPECT_EQ(r["state"], "running");
    EXPECT_EQ(r["port_owner"], nullptr);
    EXPECT_EQ(r["port_takeover"]["kind"], "own_legacy");
    EXPECT_EQ(r["port_takeover"]["pid"], 42);
}

// A default is set by device id, so two entries sharing an id are flagged together, and a printer
// of the wrong kind is refused by name.
TEST_F(ShellCommandsTest, DefaultPrintersFlagExactlyTheMatchingIdAndCheckTheKind) {
    HubConfig cfg;
    cfg.printers = {printer("net:a", "Zebra A", "label", true, false),
                    printer("net:b", "Laser B", "document", false, true),
                    printer("net:c", "Zebra C", "label"),
                    printer("net:c", "Zebra C twin", "label")};
    // Replaces the state made by SetUp; the expected vectors below follow the order of these four
    // printers.
    start(std::move(cfg));
    struct Case {
        const char* why;
        const char* cmd;
        const char* id;
        std::optional<std::string> err;
        std::vector<bool> is_default;
        std::vector<bool> is_default_document;
    };
    // The cases share one state and run in order, so each expectation includes what earlier cases
    // did. The three refusals leave the label default on net:a; the fourth case moves it to both
    // net:c entries, and the fifth still expects it there.
    const std::vector<Case> cases{
        {"document printer as label",
         "cmd_set_default_label_printer",
         "net:b",
         "「Laser B」是普通打印机，不能设为默认标签打印机",
         {true, false, false, false},
         {false, true, false, false}},
        {"unknown id",
         "cmd_set_default_label_printer",
         "net:x",
         "找不到该打印机的本地配置",
         {true, false, false, false},
         {false, true, false, false}},
        {"label printer as document",
         "cmd_set_default_document_printer",
         "net:a",
         "「Zebra A」是标签打印机，不能设为默认普通打印机",
         {true, false, false, false},
         {false, true, false, false}},
        {"every entry with the id is flagged",
         "cmd_set_default_label_printer",
         "net:c",
         {},
         {false, false, true, true},
         {false, true, false, false}},
        {"document default leaves label flags",
         "cmd_set_default_document_printer",
         "net:b",
         {},
         {false, false, true, true},
         {false, true, false, false}},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, {{"deviceId", c.id}});
        if (c.err) {
            EXPECT_EQ(r, (json{{"err", *c.err}})) << c.why;
        } else {
            ASSERT_TRUE(r.contains("ok")) << c.why << r;
            // Success answers with a list as long as the printer list, twins included.
            EXPECT_EQ(r["ok"].size(), 4U) << c.why;
        }
        // Memory and file are both checked after each case, so a refusal that changed either one,
        // or a success that reached only one of them, would show.
        for (const HubConfig& seen : {state->config.snapshot(), saved()}) {
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_EQ(seen.printers[i].is_default, c.is_default[i]) << c.why << " #" << i;
                EXPECT_EQ(seen.printers[i].is_default_document, c.is_default_document[i])
                    << c.why << " #" << i;
            }
        }
    }
}

TEST_F(ShellCommandsTest, PackCameraLoginNeedsAPasswordAndAnAlignedCamera) {
    const std::string not_aligned =
        "这台电脑还没有对齐云端登记的相机：请先在 WMS "
        "打包台把相机登记到这台电脑，稍等片刻再回来填凭证";
    struct Case {
        const char* why;
        std::optional<std::string> camera_id;
        const char* user;
        const char* password;
        std::optional<std::string> err;
    };
    // The first case lacks both password and camera, which fixes the order of the checks: the
    // password error wins. A camera id of blanks counts as none. The last case shows that the user
    // name is trimmed, "  admin " to "admin", while the password is kept as typed.
    const std::vector<Case> cases{
        {"empty password fails first", std::nullopt, "u", "", "还没有填写摄像头密码，凭证未保存"},
        {"no camera", std::nullopt, "u", "p", not_aligned},
        {"blank camera", "   ", "u", "p", not_aligned},
        {"a single space is a password", "cam-1", "  admin ", " ", {}},
    };
    for (const auto& c : cases) {
        HubConfig cfg;
        cfg.dezizidado.camera_id = c.camera_id;
        // A new state and file for each case, so no credential carries over from the one before.
        start(std::move(cfg));
        auto r = call("cmd_set_dezizidado_rtsp_secret",
                      {{"username", c.user}, {"password", c.password}});
        if (c.err) {
            EXPECT_EQ(r, (json{{"err", *c.err}})) << c.why;
            // A refusal must leave no credential on disk, not even under the blank id that was
            // configured.
            EXPECT_FALSE(saved().has_rtsp_secret(c.camera_id.value_or(""))) << c.why;
        } else {
            EXPECT_EQ(r, (json{{"ok", nullptr}})) << c.why;
            // Kept in a named object because the next line takes a pointer from it, which must not
            // come from a temporary.
            const HubConfig on_disk = saved();
            const auto* s = on_disk.rtsp_secret(*c.camera_id);
            ASSERT_NE(s, nullptr) << c.why;
            EXPECT_EQ(s->username, "admin");
            EXPECT_EQ(s->password, " ");
        }
    }
}

// Rotation touches the configuration and a separate record file, and it counts only if both are
// written; otherwise the configuration goes back to what it was.
TEST_F(ShellCommandsTest, StandalonePairingCodeIsRotatedAndRecordedOrTheOldOneRestored) {
    HubConfig off;
    off.hub.pairing_code = "ABC234";
    start(std::move(off));
    // With standalone mode off the call is refused before anything changes, so the file keeps its
    // code.
    EXPECT_EQ(call("cmd_regenerate_standalone_pairing_code"), (json{{"err", "独立模式未启用"}}));
    EXPECT_EQ(saved().hub.pairing_code, "ABC234");

    HubConfig on;
    on.hub.pairing_code = "ABC234";
    on.standalone.enabled = true;
    start(std::move(on));
    auto r = call("cmd_regenerate_standalone_pairing_code");
    ASSERT_TRUE(r.contains("ok")) << r;
    const std::string code = r["ok"];
    EXPECT_NE(code, "ABC234");
    EXPECT_EQ(saved().hub.pairing_code, code);
    // The replaced code is kept as the previous one.
    EXPECT_EQ(saved().hub.pairing_code_prev, "ABC234");
    const fs::path file = config_dir() / "standalone" / "standalone-pairing.json";
    const std::string text = test::read_all(file);
    auto j = json::parse(text);
    // The record holds the SHA-256 of the code in hex under this key, and it must belong to the
    // code just returned.
    EXPECT_EQ(j["pairing_code_hash"], sha256_hex(code));
    EXPECT_TRUE(j["issued_at"].get<std::string>().ends_with("Z"));
    // Looks at the raw text, since parsing would hide the layout: indented by two spaces, with a
    // space after the colon.
    EXPECT_NE(text.find("\n  \"pairing_code_hash\": "), std::string::npos) << text;

    // The record cannot be written (a file where its folder belongs): the old
    // code comes back, in memory and in the file.
    fs::remove_all(config_dir() / "standalone");
    test::write_all(config_dir() / "standalone", "not a folder");
    // Taken after the successful rotation, so it holds the new code and ABC234 as the previous
    // one. Comparing the whole hub section shows that both come back, not just the current code.
    const auto before = saved().hub;
    auto failed = call("cmd_regenerate_standalone_pairing_code");
    ASSERT_TRUE(failed.contains("err")) << failed;
    // Only the fixed start of the message is compared; the cause that follows is left open.
    EXPECT_TRUE(failed["err"].get<std::string>().starts_with(
        "配对码已生成但独立模式缓存同步失败，已恢复旧码："))
        << failed;
    EXPECT_EQ(saved().hub, before);
    EXPECT_EQ(state->config.snapshot().hub, before);
}

TEST_F(ShellCommandsTest, LogTailCountsAndLogFiles) {
    const fs::path logs = home() / ".trevolan-hub";
    fs::create_directories(logs);
    std::string text;
    // 600 lines, more than the cap of 500, so that the capped case really cuts something off.
    for (int i = 1; i <= 600; ++i) text += "line " + std::to_string(i) + "\n";
    test::write_all(logs / "hub.log", text);
    struct Case {
        const char* why;
        json args;
        std::size_t count;
        std::string last;
    };
    const std::vector<Case> cases{
        {"absent", json::object(), 100, "line 600"},
        {"null", {{"lines", nullptr}}, 100, "line 600"},
        {"zero", {{"lines", 0}}, 0, ""},
        {"capped", {{"lines", 501}}, 500, "line 600"},
        {"small", {{"lines", 3}}, 3, "line 600"},
    };
    for (const auto& c : cases) {
        auto r = call("cmd_get_log_tail", c.args);
        ASSERT_TRUE(r.contains("ok")) << c.why << r;
        EXPECT_EQ(r["ok"].size(), c.count) << c.why;
        // An empty array has no last element to read, so the zero case stops at the count.
        if (c.count > 0) {
            EXPECT_EQ(r["ok"].back(), c.last) << c.why;
        }
    }
    // Fewer lines than asked for gives what there is, and the final newline adds no empty entry.
    test::write_all(logs / "hub.log", "a\nb\n");
    EXPECT_EQ(call("cmd_get_log_tail", {{"lines", 100}}), (json{{"ok", {"a", "b"}}}));
    EXPECT_EQ(call("cmd_get_log_path"), (json{{"ok", (logs / "hub.log").string()}}));
    auto full = call("cmd_get_full_log_text");
    ASSERT_TRUE(full.contains("ok")) << full;
    // A substring search, because the full text may hold more than the log's own lines.
    EXPECT_NE(full["ok"].get<std::string>().find("a\nb"), std::string::npos);
}

// The umask of 022 would turn a plain mkdir into 0755, so finding 0700 shows that the folder gets
// its mode on purpose.
TEST_F(ShellCommandsTest, OpenLogDirCreatesAPrivateFolderThenOpensIt) {
    const fs::path logs = home() / ".trevolan-hub";
    ::umask(022);
    EXPECT_EQ(call("cmd_open_log_dir"), (json{{"ok", nullptr}}));
    struct stat st {};
    ASSERT_EQ(::stat(logs.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    // Exactly one opening, with the folder itself and not the log file.
    EXPECT_EQ(opened, std::vector<fs::path>{logs});

    // The folder exists by now, so this failure comes from the opener, whose text is passed on
    // after a prefix.
    open_error = "No such file or directory";
    EXPECT_EQ(call("cmd_open_log_dir"),
              (json{{"err", "打开日志文件夹失败：No such file or directory"}}));

    // A file where the folder belongs.
    fs::remove_all(logs);
    // open_error is still set, so the prefix tells the two failures apart: this one comes from
    // making the folder, before any attempt to open it.
    test::write_all(logs, "x");
    auto r = call("cmd_open_log_dir");
    ASSERT_TRUE(r.contains("err"));
    EXPECT_TRUE(r["err"].get<std::string>().starts_with("日志文件夹建不出来：")) << r;
}

TEST_F(ShellCommandsTest, TheDesktopOpenerRunsXdgOpenWithThePathAlone) {
    test::TempDir bin;
    const fs::path record = bin.path() / "args.txt";
    // The tool writes its argument count and first argument to a temporary name and then renames
    // it, so the waiting loop below can't find the record half written.
    test::make_fake_tool(bin.path(), "xdg-open",
                         "printf '%s\\n' \"$#\" \"$1\" > " + record.string() + ".tmp && mv " +
                             record.string() + ".tmp " + record.string());
    // The fake's folder comes first so that it wins over a real xdg-open; the system folders stay
    // because the script needs mv.
    test::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
    // The space in the name would split the path in two if it went through a shell unquoted; the
    // record must show a count of 1.
    ASSERT_TRUE(open_with_desktop(home() / "my logs"));
    // The tool may still be running when the opener returns, so the record is awaited for up to
    // 500 times 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(test::read_all(record), "1\n" + (home() / "my logs").string() + "\n");

    // The only folder searched doesn't exist, so not even the fake is found and the failure must
    // reach the caller.
    test::ScopedEnv nothing("PATH", bin.path().string() + "/none");
    auto r = open_with_desktop(home());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(ShellCommandsTest, BundleAnswersWithoutACloudStayLocal) {
    // Runs the work on the calling thread before returning, so the async rows have finished by the
    // time they answer and nothing has to be awaited.
    struct Inline : commands::CommandExecutor {
        std::expected<void, std::string> run_blocking(std::function<void()> work) override {
            work();
            return {};
        }
    } exec;
    state->bundle_requests.set({BundleRequest{"r-1", 24, std::nullopt, std::nullopt}});
    // Taken from the map directly, because call() accepts sync rows only.
    const auto& respond = rows.at("cmd_respond_diag_bundle");
    EXPECT_EQ(respond.kind, commands::CommandKind::Async);
    auto r = respond.async(exec, json{{"requestId", "r-1"}, {"approved", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    // An answered request leaves the pending list even though no cloud is connected.
    EXPECT_TRUE(state->bundle_requests.get().empty());
    auto s = rows.at("cmd_send_diag_bundle").async(exec, json::object());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error(), "这台电脑还没连上云端，诊断发不出去。先确认 Plenwarth 已配对联网再试。");
}

// The window hides on close only while a tray host shows the icon; the page
// words its closing line from this answer, which follows the tray as it
// registers with a host and loses it.
TEST_F(ShellCommandsTest, TrayStateFollowsTheTraysHost) {
    start(HubConfig{});
    EXPECT_EQ(call("cmd_get_tray_state"), (json{{"ok", {{"shown", false}}}}));
    // The flag is set by a free function and not through the state, and the row reads it anew at
    // each call, so no start() is needed between the changes.
    set_tray_icon_shown(true);
    EXPECT_EQ(call("cmd_get_tray_state"), (json{{"ok", {{"shown", true}}}}));
    set_tray_icon_shown(false);
    EXPECT_EQ(call("cmd_get_tray_state"), (json{{"ok", {{"shown", false}}}}));
}

TEST_F(ShellCommandsTest, PendingBundlesStartupModeExitAndRestart) {
    EXPECT_EQ(call("cmd_get_diag_bundle_pending"), (json{{"ok", json::array()}}));
    // Fields without a value are left out of the answer instead of being null: r-1 shows only id
    // and hours, while r-2 shows all four.
    state->bundle_requests.set({BundleRequest{"r-1", 24, std::nullopt, std::nullopt},
                                BundleRequest{"r-2", 6, "slow printer", "2025-03-01T08:00:00Z"}});
    EXPECT_EQ(call("cmd_get_diag_bundle_pending"),
              (json{{"ok",
                     {{{"id", "r-1"}, {"hours", 24}},
                      {{"id", "r-2"},
                       {"hours", 6},
                       {"note", "slow printer"},
                       {"requested_at", "2025-03-01T08:00:00Z"}}}}}));

    mode.mode = "yielded";
    mode.cls = "family";
    mode.peer_version = "0.2.31";
    mode.probe_attempts = 1;
    mode.probe_summary = "family/ok/3ms";
    // start() copies the mode member, so the new values reach the rows only through this call.
    start(HubConfig{});
    // Compares the dumped text because the key order is part of the expectation, and call() would
    // lose it.
    EXPECT_EQ(rows.at("cmd_get_startup_mode").sync(json::object())->dump(),
              R"({"mode":"yielded","class":"family","peer_version":"0.2.31","probe_attempts":1,)"
              R"("probe_summary":"family/ok/3ms","port_takeover":false})");

    EXPECT_EQ(call("cmd_exit_app"), (json{{"ok", nullptr}}));
    EXPECT_EQ(exits, 1);
    EXPECT_EQ(call("cmd_restart_app"), (json{{"err", "重启失败：No such file or directory"}}));
    EXPECT_EQ(call("cmd_request_camera_access"), (json{{"ok", nullptr}}));
    EXPECT_EQ(call("cmd_discover_scales"), (json{{"ok", json::array()}}));
    EXPECT_EQ(call("cmd_list_scale_presets")["ok"].size(), 6U);
    EXPECT_EQ(call("cmd_get_setup_done"), (json{{"ok", false}}));
}

}  // namespace
}  // namespace plenwarth::shell
