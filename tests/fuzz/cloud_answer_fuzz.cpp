// The reader of cloud answers and realtime frames on arbitrary texts: both
// forms (the record reader's value tree and nlohmann's value) accept the same
// texts, nothing accepted is nested deeper than the limit, an accepted value
// reads back the same from its own text, and the log pull's answers are read
// through it without harm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_io.hpp"
#include "diag/log_pull_round.hpp"

namespace {

std::size_t depth_of(const nlohmann::json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const nlohmann::json*, std::size_t>> todo{{&root, 0}};
    while (!todo.empty()) {
        auto [v, d] = todo.back();
        todo.pop_back();
        if (!v->is_structured()) continue;
        deepest = std::max(deepest, d + 1);
        for (const auto& child : *v) todo.emplace_back(&child, d + 1);
    }
    return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = rec::parse_json_value(text);
    auto tree = rec::parse_json(text);
    if (value.has_value() != tree.has_value()) std::abort();
    (void)log_pull::parse_pending(text);
    (void)log_pull::parse_grant(text);
    if (!value) return 0;
    if (depth_of(*value) > rec::kMaxJsonDepth) std::abort();
    auto again = rec::parse_json_value(value->dump());
    if (!again || *again != *value) std::abort();
    return 0;
}
