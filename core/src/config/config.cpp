#include "config/config.hpp"

#include <sys/stat.h>

#include "base/atomic_file.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/toml_io.hpp"
#include "config/pairing.hpp"

namespace plenwarth {

const rec::Schema<HubConfig>& HubConfig::schema() {
    using S = HubConfig;
    constexpr rec::FieldOpts skip_empty{.skip_empty = true};
    static const rec::Schema<S> s{"HubConfig",
                                  {
                                      rec::field("format_version", &S::format_version),
                                      rec::field("hub", &S::hub),
                                      rec::field("printers", &S::printers),
                                      rec::field("scales", &S::scales),
                                      rec::field("cloud", &S::cloud),
                                      // dezizidado, frame_pipeline
                                      rec::field("dezizidado_rtsp_secrets", &S::dezizidado_rtsp_secrets, skip_empty),
                                      rec::field("vision", &S::vision),
                                      rec::field("vision_rtsp_secrets", &S::vision_rtsp_secrets, skip_empty),
                                      rec::field("edge_console", &S::edge_console),
                                      rec::field("vision_nvr_rtsp_secrets", &S::vision_nvr_rtsp_secrets, skip_empty),
                                      // standalone, camera_identity_map, dimensioning, live_debug_last_effective
                                  },
                                  /*positional=*/false};
    return s;
}

std::string HubConfig::to_toml() const { return rec::to_toml(*this); }

namespace {
// A TOML syntax error on a line holding one of these is reported without
// quoting the line: it may carry a password, key or token.
constexpr std::string_view kSecretWords[] = {
    "password", "anon_key", "token", "private_key", "pair_code", "pairing_code", "rtsp_secrets",
};
}  // namespace

Result<HubConfig> HubConfig::from_toml(std::string_view text) {
    return rec::from_toml<HubConfig>(text, kSecretWords);
}

Status HubConfig::save() const {
    auto dir = config_dir();
    if (auto st = create_dirs(dir); !st) return fail("创建配置目录失败: " + st.error());
    std::string text = to_toml();
    auto path = config_path();
    if (auto st = write_file_atomic(path, text, 0600); !st) return fail("写入配置失败: " + st.error());
    ::chmod(path.c_str(), 0600);  // already 0600 from the writer; a failure here is ignored
    return {};
}

Result<HubConfig> HubConfig::load_or_init(const Clock& clock) {
    auto path = config_path();
    auto text = read_file(path);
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

    bool filled = false;
    if (cfg.hub.token_salt.empty()) {
        cfg.hub.token_salt = generate_salt();
        filled = true;
    }
    if (cfg.hub.pairing_code.empty()) {
        cfg.hub.pairing_code = generate_code();
        cfg.hub.pairing_code_rotated_at = clock.now();
        filled = true;
    }
    if (cfg.hub.hub_id.empty()) {
        cfg.hub.hub_id = uuid_v4();
        filled = true;
    }
    if (filled) {
        if (auto st = cfg.save(); !st) return fail(st.error());
    }
    return cfg;
}

}  // namespace plenwarth
