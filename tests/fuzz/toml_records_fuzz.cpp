// The TOML record reader on arbitrary documents, through the station's own
// entry points: config.toml (HubConfig::from_toml) and bindings.toml
// (read_bindings_toml). A document either reader accepts writes a text that
// reads back, and writing what was read back gives the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bindings/bindings.hpp"
#include "config/config.hpp"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void config_round_trip(std::string_view text) {
    using plenwarth::HubConfig;
    auto cfg = HubConfig::from_toml(text);
    if (!cfg) {
        check(!cfg.error().empty());
        return;
    }
    const std::string written = cfg->to_toml();
    auto again = HubConfig::from_toml(written);
    check(again.has_value());
    check(again->to_toml() == written);
}

void bindings_round_trip(std::string_view text) {
    using namespace plenwarth;
    auto file = read_bindings_toml(text);
    if (!file) {
        check(!file.error().empty());
        return;
    }
    auto written = write_bindings_toml(*file);
    if (!written) return;  // an epoch above INT64_MAX is refused, never written
    auto again = read_bindings_toml(*written);
    check(again.has_value());
    auto rewritten = write_bindings_toml(*again);
    check(rewritten.has_value() && *rewritten == *written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    config_round_trip(text);
    bindings_round_trip(text);
    return 0;
}
