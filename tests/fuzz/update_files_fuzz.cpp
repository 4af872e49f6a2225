// The readers of the self-update's state and settings files on arbitrary
// text: nothing crashes, and a text that reads writes back to a text that
// reads the same and is written the same again. The first byte picks the
// file; the rest is its content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "upgrade/update_state.hpp"

namespace {

using namespace plenwarth::upgrade;

void check_state(std::string_view text) {
    const auto state = parse_update_state(text);
    if (!state) return;
    const auto written = update_state_text(*state);
    if (!written) std::abort();  // what reads is UTF-8, so it can be written
    const auto again = parse_update_state(*written);
    if (!again || !(*again == *state)) std::abort();
    if (update_state_text(*again) != written) std::abort();
}

void check_settings(std::string_view text) {
    const UpdateSettings settings = parse_update_settings(text);
    if (settings.settings_v < 2) std::abort();
    const std::string written = update_settings_text(settings);
    const UpdateSettings again = parse_update_settings(written);
    if (again.auto_update != settings.auto_update ||
        again.confirm_before_install != settings.confirm_before_install ||
        again.settings_v != settings.settings_v)
        std::abort();
    if (update_settings_text(again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0)
        check_state(text);
    else
        check_settings(text);
    return 0;
}
