// Chained operation lines, the debug-logging switch and the change filter.
#include <spdlog/spdlog.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace {

std::atomic<bool> g_diag{false};

// Length of the white-space character at s[i] (Unicode White_Space), or 0.
std::size_t white_space_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if ((c >= 0x09 && c <= 0x0d) || c == 0x20) return 1;
    if (c == 0xc2 && i + 1 < s.size() && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (i + 2 >= s.size()) return 0;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

std::string optional_field(const std::optional<std::string>& v) {
    if (!v || trim(*v).empty()) return "-";
    return chain_field(*v);
}

}  // namespace

std::string new_trace_id() { return uuid_v4(); }

ChainCtx ChainCtx::fresh() {
    return ChainCtx{new_trace_id(), std::nullopt, std::nullopt, std::nullopt};
}

ChainCtx ChainCtx::with_org(std::string_view org_id) const {
    ChainCtx out = *this;
    out.org = std::string(org_id);
    return out;
}

ChainCtx ChainCtx::with_dev(std::string_view device) const {
    ChainCtx out = *this;
    out.dev = std::string(device);
    return out;
}

ChainTimer ChainTimer::start(std::shared_ptr<Clock> clock) {
    auto at = clock->mono();
    return ChainTimer(std::move(clock), at);
}

std::uint64_t ChainTimer::elapsed_ms() const {
    auto d = clock_->mono() - at_;
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::string chain_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (std::size_t n = white_space_len(text, i)) {
            out += '_';
            i += n;
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string chain_line(std::string_view step, const ChainCtx& ctx,
                       std::optional<std::uint64_t> dur_ms, std::string_view result,
                       std::optional<std::string_view> reason, std::string_view detail) {
    return fmt::format(
        "[chain] step={} org={} hub={} dev={} trace={} dur_ms={} result={} reason={} {}",
        chain_field(step), optional_field(ctx.org), optional_field(ctx.hub),
        optional_field(ctx.dev), chain_field(ctx.trace),
        dur_ms ? std::to_string(*dur_ms) : std::string("-"), chain_field(result),
        reason ? chain_field(*reason) : std::string("-"), detail);
}

void chain_log(std::string_view step, const ChainCtx& ctx, std::optional<std::uint64_t> dur_ms,
               std::string_view result, std::optional<std::string_view> reason,
               std::string_view detail) {
    auto line = chain_line(step, ctx, dur_ms, result, reason, detail);
    auto level = result == "fail" ? spdlog::level::warn : spdlog::level::info;
    spdlog::default_logger_raw()->log(level, spdlog::string_view_t(line.data(), line.size()));
}

void set_diag(bool on) { g_diag.store(on, std::memory_order_relaxed); }

bool diag_enabled() { return g_diag.load(std::memory_order_relaxed); }

void diag_log(std::string_view line) {
    if (!diag_enabled()) return;
    spdlog::default_logger_raw()->log(spdlog::level::info,
                                      spdlog::string_view_t(line.data(), line.size()));
}

bool log_on_change(std::optional<std::string>& last, std::string_view text) {
    if (last && *last == text) return false;
    last = std::string(text);
    return true;
}

}  // namespace plenwarth
