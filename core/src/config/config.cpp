#include "config/config.hpp"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/toml_io.hpp"
#include "base/utf8.hpp"
#include "config/pairing.hpp"

namespace plenwarth {

HubConfig::HubConfig() = default;
HubConfig::HubConfig(const HubConfig&) = default;
HubConfig::HubConfig(HubConfig&&) noexcept = default;
HubConfig& HubConfig::operator=(const HubConfig&) = default;
HubConfig& HubConfig::operator=(HubConfig&&) noexcept = default;
HubConfig::~HubConfig() = default;
bool HubConfig::operator==(const HubConfig&) const = default;

const rec::Schema<HubConfig>& HubConfig::schema() {
    using S = HubConfig;
    constexpr rec::FieldOpts skip_empty{.skip_empty = true};
    static const rec::Schema<S> s{
        "HubConfig",
        {
            rec::field("format_version", &S::format_version),
            rec::field("hub", &S::hub),
            // Lists of tables: an empty one is left out, never "scales = []",
            // so a "[[scales]]" table added by hand to the file still loads.
            rec::field("printers", &S::printers, skip_empty),
            rec::field("scales", &S::scales, skip_empty),
            rec::field("cloud", &S::cloud),
            rec::field("dezizidado", &S::dezizidado),
            rec::field("frame_pipeline", &S::frame_pipeline),
            rec::field("dezizidado_rtsp_secrets", &S::dezizidado_rtsp_secrets, skip_empty),
            rec::field("vision", &S::vision),
            rec::field("vision_rtsp_secrets", &S::vision_rtsp_secrets, skip_empty),
            rec::field("edge_console", &S::edge_console),
            rec::field("vision_nvr_rtsp_secrets", &S::vision_nvr_rtsp_secrets, skip_empty),
            rec::field("standalone", &S::standalone),
            rec::field("camera_identity_map", &S::camera_identity_map, skip_empty),
            rec::field("dimensioning", &S::dimensioning),
            rec::field("live_debug_last_effective", &S::live_debug_last_effective),
        },
        /*positional=*/false};
    return s;
}

std::string HubConfig::to_toml() const { return rec::to_toml(*this); }

namespace {
// A TOML syntax error on a line holding one of these is reported without
// quoting the line: it may carry a password, key or token.
constexpr std::string_view kSecretWords[] = {
    "password",  "anon_key",     "token",        "private_key",
    "pair_code", "pairing_code", "rtsp_secrets", "token_salt",
};
}  // namespace

Result<HubConfig> HubConfig::from_toml(std::string_view text) {
    return rec::from_toml<HubConfig>(text, kSecretWords);
}

Status HubConfig::save() const {
    auto dir = config_dir();
    if (auto st = create_dirs(dir); !st) return fail("创建配置目录失败: " + st.error());
    auto text = rec::write_toml_checked(rec::encode_record(*this));
    if (!text) return fail("序列化配置失败: " + text.error());
    auto path = config_path();
    if (auto st = write_file_atomic(path, *text, 0600); !st)
        return fail("写入配置失败: " + st.error());
    ::chmod(path.c_str(), 0600);  // already 0600 from the writer; a failure here is ignored
    return {};
}

namespace {

// The file holds secrets (the device key, camera logins), and some are put
// there by hand: whatever mode an editor left, only the owner may read it.
void narrow_to_owner(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) return;
    ::chmod(path.c_str(), st.st_mode & 0700);
}

}  // namespace

Result<HubConfig> HubConfig::read_stored() {
    auto path = config_path();
    auto text = read_file(path);
    if (!text) return fail("读取配置失败: " + text.error().message());
    narrow_to_owner(path);
    if (!is_valid_utf8(*text)) return fail("读取配置失败: stream did not contain valid UTF-8");
    auto parsed = from_toml(*text);
    if (!parsed) return fail("解析配置失败: " + parsed.error());
    return parsed;
}

Result<HubConfig> HubConfig::load_or_init(const Clock& clock) {
    auto path = config_path();
    auto text = read_file(path);
    if (text) narrow_to_owner(path);
    if (!text && text.error() == std::errc::no_such_file_or_directory) {
        HubConfig cfg;
        cfg.hub.token_salt = generate_salt();
        cfg.hub.pairing_code = generate_code();
        cfg.hub.pairing_code_rotated_at = clock.now();
        cfg.hub.hub_id = uuid_v4();
        if (auto st = cfg.save(); !st) return fail(st.error());
        return cfg;
    }
    if (!text) return fail("读取配置失败: " + text.error().message());
    if (!is_valid_utf8(*text)) return fail("读取配置失败: stream did not contain valid UTF-8");

    auto parsed = from_toml(*text);
    if (!parsed) return fail("解析配置失败: " + parsed.error());
    HubConfig cfg = std::move(*parsed);

    // Identity values missing from an existing file (an empty or cut-off
    // file, a hand edit) are made anew, as on a first run, but never in
    // silence: a new salt voids every token handed out so far.
    std::vector<std::string_view> filled;
    if (cfg.hub.token_salt.empty()) {
        cfg.hub.token_salt = generate_salt();
        filled.push_back("token_salt");
    }
    if (cfg.hub.pairing_code.empty()) {
        cfg.hub.pairing_code = generate_code();
        cfg.hub.pairing_code_rotated_at = clock.now();
        filled.push_back("pairing_code");
    }
    if (cfg.hub.hub_id.empty()) {
        cfg.hub.hub_id = uuid_v4();
        filled.push_back("hub_id");
    }
    if (!filled.empty()) {
        spdlog::warn("配置文件 {} 缺少 {}：已生成新值并保存{}", path.string(),
                     fmt::join(filled, "、"),
                     filled.front() == "token_salt"
                         ? "（token_salt 是新的：此前配对的网页令牌全部失效，需重新配对）"
                         : "");
        if (auto st = cfg.save(); !st) return fail(st.error());
    }
    return cfg;
}

bool HubConfig::remove_pack_camera() {
    std::optional<std::string> selected_id;
    if (dezizidado.camera_id) {
        auto id = trim(*dezizidado.camera_id);
        if (!id.empty()) selected_id = std::string(id);
    }
    std::string selected_device(trim(dezizidado.device));
    auto matches = [&](const LocalCameraEntry& e) {
        if (e.camera_id) return selected_id && *e.camera_id == *selected_id;
        return !selected_device.empty() && e.device_ref == selected_device;
    };
    auto& cams = dezizidado.cameras;
    auto before = cams.size();
    std::erase_if(cams, matches);
    bool removed = cams.size() != before;
    if (selected_id)
        std::erase_if(dezizidado_rtsp_secrets,
                      [&](const RtspSecretEntry& e) { return e.camera_id == *selected_id; });
    dezizidado.device.clear();
    dezizidado.camera_id.reset();
    return selected_id.has_value() || !selected_device.empty() || removed;
}

}  // namespace plenwarth
