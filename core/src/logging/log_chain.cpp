// Chained operation lines, the debug-logging switch and the change filter.
#include <spdlog/spdlog.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "logging/logging.hpp"

namespace plenwarth {
namespace {

// Relaxed access is enough, because the flag guards no other data; a thread may notice a switch
// slightly late.
std::atomic<bool> g_diag{false};

// An absent or blank value becomes "-", so the field never stands empty in the line.
std::string optional_field(const std::optional<std::string>& v) {
    if (!v || trim(*v).empty()) return "-";
    return chain_field(*v);
}

}  // namespace

std::string new_trace_id() { return uuid_v4(); }

ChainCtx ChainCtx::fresh() {
    return ChainCtx{new_trace_id(), std::nullopt, std::nullopt, std::nullopt};
}

// Works on a copy that keeps the trace id, so lines logged through either context can be tied
// together.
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
    // The clock is read before the pointer is moved away; inside one call expression the order of
    // the two would not be guaranteed.
    auto at = clock->mono();
    return ChainTimer(std::move(clock), at);
}

std::uint64_t ChainTimer::elapsed_ms() const {
    auto d = clock_->mono() - at_;
    // A negative span would turn into a huge number in the unsigned cast.
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Keeps a value in one piece within the space-separated line: "a b c" becomes "a_b_c". Invalid
// bytes are copied as they are.
std::string chain_field(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const utf8::Decoded d = utf8::decode(text, i);
        if (d.valid && utf8::is_white_space(d.cp))
            out += '_';
        else
            out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

std::string chain_line(std::string_view step, const ChainCtx& ctx,
                       std::optional<std::uint64_t> dur_ms, std::string_view result,
                       std::optional<std::string_view> reason, std::string_view detail) {
    // `detail` goes in unescaped and therefore last, where its spaces cannot be mistaken for field
    // borders.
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
    // The line is passed as a finished message, not as a format string, so braces in it stay plain
    // text.
    spdlog::default_logger_raw()->log(level, spdlog::string_view_t(line.data(), line.size()));
}

void set_diag(bool on) { g_diag.store(on, std::memory_order_relaxed); }

bool diag_enabled() { return g_diag.load(std::memory_order_relaxed); }

void diag_log(std::string_view line) {
    if (!diag_enabled()) return;
    spdlog::default_logger_raw()->log(spdlog::level::info,
                                      spdlog::string_view_t(line.data(), line.size()));
}

// The sequence a, a, b, a gives true, false, true, true: only the previous text is remembered. No
// lock is taken here, so callers that share `last` must guard it, as LastLogged does.
bool log_on_change(std::optional<std::string>& last, std::string_view text) {
    if (last && *last == text) return false;
    last = std::string(text);
    return true;
}

}  // namespace plenwarth
