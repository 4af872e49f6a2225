// config.toml files written by hand or by the station load and save back byte
// for byte: every section and list, filled and empty.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/config.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

std::string fixture(const char* name) {
    return test::read_all(test::fixtures_dir() / "config" / name);
}

class GoldenConfig : public test::SandboxTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(GoldenConfig, LoadsAndSavesBackByteForByte) {
    const std::string golden = fixture(GetParam());
    auto cfg = HubConfig::from_toml(golden);
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->to_toml(), golden);

    // Through the real file: a complete file is not rewritten, and a save
    // writes the same bytes again. (A file without identity values gets them
    // filled in at load; that path has tests of its own.)
    if (cfg->hub.hub_id.empty()) return;
    test::write_all(config_path(), golden);
    auto loaded = HubConfig::load_or_init();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ(*loaded, *cfg);
    ASSERT_TRUE(loaded->save());
    EXPECT_EQ(test::read_all(config_path()), golden);
}

INSTANTIATE_TEST_SUITE_P(Files, GoldenConfig, ::testing::Values("full.toml", "empty.toml"),
                         [](const auto& info) {
                             std::string n = info.param;
                             return n.substr(0, n.find('.'));
                         });

TEST(GoldenConfigFull, EverySectionIsFilled) {
    auto cfg = HubConfig::from_toml(fixture("full.toml"));
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(cfg->format_version, 3u);
    EXPECT_EQ(cfg->printers.size(), 2u);
    EXPECT_EQ(cfg->scales.size(), 2u);
    EXPECT_EQ(cfg->dezizidado.cameras.size(), 2u);
    EXPECT_EQ(cfg->frame_pipeline.cameras.size(), 2u);
    EXPECT_EQ(cfg->dezizidado_rtsp_secrets.size(), 1u);
    EXPECT_EQ(cfg->vision_rtsp_secrets.size(), 2u);
    EXPECT_EQ(cfg->vision_nvr_rtsp_secrets.size(), 1u);
    EXPECT_EQ(cfg->camera_identity_map.size(), 1u);
    ASSERT_TRUE(cfg->live_debug_last_effective);
    EXPECT_EQ(cfg->live_debug_last_effective->live_log_level, "debug");
    EXPECT_EQ(cfg->dezizidado.ring_hours, -1);
    EXPECT_EQ(cfg->hub.display_name, "打包台 3");
    EXPECT_NE(cfg->to_toml(), HubConfig{}.to_toml());
}

TEST(GoldenConfigEmpty, IsTheDefaultRecordAndAnEmptyFileReadsAsIt) {
    auto cfg = HubConfig::from_toml(fixture("empty.toml"));
    ASSERT_TRUE(cfg) << cfg.error();
    EXPECT_EQ(*cfg, HubConfig{});
    auto bare = HubConfig::from_toml("");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_EQ(bare->to_toml(), fixture("empty.toml"));
}

// The file the station writes on first run takes a scale or printer table
// appended by hand (the recipe in the devices docs), and a file that still
// holds the empty inline lists of older stations loads as before.
class HandEditedConfig : public test::SandboxTest {};

TEST_F(HandEditedConfig, TablesAppendedToTheWrittenFileLoad) {
    ASSERT_TRUE(HubConfig::load_or_init());
    const std::string written = test::read_all(config_path());
    EXPECT_EQ(written.find("scales = []"), std::string::npos) << written;
    EXPECT_EQ(written.find("printers = []"), std::string::npos) << written;

    test::write_all(config_path(), written + R"(
[[scales]]
device_id = "scale-ser:/tmp/ttyStation"
name = "Desk 1 scale"
port = "/tmp/ttyStation"
protocol = "generic_ascii"
baud = 9600
data_bits = 8
parity = "none"
stop_bits = 1
is_default = true

[[printers]]
device_id = "net:127.0.0.1:9100"
name = "Desk 1 labels"
connection = "network"
address = "127.0.0.1:9100"
)");
    auto cfg = HubConfig::load_or_init();
    ASSERT_TRUE(cfg) << cfg.error();
    ASSERT_EQ(cfg->scales.size(), 1u);
    EXPECT_EQ(cfg->scales[0].port, "/tmp/ttyStation");
    EXPECT_EQ(cfg->printers.size(), 1u);

    auto old_form = HubConfig::from_toml("format_version = 0\nprinters = []\nscales = []\n");
    ASSERT_TRUE(old_form) << old_form.error();
    EXPECT_EQ(*old_form, HubConfig{});
}

class RemovePackCamera : public ::testing::Test {
protected:
    static LocalCameraEntry camera(std::optional<std::string> id, std::string device_ref) {
        LocalCameraEntry e;
        e.camera_id = std::move(id);
        e.device_ref = std::move(device_ref);
        return e;
    }
    static RtspSecretEntry secret(std::string id) {
        RtspSecretEntry e;
        e.camera_id = std::move(id);
        e.password = "pw";
        return e;
    }
};

TEST_F(RemovePackCamera, SelectedIdRemovesItsEntriesAndLoginOnly) {
    HubConfig cfg;
    cfg.dezizidado.camera_id = "  cam-1 ";
    cfg.dezizidado.device = "0";
    cfg.dezizidado.cameras = {camera("cam-1", "x"), camera("cam-2", "0"), camera(std::nullopt, "0"),
                              camera(std::nullopt, "1"), camera("cam-1", "y")};
    cfg.dezizidado_rtsp_secrets = {secret("cam-1"), secret("cam-2"), secret(" cam-1 ")};
    EXPECT_TRUE(cfg.remove_pack_camera());
    // An entry bound to another id stays even with the selected device; an
    // unbound one with the selected device goes.
    ASSERT_EQ(cfg.dezizidado.cameras.size(), 2u);
    EXPECT_EQ(cfg.dezizidado.cameras[0].camera_id, "cam-2");
    EXPECT_EQ(cfg.dezizidado.cameras[1].device_ref, "1");
    ASSERT_EQ(cfg.dezizidado_rtsp_secrets.size(), 2u);
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets[0].camera_id, "cam-2");
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets[1].camera_id, " cam-1 ");
    EXPECT_EQ(cfg.dezizidado.device, "");
    EXPECT_FALSE(cfg.dezizidado.camera_id);
    // Nothing selected any more: a second call changes nothing.
    HubConfig after = cfg;
    EXPECT_FALSE(cfg.remove_pack_camera());
    EXPECT_EQ(cfg, after);
}

TEST_F(RemovePackCamera, DeviceOnlyAndBlankSelections) {
    HubConfig cfg;
    cfg.dezizidado.device = "usb0";
    cfg.dezizidado.cameras = {camera(std::nullopt, "usb0"), camera(std::nullopt, "usb0 "),
                              camera("cam-9", "usb0")};
    cfg.dezizidado_rtsp_secrets = {secret("cam-9")};
    EXPECT_TRUE(cfg.remove_pack_camera());
    ASSERT_EQ(cfg.dezizidado.cameras.size(), 2u);
    EXPECT_EQ(cfg.dezizidado.cameras[0].device_ref, "usb0 ");
    EXPECT_EQ(cfg.dezizidado_rtsp_secrets.size(), 1u);

    HubConfig blank;
    blank.dezizidado.device = "   ";
    blank.dezizidado.camera_id = "  ";
    blank.dezizidado.cameras = {camera(std::nullopt, "")};
    EXPECT_FALSE(blank.remove_pack_camera());
    EXPECT_EQ(blank.dezizidado.cameras.size(), 1u);
    EXPECT_EQ(blank.dezizidado.device, "");
    EXPECT_FALSE(blank.dezizidado.camera_id);
}

class UnrepresentableSave : public test::SandboxTest {};

TEST_F(UnrepresentableSave, FailsAndKeepsTheFileLoadable) {
    HubConfig cfg;
    cfg.hub.hub_id = "id";
    ASSERT_TRUE(cfg.save());
    const std::string before = test::read_all(config_path());
    cfg.dezizidado.disk_cap_gb = 1ull << 63;  // beyond what a TOML integer holds
    auto st = cfg.save();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().rfind("序列化配置失败: ", 0), 0u) << st.error();
    EXPECT_NE(st.error().find("dezizidado.disk_cap_gb"), std::string::npos) << st.error();
    EXPECT_EQ(test::read_all(config_path()), before);
    cfg.dezizidado.disk_cap_gb = (1ull << 63) - 1;
    ASSERT_TRUE(cfg.save());
    auto back = HubConfig::load_or_init();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->dezizidado.disk_cap_gb, (1ull << 63) - 1);
}

}  // namespace
}  // namespace plenwarth
