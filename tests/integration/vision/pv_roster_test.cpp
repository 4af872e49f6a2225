// The packing-camera roster round against the fake back end over HTTPS: the
// two pulls, what reaches the packing-video handle, the reconciliation of
// config.toml under the live configuration's lock, the stable id write-back,
// the discovery report, the signature line and the cycle readouts.
#include "vision/pv_roster.hpp"

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/atomic_file.hpp"
#include "config/paths.hpp"
#include "fakecloud/fake_pack_cameras.hpp"
#include "logging/logging.hpp"
#include "packvideo/dezizidado/binding_plan.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::cloud {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePackCameras;

constexpr const char* kKey = "anon-key-secret";
constexpr const char* kCycle = "pvcyc-20270115080000-7";

DiscoveredDevice device(std::string id, std::string label, std::optional<std::string> stable,
                        std::string capability = "standard") {
    DiscoveredDevice d;
    d.id = std::move(id);
    d.label = std::move(label);
    d.stable_id = std::move(stable);
    d.capability = std::move(capability);
    return d;
}

json camera(std::string id, bool enabled, std::string created, json extra = json::object()) {
    json row = FakePackCameras::camera_row(std::move(id), "hub-1", enabled, std::move(created));
    row.update(extra);
    return row;
}

class PvRosterRound : public test::SandboxTest {
protected:
    PvRosterRound() {
        fake_.set_credentials({.key = kKey});
        reset_roster_memory_for_tests();
        set_diag(true);
        fs::create_directories(log_dir());
        HubConfig cfg;
        cfg.hub.hub_id = "11111111-2222-4333-8444-555555555555";
        cfg.hub.token_salt = "salt-live";
        cfg.hub.pairing_code = "ABC123";
        cfg.cloud = fake_.section({.key = kKey, .organization_id = "org-legacy", .enabled = true});
        EXPECT_TRUE(cfg.save());
        config_ = std::make_unique<Locked<HubConfig>>(std::move(cfg));
        snap_.supabase_url = fake_.base_url();
        snap_.anon_key = kKey;
        snap_.organization_id = "org-1";
        snap_.hub_row_id = "hub-1";
    }
    ~PvRosterRound() override { set_diag(false); }

    PvRoster env() { return PvRoster{*config_, *handle_, clock_}; }
    std::expected<SbClient, std::string> client() const {
        return SbClient::make(fake_.base_url(), kKey, "org-1");
    }
    void round(bool from_roster = true) {
        handle_->invalidate_discovered_cache();
        sync_dezizidado_cloud_cameras(env(), snap_, kCycle, from_roster, client());
    }
    HubConfig disk() const {
        auto text = read_file(config_path());
        EXPECT_TRUE(text);
        return HubConfig::from_toml(text.value_or("")).value_or(HubConfig{});
    }
    HubConfig live() const { return config_->snapshot(); }
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        for (const auto& r : fake_.requests())
            if (r.path.starts_with("/rest/v1/")) out.push_back(r.method + " " + r.path.substr(9));
        return out;
    }
    std::optional<json> readout() const {
        auto text = read_file(log_dir() / "pv-cycle-latest.json");
        if (!text) return std::nullopt;
        return json::parse(*text);
    }
    void edit_config(const std::function<void(HubConfig&)>& edit) {
        config_->write([&](HubConfig& c) {
            edit(c);
            EXPECT_TRUE(c.save());
        });
    }

    test::FakeCloud fake_;
    FakePackCameras cams_{fake_};
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    std::shared_ptr<ManualClock> clock_ =
        std::make_shared<ManualClock>(UtcTime{std::chrono::seconds{1'800'000'000}});
    std::vector<DiscoveredDevice> devices_;
    std::shared_ptr<DeziZidadoHandle> handle_ =
        DeziZidadoHandle::create(clock_, CameraListing{.devices = [this] { return devices_; }});
    std::unique_ptr<Locked<HubConfig>> config_;
    CloudCfg snap_;
    test::LogCapture log_;
};

// ---- pulls and what the handle gets ---------------------------------------------

TEST_F(PvRosterRound, PullsFallBackToTheSecondQueryAndAFailedRoundLeavesTheHandleAlone) {
    const std::string first =
        "/rest/v1/pack_cameras?hub_id=eq.hub-1&select=id,name,source_type,source_ref,enabled,"
        "station_id,stable_id,station:wms_packing_stations(name)&order=created_at.asc";
    const std::string second =
        "/rest/v1/pack_cameras?hub_id=eq.hub-1&select=id,name,source_type,source_ref,enabled,"
        "station_id,station:wms_packing_stations(name)&order=created_at.asc";
    struct Case {
        const char* why;
        FakePackCameras::CameraSchema schema;
        std::optional<test::Fault> fault;  // on the reads
        std::size_t gets;
        std::optional<std::string> failure;  // the warning's error; nothing: rows arrive
        bool stable_ids;                     // the rows carry their stable ids
    };
    const auto body = [](std::string text, int times) {
        test::Fault f;
        f.body = std::move(text);
        f.times = times;
        return f;
    };
    const std::vector<Case> cases{
        {"the first query answers", FakePackCameras::CameraSchema::Current, std::nullopt, 1,
         std::nullopt, true},
        {"an older table without stable_id: the second query",
         FakePackCameras::CameraSchema::WithoutStableId, std::nullopt, 2, std::nullopt, false},
        {"an answer that is not an array is a failed try", FakePackCameras::CameraSchema::Current,
         body(R"({"rows":[]})", 1), 2, std::nullopt, false},
        {"both answers not arrays", FakePackCameras::CameraSchema::Current, body("{}", 2), 2,
         "响应不是 JSON 数组", false},
        {"both refused", FakePackCameras::CameraSchema::Current,
         test::Fault{.status = 500, .body = R"({"message":"down"})", .times = 2}, 2,
         "Supabase 500 Internal Server Error: {\"message\":\"down\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fake_.clear_requests();
        fake_.clear_faults();
        cams_.set_camera_schema(c.schema);
        cams_.put_cameras(
            json::array({camera("c2", false, "2027-01-02T00:00:00Z", {{"stable_id", " s:2 "}}),
                         camera("c1", true, "2027-01-01T00:00:00Z",
                                {{"name", "Desk 1"},
                                 {"station_id", "st-1"},
                                 {"station", {{"name", "Pack 3"}}}})}));
        if (c.fault) fake_.set_fault(FakePackCameras::kReadRoute, *c.fault);
        // What an earlier round left in the handle.
        const CloudCameraRow before{.id = "old", .enabled = true};
        handle_->set_cloud_identity(std::pair{"org-0", "hub-0"});
        handle_->set_cloud_desired(true);
        handle_->set_cloud_rows({before});
        handle_->set_cloud_camera_hint(build_cloud_camera_hint({before}));
        const std::size_t warned = log_.count("dezizidado 云端相机拉取失败（下轮重试）");
        std::filesystem::remove(log_dir() / "pv-cycle-latest.json");

        round();

        const auto reads = cams_.requests_to(FakePackCameras::kCameras);
        ASSERT_GE(reads.size(), c.gets);
        EXPECT_EQ(reads[0].target, first);
        if (c.gets == 2) {
            EXPECT_EQ(reads[1].target, second);
        }
        EXPECT_EQ(std::count_if(reads.begin(), reads.end(),
                                [](const auto& r) { return r.method == "GET"; }),
                  static_cast<long>(c.gets));
        if (c.failure) {
            EXPECT_EQ(log_.count("warning dezizidado 云端相机拉取失败（下轮重试）: " + *c.failure),
                      1u);
            EXPECT_EQ(log_.count("dezizidado 云端相机拉取失败（下轮重试）"), warned + 1);
            EXPECT_EQ(handle_->cloud_rows(), std::vector<CloudCameraRow>{before});
            EXPECT_EQ(handle_->cloud_desired(), true);
            EXPECT_EQ(handle_->cloud_org_id(), "org-0");
            EXPECT_EQ(handle_->cloud_camera_hint(), build_cloud_camera_hint({before}));
            EXPECT_EQ(calls().size(), 2u) << "nothing after the pulls";
            const auto r = readout();
            ASSERT_TRUE(r);
            EXPECT_EQ((*r)["skipped"], "cloud_rows_fetch_failed");
            EXPECT_EQ((*r)["hub_row_id"], "hub-1");
            EXPECT_EQ(log_.count("reason=camera_pull_failed"), warned + 1);
            continue;
        }
        const auto rows = handle_->cloud_rows();
        ASSERT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[0].id, "c1") << "oldest first";
        EXPECT_EQ(rows[0].station_name, "Pack 3") << "the joined station arrives";
        EXPECT_EQ(rows[1].stable_id,
                  c.stable_ids ? std::optional<std::string>("s:2") : std::nullopt);
        EXPECT_EQ(handle_->cloud_desired(), true);
        EXPECT_EQ(handle_->cloud_org_id(), "org-1");
        EXPECT_EQ(handle_->cloud_hub_row_id(), "hub-1");
        const auto hint = handle_->cloud_camera_hint();
        ASSERT_TRUE(hint);
        EXPECT_EQ(hint->name, "Desk 1");
        EXPECT_EQ(hint->station_name, "Pack 3");
        EXPECT_EQ(hint->row_count, 2u);
    }
}

TEST_F(PvRosterRound, NoRowsClearTheHintAndTheWishAndRowsWithoutDevicesWarnOnce) {
    handle_->set_cloud_desired(true);
    handle_->set_cloud_camera_hint(CloudCameraHint{.name = "x", .row_count = 1});
    round();
    EXPECT_EQ(handle_->cloud_desired(), false) << "known, not absent";
    EXPECT_EQ(handle_->cloud_camera_hint(), std::nullopt);
    EXPECT_TRUE(handle_->cloud_rows().empty());
    EXPECT_EQ(log_.count("本机发现为空"), 0u) << "no rows: nothing to warn about";

    cams_.put_cameras(json::array({camera("c1", false, "2027-01-01T00:00:00Z")}));
    round();
    round();
    EXPECT_EQ(handle_->cloud_desired(), false) << "no enabled row";
    EXPECT_EQ(log_.count("warning dezizidado 名册对账：云端登记 1 台相机但本机发现为空"), 1u);
}

// ---- reconciliation --------------------------------------------------------------

TEST_F(PvRosterRound, WithoutPlansNothingIsSavedAndTheTailStillRuns) {
    // A configured camera (no back-fill) and a device the map already knows.
    edit_config([](HubConfig& c) {
        c.dezizidado.cameras.push_back(
            LocalCameraEntry{.local_key = "map:k0", .camera_id = "c9", .device_ref = "5"});
        c.camera_identity_map.push_back(
            CameraIdentityEntry{.descriptor = "0", .label = "Cam A", .local_key = "map:k0"});
    });
    devices_ = {device("0", "Cam A", std::nullopt)};
    cams_.put_cameras(json::array({camera("c1", true, "2027-01-01T00:00:00Z")}));
    const auto before = read_file(config_path()).value();
    const auto live_before = live();

    round();

    EXPECT_EQ(read_file(config_path()).value(), before) << "no save";
    EXPECT_EQ(live(), live_before);
    EXPECT_EQ(log_.count("身份映射/相机绑定已按云端名册对账更新"), 0u);
    EXPECT_EQ(log_.count("step=camera_bind"), 0u);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"GET pack_cameras", "POST pack_hub_discovered_cameras"}));
    EXPECT_EQ(cams_.discovered().size(), 1u);
    ASSERT_TRUE(readout());
    EXPECT_EQ((*readout())["cloud_registered"], 1);
    EXPECT_EQ(log_.count("step=pv_camera_sync"), 1u);
    EXPECT_EQ(log_.count("result=ok reason=- PV 云端相机名册同步轮完成（云端行 1 台）"), 1u);
}

TEST_F(PvRosterRound, PlansAreSavedMirroredAndWrittenBackEvenWhenOneWriteBackFails) {
    // Two new cameras on two listed devices, named by the devices' ids.
    devices_ = {device("0", "Cam A", "usb:aaa"), device("1", "Cam B", "usb:bbb"),
                device("2", "Cam C", std::nullopt)};
    cams_.put_cameras(json::array(
        {camera("c1", true, "2027-01-01T00:00:00Z", {{"source_ref", "0"}, {"source_type", "uvc"}}),
         camera("c2", false, "2027-01-02T00:00:00Z",
                {{"source_ref", "1"}, {"source_type", "uvc"}})}));
    fake_.set_fault(FakePackCameras::kPatchRoute,
                    test::Fault{.status = 503, .body = "{\"message\":\"busy\"}", .times = 1});
    edit_config([](HubConfig& c) { c.hub.display_name = "live name"; });

    round();

    const HubConfig saved = disk();
    ASSERT_EQ(saved.dezizidado.cameras.size(), 2u);
    EXPECT_EQ(saved.dezizidado.cameras[0].camera_id, "c1");
    EXPECT_EQ(saved.dezizidado.cameras[0].local_key, "usb:aaa");
    EXPECT_EQ(saved.dezizidado.cameras[1].camera_id, "c2");
    ASSERT_EQ(saved.camera_identity_map.size(), 1u) << "the device without a stable id";
    EXPECT_EQ(saved.camera_identity_map[0].label, "Cam C");
    EXPECT_EQ(live().dezizidado, saved.dezizidado);
    EXPECT_EQ(live().camera_identity_map, saved.camera_identity_map);
    EXPECT_EQ(log_.count("info dezizidado: 身份映射/相机绑定已按云端名册对账更新"), 1u);

    const auto binds = log_.matching("step=camera_bind");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_NE(binds[0].find("dev=usb:aaa"), std::string::npos) << binds[0];
    EXPECT_NE(binds[0].find("绑定规划命中：云端相机行 c1 ← 本机设备 usb:aaa（source_type=uvc）"),
              std::string::npos)
        << binds[0];

    const auto patches = cams_.requests_to(FakePackCameras::kCameras);
    std::vector<std::string> targets;
    for (const auto& r : patches)
        if (r.method == "PATCH") targets.push_back(r.target + " " + r.body);
    EXPECT_EQ(targets, (std::vector<std::string>{
                           R"(/rest/v1/pack_cameras?id=eq.c1 {"stable_id":"usb:aaa"})",
                           R"(/rest/v1/pack_cameras?id=eq.c2 {"stable_id":"usb:bbb"})"}));
    EXPECT_EQ(log_.count("warning dezizidado stable_id 回写失败（下轮重试）: Supabase 503"), 1u);
    EXPECT_EQ(cams_.cameras()[1]["stable_id"], "usb:bbb");
    EXPECT_EQ(cams_.discovered().size(), 3u) << "the report ran after the write-back";
}

TEST_F(PvRosterRound, TheOneEnabledRowFillsTheLegacyCamera) {
    struct Case {
        const char* why;
        std::optional<std::string> camera_id;  // in config.toml before
        json rows;
        std::optional<std::string> want_id;  // the saved camera id
        std::string want_device;
    };
    const std::vector<Case> cases{
        {"a blank camera id asks", "  ",
         json::array({camera("c1", true, "2027-01-01T00:00:00Z",
                             {{"source_type", "rtsp"}, {"source_ref", "rtsp://cam/1"}}),
                      camera("c2", false, "2027-01-02T00:00:00Z")}),
         "c1", "rtsp://cam/1"},
        {"no source reference: an empty device", std::nullopt,
         json::array({camera("c1", true, "2027-01-01T00:00:00Z", {{"source_type", "uvc"}})}), "c1",
         ""},
        {"two enabled rows: none chosen", std::nullopt,
         json::array({camera("c1", true, "2027-01-01T00:00:00Z"),
                      camera("c2", true, "2027-01-02T00:00:00Z")}),
         std::nullopt, "keep"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        edit_config([&](HubConfig& cfg) {
            cfg.dezizidado.camera_id = c.camera_id;
            cfg.dezizidado.device = "keep";
            cfg.dezizidado.source_type = "uvc";
        });
        const auto before = read_file(config_path()).value();
        cams_.put_cameras(c.rows);
        round();
        const HubConfig saved = disk();
        if (!c.want_id) {
            EXPECT_EQ(read_file(config_path()).value(), before) << "nothing to save";
            continue;
        }
        EXPECT_EQ(saved.dezizidado.camera_id, c.want_id);
        EXPECT_EQ(saved.dezizidado.device, c.want_device);
        EXPECT_EQ(live().dezizidado, saved.dezizidado);
    }
    EXPECT_EQ(log_.count("rtsp://"), 0u) << "a stream address is never logged";
}

TEST_F(PvRosterRound, TheReReadNeverCreatesOrFillsAndKeepsTheStationIdentity) {
    devices_ = {device("0", "Cam A", std::nullopt)};  // a new identity entry: a save
    struct Case {
        const char* why;
        std::optional<std::string> file;  // config.toml before; nothing: no file
        std::string want_display;         // the saved file's display name
    };
    const std::vector<Case> cases{
        {"no file: the live configuration", std::nullopt, "live name"},
        {"a file without identity: the live identity", "[hub]\ndisplay_name = \"disk name\"\n",
         "disk name"},
        {"another identity on disk: the live one",
         "[hub]\nhub_id = \"other\"\ntoken_salt = \"salt-disk\"\npairing_code = \"ZZZ999\"\n"
         "display_name = \"disk name\"\n",
         "disk name"},
    };
    edit_config([](HubConfig& c) { c.hub.display_name = "live name"; });
    const HubConfig live_before = live();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        fs::remove(config_path());
        if (c.file) std::ofstream(config_path()) << *c.file;
        config_->write([](HubConfig& l) { l.camera_identity_map.clear(); });
        round();
        const HubConfig saved = disk();
        EXPECT_EQ(saved.hub.hub_id, live_before.hub.hub_id);
        EXPECT_EQ(saved.hub.token_salt, live_before.hub.token_salt);
        EXPECT_EQ(saved.hub.pairing_code, live_before.hub.pairing_code);
        EXPECT_EQ(saved.hub.display_name, c.want_display) << "the rest is the file's";
        EXPECT_EQ(saved.camera_identity_map.size(), 1u);
        EXPECT_EQ(live().hub, live_before.hub) << "only the two sections go live";
    }
    EXPECT_EQ(log_.count("缺少"), 0u) << "nothing was filled in";
}

TEST_F(PvRosterRound, ABadFileSkipsToTheClosingLine) {
    devices_ = {device("0", "Cam A", "usb:aaa")};
    cams_.put_cameras(
        json::array({camera("c1", true, "2027-01-01T00:00:00Z", {{"source_ref", "0"}})}));
    std::ofstream(config_path()) << "[hub\nbroken = ";
    const auto live_before = live();

    round();

    EXPECT_EQ(log_.count("warning dezizidado 身份对账重读磁盘配置失败（下轮重试）: 解析配置失败: "),
              1u);
    EXPECT_EQ(calls(), std::vector<std::string>{"GET pack_cameras"}) << "no write-back, no report";
    EXPECT_EQ(log_.count("step=camera_bind"), 0u);
    EXPECT_FALSE(readout()) << "no readout";
    EXPECT_EQ(log_.count("PV 云端相机名册同步轮完成（云端行 1 台）"), 1u);
    EXPECT_EQ(live(), live_before);
    EXPECT_EQ(read_file(config_path()).value(), "[hub\nbroken = ") << "the file is left alone";
}

// The round's thread checks files as `nobody` (the file-system user id is
// per thread; its groups stay root's): the configuration folder is readable
// but not writable.
class AsNobody {
public:
    AsNobody() { ::setfsuid(65534); }
    ~AsNobody() { ::setfsuid(0); }
};

TEST_F(PvRosterRound, AFailedSaveStopsTheRestOfTheRound) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
    devices_ = {device("0", "Cam A", "usb:aaa")};
    cams_.put_cameras(
        json::array({camera("c1", true, "2027-01-01T00:00:00Z", {{"source_ref", "0"}})}));
    // Readable by everyone on the way down; the folder itself not writable.
    for (fs::path p = config_dir(); p != p.root_path(); p = p.parent_path())
        fs::permissions(p,
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec,
                        fs::perm_options::add);
    fs::permissions(config_path(), fs::perms::owner_read | fs::perms::owner_write |
                                       fs::perms::group_read | fs::perms::others_read);
    // The test CA lies in a private folder: this round talks plain HTTP on loopback.
    test::FakeCloud plain{test::FakeCloud::Options{.tls = false}};
    plain.set_credentials({.key = kKey});
    FakePackCameras plain_cams{plain};
    plain_cams.put_cameras(cams_.cameras());
    snap_.supabase_url = plain.base_url();
    const auto before = read_file(config_path()).value();
    const auto live_before = live();

    {
        AsNobody nobody;
        sync_dezizidado_cloud_cameras(env(), snap_, kCycle, true,
                                      SbClient::make(plain.base_url(), kKey, "org-1"));
    }

    EXPECT_EQ(log_.count("warning dezizidado 身份/绑定落盘失败（下轮重试）: 写入配置失败: "), 1u)
        << testing::PrintToString(log_.lines());
    EXPECT_EQ(read_file(config_path()).value(), before);
    EXPECT_EQ(live(), live_before) << "the live configuration is unchanged";
    std::vector<std::string> sent;
    for (const auto& r : plain.requests()) sent.push_back(r.method + " " + r.path);
    EXPECT_EQ(sent, std::vector<std::string>{"GET /rest/v1/pack_cameras"})
        << "no write-back, no report";
    EXPECT_EQ(log_.count("[chain]"), 0u) << "no bind lines, no closing line";
    EXPECT_FALSE(readout());
}

// ---- the signature line and the readouts ----------------------------------------------

TEST_F(PvRosterRound, TheSignatureLineComesWhenRowsPlansWishOrReportChange) {
    devices_ = {device("0", "Cam A", "usb:aaa")};
    cams_.put_cameras(json::array({camera("c1", false, "2027-01-01T00:00:00Z")}));
    round();
    round();  // same signature: no line
    cams_.put_cameras(json::array({camera("c1", true, "2027-01-01T00:00:00Z")}));
    round();  // desired changes
    cams_.refuse_local_keys({"usb:aaa"});
    round();       // the report fails
    round(false);  // same signature from the legacy slot: no line
    const auto lines = log_.matching("pv-chain step=roster_sync");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              std::string("info pv-chain step=roster_sync round_id=") + kCycle +
                  " org_id=org-1 hub_row_id=hub-1 source=roster pulled=1 desired=false plans=0 "
                  "reported_ok=1 result=ok reason_code=ok");
    EXPECT_NE(lines[1].find("desired=true"), std::string::npos);
    EXPECT_NE(lines[2].find("reported_ok=0 result=fail reason_code=discovery_upsert_failed"),
              std::string::npos);
}

TEST_F(PvRosterRound, ReadoutsHaveTheirShapesAndOnlyWhileDiagnosticsAreOn) {
    devices_ = {device("0", "Cam A", std::nullopt), device("1", "", std::nullopt)};
    cams_.put_cameras(json::array({camera("c1", true, "2027-01-01T00:00:00Z")}));
    round();
    const auto text = read_file(log_dir() / "pv-cycle-latest.json").value();
    const json r = json::parse(text);
    EXPECT_EQ(text, r.dump(2)) << "two spaces, keys ascending";
    std::vector<std::string> keys;
    for (const auto& [k, v] : r.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"at", "cloud_registered", "cycle_id", "dropped",
                                              "hub_row_id", "local_snapshot", "reported",
                                              "upsert_error", "upsert_ok"}));
    EXPECT_EQ(r["at"], "2027-01-15T08:00:00+00:00");
    EXPECT_EQ(r["cycle_id"], kCycle);
    EXPECT_EQ(r["local_snapshot"][0], json({{"capability", "standard"},
                                            {"label", "Cam A"},
                                            {"local_key", ""},
                                            {"stable_id", nullptr}}))
        << "as listed, before resolution";
    EXPECT_TRUE(r["upsert_error"].is_null());
    EXPECT_EQ(r["upsert_ok"], 2);
    EXPECT_EQ(r["reported"].size(), 2u);

    // A cycle without coordinates replaces it whole.
    pv_camera_cycle(env(), "pvcyc-x-2", std::nullopt, [](const CloudCfg&) {
        return std::expected<SbClient, std::string>(std::unexpected("unused"));
    });
    EXPECT_EQ(readout(), json({{"at", "2027-01-15T08:00:00+00:00"},
                               {"cycle_id", "pvcyc-x-2"},
                               {"skipped", "identity_unresolved"}}));

    // Off: nothing is written, failures included.
    fs::remove(log_dir() / "pv-cycle-latest.json");
    set_diag(false);
    round();
    fake_.set_fault(FakePackCameras::kReadRoute, test::Fault{.status = 500, .times = 2});
    round();
    EXPECT_FALSE(readout());
}

TEST_F(PvRosterRound, LegacyCoordinatesClearTheIdentityAndRosterOnesSetIt) {
    const auto to_fake = [this](const CloudCfg&) { return client(); };
    handle_->set_cloud_identity(std::pair{"org-0", "hub-0"});
    // A failed pull: the legacy cycle cleared the identity before the round.
    fake_.set_fault(FakePackCameras::kReadRoute, test::Fault{.status = 500, .times = 2});
    pv_camera_cycle(env(), "pvcyc-a-1", PvCloudSnap{{snap_, false}}, to_fake);
    EXPECT_EQ(handle_->cloud_org_id(), std::nullopt);
    fake_.clear_faults();
    pv_camera_cycle(env(), "pvcyc-a-2", PvCloudSnap{{snap_, true}}, to_fake);
    EXPECT_EQ(handle_->cloud_org_id(), "org-1");
    EXPECT_EQ(handle_->cloud_hub_row_id(), "hub-1");
    pv_camera_cycle(env(), "pvcyc-a-3", PvCloudSnap{{snap_, false}}, to_fake);
    EXPECT_EQ(handle_->cloud_hub_row_id(), std::nullopt) << "a successful legacy round sets none";
    pv_camera_cycle(env(), "pvcyc-a-4", PvCloudSnap{{snap_, true}}, to_fake);
    pv_camera_cycle(env(), "pvcyc-a-5", std::nullopt, to_fake);
    EXPECT_EQ(handle_->cloud_org_id(), std::nullopt) << "no coordinates";

    // Coordinates without a hub row: nothing at all.
    fake_.clear_requests();
    handle_->set_cloud_identity(std::pair{"org-0", "hub-0"});
    CloudCfg no_row = snap_;
    no_row.hub_row_id = "";
    pv_camera_cycle(env(), "pvcyc-a-6", PvCloudSnap{{no_row, true}}, to_fake);
    EXPECT_TRUE(calls().empty());
    EXPECT_EQ(handle_->cloud_org_id(), "org-0");
    EXPECT_EQ(log_.count("pv-cycle pvcyc-a-6: 快照无行 id，跳过"), 1u);
}

// ---- the discovery report -----------------------------------------------------------

TEST_F(PvRosterRound, TheReportDropsScreensAndUnkeyedDevicesAndStopsAtTheFirstRefusal) {
    std::vector<DiscoveredDevice> resolved{
        device("0", "Capture screen 0", std::nullopt),
        device("1", "  SCREEN ", std::nullopt),
        device("2", "Cam A", "usb:a"),
        device("3", "my screen-capture box", std::nullopt),
        device("4", "Cam B", std::nullopt),
        device("5", "Cam C", std::nullopt),
        device("6", "Cam D", std::nullopt),
    };
    resolved[0].local_key = "";  // unkeyed and a screen: counted as unkeyed
    resolved[1].local_key = "map:1";
    resolved[2].local_key = "usb:a";
    resolved[3].local_key = "map:3";
    resolved[4].local_key = "map:4";
    resolved[5].local_key = "map:5";
    resolved[6].local_key = "map:6";
    cams_.refuse_local_keys({"map:4"});
    auto c = client().value();

    const auto report = report_discovered_devices(c, *clock_, kCycle, "org-1", "hub-1",
                                                  std::vector<DiscoveredDevice>(9), resolved);

    EXPECT_EQ(report.dropped,
              (std::vector<std::string>{"Capture screen 0（local_key 为空）",
                                        "  SCREEN （屏幕采集类虚拟源）",
                                        "my screen-capture box（屏幕采集类虚拟源）"}));
    ASSERT_EQ(report.sent.size(), 2u) << "the refused row counts; the rest is not looked at";
    EXPECT_EQ(report.upsert_ok, 1u);
    ASSERT_TRUE(report.error);
    EXPECT_NE(report.error->find("23514"), std::string::npos) << *report.error;
    const auto posts = cams_.requests_to(FakePackCameras::kDiscovered);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].target, "/rest/v1/pack_hub_discovered_cameras?on_conflict=hub_id,local_key");
    EXPECT_EQ(posts[0].body,
              std::string(R"({"capability":"standard","hub_id":"hub-1","label":"Cam A",)") +
                  R"("last_seen_at":"2027-01-15T08:00:00+00:00","local_key":"usb:a",)" +
                  R"("organization_id":"org-1","report_cycle_id":")" + kCycle +
                  R"(","stable_id":"usb:a"})");
    EXPECT_TRUE(posts[1].json().is_object()) << "one object per upsert";
    EXPECT_TRUE(posts[1].json()["stable_id"].is_null());
    EXPECT_EQ(log_.count("pv-cycle " + std::string(kCycle) +
                         ": 汇总 本地 9 → 解析 7 → 发出 2（成功 1、被拒 1、丢弃 3）"),
              1u);

    // Refusals of later rounds warn no more.
    (void)report_discovered_devices(c, *clock_, kCycle, "org-1", "hub-1", {}, resolved);
    EXPECT_EQ(log_.count("warning dezizidado 发现清单上报失败（仅首次提示，下轮继续重试）"), 1u);

    // No resolved devices: nothing sent, zeros in the summary.
    const auto none = report_discovered_devices(c, *clock_, "pvcyc-n-1", "org-1", "hub-1",
                                                std::vector<DiscoveredDevice>(2), {});
    EXPECT_TRUE(none.sent.empty());
    EXPECT_EQ(
        log_.count("pv-cycle pvcyc-n-1: 汇总 本地 2 → 解析 0 → 发出 0（成功 0、被拒 0、丢弃 0）"),
        1u);
}

TEST_F(PvRosterRound, OutsideTextsCannotForgeLinesAndTheKeyIsNeverLogged) {
    devices_ = {device("0", "Cam\nINFO forged", std::nullopt)};
    cams_.put_cameras(json::array({camera("c1\nforged", true, "2027-01-01T00:00:00Z",
                                          {{"name", "n\r\nforged"},
                                           {"source_type", "rtsp"},
                                           {"source_ref", "rtsp://user:pw-secret@10.0.0.9/1"}})}));
    cams_.refuse_local_keys({});
    fake_.set_fault(FakePackCameras::kDiscoveredRoute,
                    test::Fault{.status = 400, .body = "{\"message\":\"bad\\nforged\"}"});
    round();
    fake_.clear_faults();
    fake_.set_fault(FakePackCameras::kReadRoute,
                    test::Fault{.status = 500, .body = "down\nforged", .times = 2});
    round();
    for (const auto& line : log_.lines()) {
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_FALSE(line.starts_with("forged")) << line;
        EXPECT_EQ(line.find(kKey), std::string::npos) << line;
        EXPECT_EQ(line.find("pw-secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("10.0.0.9"), std::string::npos) << line;
    }
    const auto text = read_file(log_dir() / "pv-cycle-latest.json").value_or("");
    EXPECT_EQ(text.find(kKey), std::string::npos);
    EXPECT_EQ(text.find("pw-secret"), std::string::npos);
}

}  // namespace
}  // namespace plenwarth::cloud

namespace plenwarth::cloud {
namespace {

TEST_F(PvRosterRound, RoundsOnOneClientKeepOneConnection) {
    devices_ = {device("0", "Cam A", "usb:aaa"), device("1", "Cam B", "usb:bbb")};
    cams_.put_cameras(json::array({camera("c1", false, "2027-01-01T00:00:00Z")}));
    const auto kept = client();
    fake_.reset_traffic();
    for (int i = 0; i < 3; ++i) {
        handle_->invalidate_discovered_cache();
        sync_dezizidado_cloud_cameras(env(), snap_, kCycle, true, kept);
    }
    EXPECT_EQ(fake_.traffic().requests, 9u) << "a read and two reports per round";
    EXPECT_EQ(fake_.traffic().data_service_tls_connections, 1u);
}

}  // namespace
}  // namespace plenwarth::cloud
