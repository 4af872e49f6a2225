// The reconcile outbox file's reader: nothing crashes, a damaged text reads as
// the empty outbox, and whatever reads writes back to a text that reads the
// same (so a save never turns a good outbox into a damaged file).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packvideo/cloud/reconcile_outbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const ReconcileOutbox box = parse_reconcile_outbox(text);
    const auto written = reconcile_outbox_text(box);
    if (!written) std::abort();
    if (parse_reconcile_outbox(*written) != box) std::abort();
    return 0;
}
