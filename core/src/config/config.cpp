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
    static const rec::Schema<S> s{"HubConfig",
                                  {
                                      rec::field("format_version", &S::format_version),
                                      rec::field("hub", &S::hub),
                                  },
                                  /*positional=*/false};
    return s;
}

std::string HubConfig::to_toml() const { return rec::to_toml(*this); }

Result<HubConfig> HubConfig::from_toml(std::string_view text) { return rec::from_toml<HubConfig>(text); }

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
