// The standalone segment index reader on arbitrary texts: nothing crashes,
// and whatever reads writes back to a text that reads the same and is
// written the same again (so a save never turns a good index into a damaged
// file, nor changes it on the next round).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packvideo/pv_standalone/local_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth::pv_standalone;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto index = parse_local_index(text);
    if (!index) return 0;
    const auto written = local_index_text(*index);
    if (!written) std::abort();
    auto again = parse_local_index(*written);
    if (!again || *again != *index) std::abort();
    const auto rewritten = local_index_text(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
