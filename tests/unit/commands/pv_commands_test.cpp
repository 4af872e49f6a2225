#include "commands/pv_commands.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/clock.hpp"
#include "base/time.hpp"
#include "commands/command_table.hpp"
#include "config/paths.hpp"
#include "devices/scale_engine.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "unit/commands/inline_executor.hpp"

namespace plenwarth::commands {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::InlineExecutor;

// The packing-video rows of the device table over a configuration in the
// sandbox's data folder.
class PvCommands : public test::SandboxTest {
protected:
    void SetUp() override { build({}); }

    void build(HubConfig cfg, std::function<Status(const std::string&)> open = {}) {
        store_ = std::make_shared<LockedConfigStore>(std::move(cfg));
        // A listing that counts its runs and answers what the test set.
        CameraListing listing;
        listing.devices = [this] {
            ++device_listings_;
            return listed_;
        };
        listing.modes = [this](std::string_view device) {
            mode_listings_.emplace_back(device);
            return modes_;
        };
        clock_ = std::make_shared<ManualClock>();
        handle_ = DeziZidadoHandle::create(clock_, std::move(listing));
        DeviceCommandDeps deps;
        deps.store = store_;
        deps.engine = ScaleEngine::create();
        deps.previews = std::make_shared<ScalePreviews>();
        deps.dezizidado = handle_;
        rows_.clear();
        device_rows_.clear();
        for (auto& r : device_commands(deps)) {
            device_rows_.insert(r.name);
            rows_.emplace(r.name, std::move(r));
        }
        // The same rows with the system's camera permission fixed and, when
        // given, a recording opener in place of xdg-open.
        PvCommandDeps pv;
        pv.store = store_;
        pv.handle = handle_;
        pv.camera_access = [this] { return access_; };
        if (open) pv.open = std::move(open);
        for (auto& r : pv_commands(std::move(pv))) {
            EXPECT_TRUE(device_rows_.contains(r.name)) << r.name << " is not in the device table";
            rows_.insert_or_assign(r.name, std::move(r));
        }
    }

    CommandResult run(const std::string& name, json args = json::object()) {
        const auto& row = rows_.at(name);
        // The dispatcher refuses arguments that do not fit before a row runs.
        for (const auto& a : row.args) {
            const json* v = args.contains(a.name) ? &args[a.name] : nullptr;
            if (!arg_fits(a, v)) return std::unexpected("refused: " + arg_misfit(a, v));
        }
        if (row.kind == CommandKind::Sync) return row.sync(args);
        InlineExecutor exec;
        return row.async(exec, args);
    }

    HubConfig saved_config() const {
        auto cfg = HubConfig::from_toml(test::read_all(config_path()));
        EXPECT_TRUE(cfg.has_value()) << cfg.error();
        return cfg ? std::move(*cfg) : HubConfig{};
    }

    HubConfig memory() const { return store_->snapshot(); }

    std::shared_ptr<LockedConfigStore> store_;
    std::shared_ptr<ManualClock> clock_;
    std::shared_ptr<DeziZidadoHandle> handle_;
    std::vector<DiscoveredDevice> listed_;
    std::vector<VideoMode> modes_;
    int device_listings_ = 0;
    std::vector<std::string> mode_listings_;
    std::map<std::string, CommandSpec> rows_;
    std::set<std::string> device_rows_;
    CameraAccess access_ = CameraAccess::Granted;
};

json settings(json changes = json::object()) {
    json a = {{"enabled", true}, {"sourceType", "uvc"}, {"device", "0"},
              {"ringHours", 72}, {"diskCapGb", 100},    {"width", 1280},
              {"height", 720},   {"fps", 30},           {"captureAuto", false}};
    a.update(changes);
    return a;
}

TEST_F(PvCommands, RowsAndTheirKinds) {
    const std::map<std::string, CommandKind> want{
        {"cmd_get_dezizidado_state", CommandKind::Async},
        {"cmd_open_dezizidado_folder", CommandKind::Async},
        {"cmd_refresh_camera_discovery", CommandKind::Async},
        {"cmd_open_camera_privacy_settings", CommandKind::Sync},
        {"cmd_clear_dezizidado_rtsp_secret", CommandKind::Sync},
        {"cmd_set_vision_rtsp_secret", CommandKind::Sync},
        {"cmd_clear_vision_rtsp_secret", CommandKind::Sync},
        {"cmd_save_dezizidado_settings", CommandKind::Sync},
        {"cmd_remove_pack_camera", CommandKind::Sync},
    };
    for (const auto& [name, kind] : want) {
        ASSERT_TRUE(rows_.contains(name)) << name;
        EXPECT_EQ(rows_.at(name).kind, kind) << name;
    }
}

TEST_F(PvCommands, SettingsAreCheckedThenSavedWithoutTheEnabledFlag) {
    HubConfig cfg;
    cfg.dezizidado.enabled = false;
    cfg.dezizidado.width = 1920, cfg.dezizidado.height = 1080, cfg.dezizidado.fps = 25;
    build(std::move(cfg));

    struct Case {
        const char* why;
        json changes;
        std::string error;  // empty: saved
    };
    const Case cases[] = {
        {"size", {{"width", 100}}, "分辨率要在 160 到 7680 之间"},
        {"rate", {{"fps", 121}}, "帧率要在 1 到 120 之间"},
        {"retention", {{"ringHours", 8761}}, "保留时长要在 1 小时到 1 年之间"},
        {"cap", {{"diskCapGb", 0}}, "容量上限要在 1 GB 到 1048576 GB 之间"},
        {"type", {{"sourceType", "lavfi"}}, "相机类型不支持：请选择本机摄像头或网络摄像头"},
        {"address",
         {{"sourceType", "rtsp"}, {"device", "cam/live"}},
         "网络摄像头要填 rtsp:// 开头的地址，或改选本机摄像头"},
        {"login in the address",
         {{"sourceType", "rtsp"}, {"device", "rtsp://admin:secret@cam/live"}},
         "地址里不要带账号密码：账号密码请填到下方凭证栏，只存这台电脑的保险库"},
        {"negative retention is a number the form carries",
         {{"ringHours", -1}},
         "保留时长要在 1 小时到 1 年之间"},
        {"a mistyped argument never reaches the row", {{"ringHours", "72"}}, "refused"},
        {"a negative size never reaches the row", {{"width", -1}}, "refused"},
    };
    const auto before = memory();
    for (const auto& c : cases) {
        auto got = run("cmd_save_dezizidado_settings", settings(c.changes));
        ASSERT_FALSE(got.has_value()) << c.why;
        EXPECT_TRUE(got.error().starts_with(c.error)) << c.why << ": " << got.error();
        EXPECT_EQ(memory(), before) << c.why << ": a refusal changes nothing";
        EXPECT_FALSE(fs::exists(config_path())) << c.why << ": nothing saved";
    }

    auto ok =
        run("cmd_save_dezizidado_settings", settings({{"sourceType", " RTSP "},
                                                      {"device", " RTSP://Cam:554/live@main "},
                                                      {"ringHours", 8760},
                                                      {"diskCapGb", 1048576},
                                                      {"width", 640},
                                                      {"height", 480},
                                                      {"fps", 15}}));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_TRUE(ok->is_null());
    const auto stored = saved_config().dezizidado;
    EXPECT_EQ(stored.source_type, "rtsp");
    EXPECT_EQ(stored.device, "RTSP://Cam:554/live@main");
    EXPECT_EQ(stored.ring_hours, 8760);
    EXPECT_EQ(stored.disk_cap_gb, 1048576U);
    EXPECT_EQ(std::tie(stored.width, stored.height, stored.fps), std::make_tuple(640U, 480U, 15U));
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(memory().dezizidado, stored);

    // With automatic capture the stored size and rate stay, whatever is sent.
    ok = run("cmd_save_dezizidado_settings",
             settings({{"captureAuto", true}, {"width", 0}, {"height", 0}, {"fps", 0}}));
    ASSERT_TRUE(ok) << ok.error();
    const auto again = saved_config().dezizidado;
    EXPECT_TRUE(again.capture_auto);
    EXPECT_EQ(std::tie(again.width, again.height, again.fps), std::make_tuple(640U, 480U, 15U));
    EXPECT_EQ(again.source_type, "uvc");
}

TEST_F(PvCommands, VisionLoginIsStoredTrimmedWithThePasswordAsGivenAndNeverLogged) {
    test::LogCapture log;
    const std::string password = " pa55 w0rd ";
    auto got = run("cmd_set_vision_rtsp_secret",
                   {{"sourceId", "  vis-1 "}, {"username", " admin "}, {"password", password}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    const auto cfg = saved_config();
    ASSERT_EQ(cfg.vision_rtsp_secrets.size(), 1U);
    EXPECT_EQ(cfg.vision_rtsp_secrets[0], (RtspSecretEntry{"vis-1", "admin", password}));
    const auto text = test::read_all(config_path());
    EXPECT_NE(text.find("vis-1"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(config_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U) << "the logins file is the user's alone";

    // An empty user name is fine; only the password must be there.
    got = run("cmd_set_vision_rtsp_secret",
              {{"sourceId", "vis-2"}, {"username", ""}, {"password", "x"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(saved_config().vision_rtsp_secrets.size(), 2U);

    for (const auto& line : log.lines()) EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
}

TEST_F(PvCommands, CredentialRefusalsChangeNothing) {
    struct Case {
        const char* why;
        const char* command;
        json args;
        std::string error;
    };
    const Case cases[] = {
        {"set without a camera",
         "cmd_set_vision_rtsp_secret",
         {{"sourceId", "  "}, {"username", "u"}, {"password", "p"}},
         "还没有指定要录入凭证的相机，凭证未保存"},
        {"set without a password (not trimmed: blanks are a password)",
         "cmd_set_vision_rtsp_secret",
         {{"sourceId", "vis-1"}, {"username", "u"}, {"password", ""}},
         "还没有填写摄像头密码，凭证未保存"},
        {"camera checked before password",
         "cmd_set_vision_rtsp_secret",
         {{"sourceId", ""}, {"username", "u"}, {"password", ""}},
         "还没有指定要录入凭证的相机，凭证未保存"},
        {"clear without a camera",
         "cmd_clear_vision_rtsp_secret",
         {{"sourceId", " \t"}},
         "还没有指定要清除凭证的相机"},
        {"packing camera not linked", "cmd_clear_dezizidado_rtsp_secret", json::object(),
         "这台电脑还没有对齐云端登记的相机，没有可清除的凭证"},
        {"password of the wrong type",
         "cmd_set_vision_rtsp_secret",
         {{"sourceId", "vis-1"}, {"username", "u"}, {"password", 5}},
         "refused"},
    };
    const auto before = memory();
    for (const auto& c : cases) {
        auto got = run(c.command, c.args);
        ASSERT_FALSE(got.has_value()) << c.why;
        EXPECT_TRUE(got.error().starts_with(c.error)) << c.why << ": " << got.error();
        EXPECT_EQ(memory(), before) << c.why;
        EXPECT_FALSE(fs::exists(config_path())) << c.why;
    }
    auto blanks = run("cmd_set_vision_rtsp_secret",
                      {{"sourceId", "vis-1"}, {"username", ""}, {"password", "  "}});
    EXPECT_TRUE(blanks) << "a password of blanks is a password";
}

TEST_F(PvCommands, ClearingLoginsKeepsTheOthersAndSaves) {
    HubConfig cfg;
    cfg.dezizidado.camera_id = " cam-1 ";
    cfg.set_rtsp_secret(" cam-1 ", "u", "p1");
    cfg.set_rtsp_secret("cam-1", "u", "p2");
    cfg.set_rtsp_secret("cam-2", "u", "p3");
    cfg.set_vision_rtsp_secret("vis-1", "u", "p4");
    cfg.set_vision_rtsp_secret("vis-2", "u", "p5");
    build(std::move(cfg));

    ASSERT_TRUE(run("cmd_clear_dezizidado_rtsp_secret"));
    auto saved = saved_config();
    // Removed under the id as stored, blanks and all.
    std::vector<std::string> left;
    for (const auto& e : saved.dezizidado_rtsp_secrets) left.push_back(e.camera_id);
    EXPECT_EQ(left, (std::vector<std::string>{"cam-1", "cam-2"}));

    ASSERT_TRUE(run("cmd_clear_vision_rtsp_secret", {{"sourceId", " vis-1 "}}));
    saved = saved_config();
    ASSERT_EQ(saved.vision_rtsp_secrets.size(), 1U);
    EXPECT_EQ(saved.vision_rtsp_secrets[0].camera_id, "vis-2");

    // An unknown id saves the unchanged record and answers null.
    fs::remove(config_path());
    auto got = run("cmd_clear_vision_rtsp_secret", {{"sourceId", "nobody"}});
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    EXPECT_TRUE(fs::exists(config_path()));
    EXPECT_EQ(saved_config().vision_rtsp_secrets.size(), 1U);
}

TEST_F(PvCommands, ABlankCameraIdIsNotLinked) {
    HubConfig cfg;
    cfg.dezizidado.camera_id = "   ";
    cfg.set_rtsp_secret("   ", "u", "p");
    build(std::move(cfg));
    auto got = run("cmd_clear_dezizidado_rtsp_secret");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "这台电脑还没有对齐云端登记的相机，没有可清除的凭证");
    EXPECT_EQ(memory().dezizidado_rtsp_secrets.size(), 1U);
}

TEST_F(PvCommands, AFailedSaveAnswersItsTextAndKeepsTheChangeInMemory) {
    // The data folder's place is taken by a file: the save cannot create it.
    fs::create_directories(config_dir().parent_path());
    test::write_all(config_dir(), "in the way");
    auto got = run("cmd_set_vision_rtsp_secret",
                   {{"sourceId", "vis-1"}, {"username", "u"}, {"password", "s3cr3t-pw"}});
    ASSERT_FALSE(got);
    EXPECT_FALSE(got.error().empty());
    EXPECT_EQ(got.error().find("s3cr3t"), std::string::npos) << got.error();
    ASSERT_EQ(memory().vision_rtsp_secrets.size(), 1U);
    EXPECT_EQ(memory().vision_rtsp_secrets[0].camera_id, "vis-1");
}

TEST_F(PvCommands, RemovingTheLocalCamera) {
    HubConfig cfg;
    cfg.dezizidado.camera_id = "cam-1";
    cfg.dezizidado.device = "0";
    cfg.set_rtsp_secret("cam-1", "u", "p");
    cfg.set_rtsp_secret("cam-2", "u", "p");
    build(std::move(cfg));
    test::LogCapture log;

    auto got = run("cmd_remove_pack_camera");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    const auto saved = saved_config();
    EXPECT_FALSE(saved.dezizidado.camera_id.has_value());
    EXPECT_EQ(saved.dezizidado.device, "");
    ASSERT_EQ(saved.dezizidado_rtsp_secrets.size(), 1U);
    EXPECT_EQ(saved.dezizidado_rtsp_secrets[0].camera_id, "cam-2");
    EXPECT_EQ(log.matching("已移除本机配置的摄像头（本地登记）").size(), 1U);

    got = run("cmd_remove_pack_camera");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "本机没有已配置的摄像头");
}

DiscoveredDevice listed(std::string id, std::string label) { return discovered(id, label); }

TEST_F(PvCommands, StateViewGathersSettingsStatusCamerasAndStorage) {
    HubConfig cfg;
    cfg.dezizidado.camera_id = "cam-1";
    cfg.dezizidado.device = "";
    cfg.dezizidado.segments_dir = (home() / "pv").string();
    cfg.set_rtsp_secret("cam-1", "u", "p");
    CameraIdentityEntry id;
    id.descriptor = "1";
    id.label = "USB Camera";
    id.local_key = "map:desk";
    id.capability_override = "depth";
    cfg.camera_identity_map = {id};
    build(std::move(cfg));
    listed_ = {listed("0", "Capture screen 0"), listed("1", "USB Camera")};
    modes_ = {{1280, 720, 30, std::nullopt}};
    handle_->set_report_overlay("cloud_disabled", 4);
    handle_->set_cloud_desired(false);
    handle_->update_status([](RecorderStatus& st) {
        st.disk_used_bytes = 42;
        st.last_segment_at = *parse_rfc3339("2026-03-01T08:15:30.5Z");
    });

    auto got = run("cmd_get_dezizidado_state");
    ASSERT_TRUE(got) << got.error();
    const json j = json::parse(got->dump());
    EXPECT_EQ(got->dump(), j.dump()) << "keys ascending at every level";
    EXPECT_EQ(j["enabled"], false);
    EXPECT_EQ(j["cameraLinked"], true);
    EXPECT_EQ(j["hasRtspSecret"], true);
    EXPECT_EQ(j["discoveredDevices"].size(), 2U);
    EXPECT_EQ(j["discoveredDevices"][1]["local_key"], "map:desk");
    EXPECT_EQ(j["discoveredDevices"][1]["capability"], "depth") << "the identity map's override";
    EXPECT_EQ(j["discoveredDevices"][0]["isScreenCapture"], true);
    // A blank device: the first listed camera that is not a screen.
    EXPECT_EQ(mode_listings_, std::vector<std::string>{"1"});
    EXPECT_EQ(j["deviceModes"], json::parse(R"([{"fps_max":30,"height":720,)"
                                            R"("pixel_format":null,"width":1280}])"));
    EXPECT_EQ(j["status"]["reasonCode"], "cloud_disabled");
    EXPECT_EQ(j["status"]["pendingSegments"], 4);
    EXPECT_EQ(j["status"]["lastSegmentAt"], "2026-03-01T08:15:30.500+00:00");
    EXPECT_EQ(j["status"]["cameraAccess"], "granted");
    EXPECT_EQ(j["storage"]["dir"], (home() / "pv").string());
    EXPECT_EQ(j["storage"]["measured"], false);
    EXPECT_EQ(j["cloudCamera"], nullptr);
    EXPECT_EQ(device_listings_, 1);

    // A second view within the cache's life lists nothing again.
    ASSERT_TRUE(run("cmd_get_dezizidado_state"));
    EXPECT_EQ(device_listings_, 1);
    EXPECT_EQ(mode_listings_.size(), 1U);
}

TEST_F(PvCommands, WhileRecordingOnlyCachedModesAreShown) {
    HubConfig cfg;
    cfg.dezizidado.device = "2";
    build(std::move(cfg));
    handle_->set_status(RecorderState::Recording, "正在录像");
    modes_ = {{640, 480, 30, std::nullopt}};

    auto got = run("cmd_get_dezizidado_state");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["deviceModes"], nlohmann::ordered_json::array());
    EXPECT_TRUE(mode_listings_.empty()) << "no mode listing while the camera records";

    // Once listed (while stopped), the cached entry is shown at any age.
    handle_->set_status(RecorderState::Stopped, "");
    ASSERT_TRUE(run("cmd_get_dezizidado_state"));
    handle_->set_status(RecorderState::Recording, "正在录像");
    clock_->advance(std::chrono::hours(2));
    got = run("cmd_get_dezizidado_state");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["deviceModes"].size(), 1U);
    EXPECT_EQ(mode_listings_.size(), 1U);
}

TEST_F(PvCommands, ModesOnlyForALocalCamera) {
    HubConfig cfg;
    cfg.dezizidado.source_type = "rtsp";
    cfg.dezizidado.device = "rtsp://cam/live";
    build(std::move(cfg));
    modes_ = {{640, 480, 30, std::nullopt}};
    auto got = run("cmd_get_dezizidado_state");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)["deviceModes"], nlohmann::ordered_json::array());
    EXPECT_TRUE(mode_listings_.empty());
}

TEST_F(PvCommands, CameraAccessFallsBackToTheStoredValue) {
    struct Case {
        CameraAccess system;
        std::optional<CameraAccess> stored;
        json want;
    };
    const Case cases[] = {
        {CameraAccess::Unknown, CameraAccess::Denied, "denied"},
        {CameraAccess::Unknown, std::nullopt, nullptr},
        {CameraAccess::Granted, CameraAccess::Denied, "granted"},
    };
    for (const auto& c : cases) {
        access_ = c.system;
        handle_->set_camera_access(c.stored);
        auto got = run("cmd_get_dezizidado_state");
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(json::parse((*got)["status"]["cameraAccess"].dump()), c.want);
    }
}

TEST_F(PvCommands, RefreshDropsTheListEvenForAnEmptyListingAndWakesTheRefresher) {
    listed_ = {listed("0", "USB Camera")};
    ASSERT_TRUE(run("cmd_get_dezizidado_state"));
    EXPECT_EQ(handle_->discovered_devices().size(), 1U);
    EXPECT_EQ(device_listings_, 1);

    listed_.clear();  // the video tool went away
    auto got = run("cmd_refresh_camera_discovery");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    EXPECT_EQ(device_listings_, 2);
    EXPECT_TRUE(handle_->discovered_devices().empty());
    EXPECT_EQ(device_listings_, 2) << "the empty listing was cached";
    EXPECT_TRUE(handle_->discovery_refresh.try_take()) << "the refresher was woken";
}

TEST_F(PvCommands, ThePrivacyPaneOpensNothingAndAnswersNull) {
    test::TempDir bin;
    const auto opener = test::make_fake_tool(bin.path(), "xdg-open", "touch \"$0.ran\"\n");
    test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    auto got = run("cmd_open_camera_privacy_settings");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    EXPECT_TRUE(rows_.at("cmd_open_camera_privacy_settings").context.empty());
    // Give a wrongly started opener ample time to show itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(fs::exists(opener.string() + ".ran"));
}

// The folder rows run with the process's file-creation mask cleared, so the
// modes seen are the modes asked for.
class PvFolder : public PvCommands {
protected:
    void SetUp() override {
        old_mask_ = ::umask(0);
        PvCommands::SetUp();
    }
    void TearDown() override { ::umask(old_mask_); }
    mode_t old_mask_ = 0;
};

TEST_F(PvFolder, CreatesMissingFoldersForTheUserAloneThenOpensIt) {
    test::TempDir bin;
    const auto opener = test::make_fake_tool(bin.path(), "xdg-open",
                                             "printf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\"\n"
                                             "mv \"$0.tmp\" \"$0.args\"\n");
    test::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
    const fs::path root = home() / "videos" / "nested" / "pv root";
    HubConfig cfg;
    cfg.dezizidado.segments_dir = " " + root.string() + " ";
    build(std::move(cfg));

    auto got = run("cmd_open_dezizidado_folder");
    ASSERT_TRUE(got) << got.error();
    EXPECT_TRUE(got->is_null());
    for (const auto& made : {home() / "videos", home() / "videos" / "nested", root}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700U) << made;
    }
    // The opener is not waited for: its record appears when it has run.
    const fs::path args = opener.string() + ".args";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(args) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(args)) << "xdg-open never ran";
    EXPECT_EQ(test::read_all(args), "1\n" + root.string() + "\n") << "one argument, the folder";
}

TEST_F(PvFolder, AnExistingFolderKeepsItsMode) {
    const fs::path root = home() / "pv";
    fs::create_directories(root);
    fs::permissions(root, fs::perms(0755));
    std::vector<std::string> opened;
    HubConfig cfg;
    cfg.dezizidado.segments_dir = root.string();
    build(std::move(cfg), [&](const std::string& t) -> Status {
        opened.push_back(t);
        return {};
    });
    ASSERT_TRUE(run("cmd_open_dezizidado_folder"));
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755U);
    EXPECT_EQ(opened, std::vector<std::string>{root.string()});
}

TEST_F(PvFolder, FailuresCarryTheirPrefix) {
    test::write_all(home() / "file", "x");
    std::vector<std::string> opened;
    HubConfig cfg;
    cfg.dezizidado.segments_dir = (home() / "file" / "pv").string();
    build(std::move(cfg), [&](const std::string& t) -> Status {
        opened.push_back(t);
        return fail("no opener");
    });
    auto got = run("cmd_open_dezizidado_folder");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("录像文件夹建不出来：")) << got.error();
    EXPECT_GT(got.error().size(), std::string("录像文件夹建不出来：").size());
    EXPECT_TRUE(opened.empty()) << "nothing is opened without the folder";

    store_->write([&](HubConfig& c) { c.dezizidado.segments_dir = (home() / "ok").string(); });
    got = run("cmd_open_dezizidado_folder");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "打开文件夹失败：no opener");
}

TEST_F(PvFolder, AMissingOpenerIsAStartFailure) {
    test::TempDir empty;
    test::ScopedEnv path("PATH", empty.path().string());
    HubConfig cfg;
    cfg.dezizidado.segments_dir = (home() / "pv").string();
    build(std::move(cfg));
    auto got = run("cmd_open_dezizidado_folder");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("打开文件夹失败：")) << got.error();
    EXPECT_TRUE(fs::is_directory(home() / "pv")) << "the folder was made first";
}

}  // namespace
}  // namespace plenwarth::commands
