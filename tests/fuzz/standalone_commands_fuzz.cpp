// Standalone command objects and window flags from arbitrary JSON texts:
// nothing crashes; a parsed command keeps its non-empty texts; a flag rewrite
// is always an object without the pending key and with the result key, and
// leaves every other member as it was.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "packvideo/pv_standalone/commands.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth::pv_standalone;
    using nlohmann::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;

    if (auto command = parse_command(value)) {
        if (value.at("type") != command_type(*command)) std::abort();
        if (const auto* r = std::get_if<cmd::Retrieval>(&*command))
            if (r->job_id.empty() || r->request_token.empty() || value.at("job_id") != r->job_id)
                std::abort();
    } else if (command.error().empty()) {
        std::abort();
    }

    (void)pending_op_fingerprint(value);
    const json rewritten = flags_with_error(value, "split_pending", "split_error", "e");
    if (!rewritten.is_object() || rewritten.contains("split_pending") ||
        rewritten.at("split_error") != "e")
        std::abort();
    if (value.is_object())
        for (const auto& [key, member] : value.items())
            if (key != "split_pending" && key != "split_error" && rewritten.at(key) != member)
                std::abort();
    return 0;
}
