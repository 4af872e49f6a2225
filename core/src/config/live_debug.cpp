/*
 * Resolves the live tuning knobs from live-debug.toml, two environment variables and a stored
 * snapshot, and holds the result for the whole process. ensure_live_debug_loaded drives it:
 * load_live_debug turns the file into a state, resolve_live_debug picks the values for that state,
 * and finish lays the environment over them and notes where each value came from. The driver then
 * logs, saves a changed snapshot and installs the set, which readers get as a copy under a shared
 * lock.
 */
#include "config/live_debug.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/atomic_file.hpp"
#include "base/debug_quote.hpp"
#include "base/errno_text.hpp"
#include "base/text.hpp"
#include "base/toml_io.hpp"
#include "base/utf8.hpp"
#include "config/paths.hpp"

namespace plenwarth {

// Makes one table row from a member name: the stringised name is the TOML key, and two captureless
// lambdas, which convert to plain function pointers, read and write the member. Key and member
// therefore cannot drift apart.
#define KNOB(field, def, lo, hi)                                                                   \
    NumSpec {                                                                                      \
#field, [](const LiveDebugParams& p)                                                       \
                     -> std::uint64_t { return p.field; },                                         \
                                                        [](LiveDebugParams & p,                    \
                                                           std::uint64_t v) { p.field = v; }, def, \
                                                                                           lo, hi  \
    }

// Order matters: finish takes entry 0 as the knob that the claim poll variable overrides. A knob
// absent from the file takes its default from LiveDebugParams, while a rejected one takes the
// default given here, so both must agree. The template text repeats these defaults and ranges and
// has to change with them.
const std::array<NumSpec, 25> NUM_SPECS = {{
    KNOB(claim_poll_interval_secs, 5, 1, 15),
    KNOB(peer_offer_wait_secs, 90, 10, 300),
    KNOB(peer_connect_deadline_secs, 45, 5, 180),
    KNOB(peer_disconnect_grace_secs, 10, 2, 60),
    KNOB(signal_poll_interval_ms, 500, 100, 2000),
    KNOB(signal_poll_max_failures, 120, 10, 600),
    KNOB(meter_report_interval_secs, 15, 5, 120),
    KNOB(peer_diag_drain_timeout_secs, 2, 1, 10),
    KNOB(tap_read_timeout_secs, 2, 1, 10),
    KNOB(ingest_idle_grace_secs, 30, 5, 300),
    KNOB(fork_frame_probe_delay_secs, 25, 5, 120),
    KNOB(stream_health_first_delay_secs, 45, 10, 300),
    KNOB(stream_health_recheck_secs, 1800, 60, 86400),
    KNOB(relay_health_first_delay_secs, 8, 3, 30),
    KNOB(relay_health_recheck_secs, 10, 5, 60),
    KNOB(no_push_evidence_grace_secs, 25, 10, 120),
    KNOB(relay_idle_autostop_secs, 60, 10, 600),
    KNOB(mediamtx_api_timeout_secs, 3, 1, 30),
    KNOB(mediamtx_probe_timeout_ms, 700, 100, 5000),
    KNOB(mediamtx_start_wait_secs, 3, 1, 30),
    KNOB(mediamtx_program_probe_secs, 2, 1, 10),
    KNOB(verdict_deadline_secs, 120, 30, 600),
    KNOB(log_pull_process_timeout_secs, 300, 30, 1800),
    KNOB(claim_fallback_interval_secs, 60, 30, 600),
    KNOB(sync_fallback_interval_secs, 30, 10, 120),
}};

#undef KNOB

// ---- the current set ------------------------------------------------------------

namespace {
// Readers share the lock and a replacement holds it alone, so a copy never mixes values of two
// sets.
struct Current {
    std::shared_mutex mutex;
    LiveDebugParams params;  // guarded by mutex
};
Current& current() {
    static Current c;  // created once, on first need, for the whole process
    return c;
}
}  // namespace

// The caller owns the copy and may keep it without a lock, but it does not follow later
// replacements. Code that should see a new set has to call again.
LiveDebugParams live_debug_params() {
    auto& c = current();
    std::shared_lock lock(c.mutex);
    return c.params;
}

void init_live_debug_params(const LiveDebugParams& params) {
    auto& c = current();
    std::unique_lock lock(c.mutex);
    c.params = params;
}

// ---- the template -------------------------------------------------------------------

std::string_view live_debug_template() {
    // Each line is a TOML comment, so a freshly written template parses to an empty table and all
    // knobs stay at their defaults until a line is uncommented. The view refers to a string
    // literal and stays valid for the life of the process.
    static const std::string_view text =
        "# Trevolan Hub 直播调试参数（live-debug.toml）——改完重启 Hub 生效。\n"
        "# 每个旋钮带安全范围：越界/非法自动回落默认值并在 hub.log 落一行。\n"
        "# debug_params_visible：总开关，只动可见性不动生效值。设 false 后\n"
        "# 本文件旋钮不再被采纳，但 Hub 继续用最后生效的那组参数（不回落\n"
        "# 默认）。restore_factory_defaults：独立动作，设 true 并重启一次\n"
        "# 即全旋钮恢复出厂默认（与上面的可见性开关是两条路径）。\n"
        "# 环境变量 PLENWARTH_LIVE_CLAIM_POLL_SECS / PLENWARTH_LIVE_LOG_LEVEL\n"
        "# 若设置，压过本文件对应旋钮。\n"
        "#\n"
        "# debug_params_visible = true\n"
        "# restore_factory_defaults = false\n"
        "#\n"
        "# 领取兜底轮询间隔秒（默认 5，范围 1-15；原写死 15）\n"
        "# claim_poll_interval_secs = 5\n"
        "# 直播步级日志级别（默认 info；许 trace/debug/info/warn/error）\n"
        "# live_log_level = \"info\"\n"
        "# peer 等 offer 截止秒（默认 90，范围 10-300）\n"
        "# peer_offer_wait_secs = 90\n"
        "# peer ICE 连接截止秒（默认 45，范围 5-180）\n"
        "# peer_connect_deadline_secs = 45\n"
        "# peer 断开宽限秒（默认 10，范围 2-60）\n"
        "# peer_disconnect_grace_secs = 10\n"
        "# bridge 信令轮询间隔毫秒（默认 500，范围 100-2000）\n"
        "# signal_poll_interval_ms = 500\n"
        "# bridge 信令连续失败上限次（默认 120，范围 10-600）\n"
        "# signal_poll_max_failures = 120\n"
        "# 计量回填间隔秒（默认 15，范围 5-120）\n"
        "# meter_report_interval_secs = 15\n"
        "# peer 诊断排干等待秒（默认 2，范围 1-10）\n"
        "# peer_diag_drain_timeout_secs = 2\n"
        "# ingest tap 读超时秒（默认 2，范围 1-10）\n"
        "# tap_read_timeout_secs = 2\n"
        "# ingest 回收宽限秒（默认 30，范围 5-300）\n"
        "# ingest_idle_grace_secs = 30\n"
        "# fork 真帧探针裁决延时秒（默认 25，范围 5-120）\n"
        "# fork_frame_probe_delay_secs = 25\n"
        "# 流健康首探延时秒（默认 45，范围 10-300）\n"
        "# stream_health_first_delay_secs = 45\n"
        "# 流健康复探间隔秒（默认 1800，范围 60-86400）\n"
        "# stream_health_recheck_secs = 1800\n"
        "# 转推健康首探延时秒（默认 8，范围 3-30；起流早窗内转推腿探针\n"
        "# 首探——须落在观看端起播窗内，失败会话被收口前先落真码）\n"
        "# relay_health_first_delay_secs = 8\n"
        "# 转推健康复探间隔秒（默认 10，范围 5-60；起流早窗内复探）\n"
        "# relay_health_recheck_secs = 10\n"
        "# 转推零证据裁决宽限秒（默认 25，范围 10-120；path 已就绪而转推\n"
        "# 步零证据满此时长，落 no_push_evidence 裁决）\n"
        "# no_push_evidence_grace_secs = 25\n"
        "# 中继无观看自停秒（默认 60，范围 10-600）\n"
        "# relay_idle_autostop_secs = 60\n"
        "# mediamtx API 超时秒（默认 3，范围 1-30）\n"
        "# mediamtx_api_timeout_secs = 3\n"
        "# mediamtx 短探针超时毫秒（默认 700，范围 100-5000）\n"
        "# mediamtx_probe_timeout_ms = 700\n"
        "# mediamtx 拉起确认截止秒（默认 3，范围 1-30）\n"
        "# mediamtx_start_wait_secs = 3\n"
        "# mediamtx 自检超时秒（默认 2，范围 1-10）\n"
        "# mediamtx_program_probe_secs = 2\n"
        "# 领取看门狗裁决截止秒（默认 120，范围 30-600）\n"
        "# verdict_deadline_secs = 120\n"
        "# 信号健康时领取兜底间隔秒（默认 60，范围 30-600；信号化领取的\n"
        "# 兜底档——信号通道健康时两领取轮按本值±50% 抖动兜底，不健康时\n"
        "# 自动回落上面的 claim_poll_interval_secs）\n"
        "# claim_fallback_interval_secs = 60\n"
        "# Realtime 兜底腿基础间隔秒（默认 30，范围 10-120；打印通道\n"
        "# Realtime 不可用时的轮询基础节奏，实际间隔带 ±50% 抖动）\n"
        "# sync_fallback_interval_secs = 30\n"
        "# 日志拉取单单处理超时秒（默认 300，范围 30-1800）\n"
        "# log_pull_process_timeout_secs = 300\n";
    return text;
}

// ---- resolution -----------------------------------------------------------------------

namespace {

// The source labels shown in the summary. KnobProvenance stores them as views, which is sound
// because they refer to string literals.
constexpr std::string_view kDefault = "default";
constexpr std::string_view kFile = "file";
constexpr std::string_view kSnapshot = "snapshot";
constexpr std::string_view kEnv = "env";
constexpr std::string_view kLevelKey = "live_log_level";
constexpr std::string_view kClaimEnv = "PLENWARTH_LIVE_CLAIM_POLL_SECS";
constexpr std::string_view kLevelEnv = "PLENWARTH_LIVE_LOG_LEVEL";

using Sources = std::map<std::string_view, std::string_view>;

// Gives all 26 knobs the same starting source; later steps overwrite the entries they change.
Sources all_sources(std::string_view source) {
    Sources m;
    for (const auto& s : NUM_SPECS) m[s.name] = source;
    m[kLevelKey] = source;
    return m;
}

// A value as TOML writes it: strings quoted, floats with their point.
std::string toml_notation(const rec::Node& n) {
    using K = rec::Node::Kind;
    switch (n.kind) {
        case K::Bool: return n.b ? "true" : "false";
        case K::Integer: return std::to_string(n.i);
        case K::Unsigned: return std::to_string(n.u);
        case K::Float: {
            // A float node that carries text is quoted with that text, so the note need not
            // reformat the number.
            if (!n.s.empty()) return n.s;
            std::string t = fmt::format("{}", n.f);
            // A whole float may be formatted without a point, and 3 in a note would look like an
            // integer, so it becomes 3.0. The search also accepts exponents, and the letter n
            // catches both nan and inf.
            if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
            return t;
        }
        case K::String: return debug_quoted(n.s);
        case K::DateTime: return n.s;
        default: {
            // Other kinds go through the TOML writer under the helper key v, and the key is cut
            // off again: "v = [1]" gives "[1]". Text without that prefix is kept whole.
            rec::Node t = rec::Node::table();
            t.set("v", n);
            std::string text = rec::write_toml(t);
            if (text.starts_with("v = ")) text = text.substr(4);
            while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
            return text;
        }
    }
}

// Unsigned decimal, optional leading "+", fitting 64 bits.
std::optional<std::uint64_t> parse_env_number(std::string_view s) { return parse_u64_plus(s); }

// The last step of each path through resolve_live_debug. It receives the values chosen so far,
// applies the environment and builds the provenance. `record` asks for a snapshot even when no
// override took effect.
ResolvedLiveDebug finish(LiveDebugParams p, std::vector<std::string> notes, Sources sources,
                         const std::optional<std::string>& env_claim,
                         const std::optional<std::string>& env_level, bool record, bool hidden,
                         bool restore) {
    bool overridden = false;
    const NumSpec& claim = NUM_SPECS[0];
    if (env_claim) {
        auto v = parse_env_number(trim(*env_claim));
        // A bad value is ignored, not clamped. With the range 1 to 15, a variable of 20 leaves the
        // resolved value in place and adds a note, while 7 replaces it and marks the source as
        // env. An unparsed value is caught first, so the comparisons never read an empty optional.
        if (!v || *v < claim.min || *v > claim.max) {
            notes.push_back(fmt::format(
                "live-debug: env {} 原值 {} 越界/非法（安全范围 {}–{}），忽略 env、保留已解析值 {}",
                kClaimEnv, debug_quoted(*env_claim), claim.min, claim.max, claim.get(p)));
        } else {
            claim.set(p, *v);
            sources[claim.name] = kEnv;
            overridden = true;
        }
    }
    if (env_level) {
        // The normalised text is stored, so " WARN " in the variable takes effect as warn.
        if (auto lvl = valid_log_level(*env_level)) {
            p.live_log_level = *lvl;
            sources[kLevelKey] = kEnv;
            overridden = true;
        } else {
            notes.push_back(
                fmt::format("live-debug: env {} 原值 {} 非法（许 "
                            "trace/debug/info/warn/error），忽略 env、保留已解析值 {}",
                            kLevelEnv, debug_quoted(*env_level), p.live_log_level));
        }
    }
    auto source_of = [&](std::string_view name) {
        auto it = sources.find(name);
        return it == sources.end() ? kDefault : it->second;
    };
    ResolvedLiveDebug r;
    auto push_num = [&](const NumSpec& s) {
        r.provenance.push_back({s.name, std::to_string(s.get(p)), source_of(s.name)});
    };
    r.provenance.reserve(26);
    // The log level is not in NUM_SPECS and is slotted in after the first knob, giving 1 + 1 + 24
    // = 26 entries in field order.
    push_num(NUM_SPECS[0]);
    r.provenance.push_back({kLevelKey, p.live_log_level, source_of(kLevelKey)});
    for (std::size_t i = 1; i < NUM_SPECS.size(); ++i) push_num(NUM_SPECS[i]);
    std::vector<std::string> env_entries;
    // Only the claim poll knob and the log level can carry the env source, so this finds two
    // entries at most.
    for (const auto& e : r.provenance)
        if (e.source == kEnv) {
            r.env_overridden_knobs.emplace_back(e.name);
            env_entries.push_back(fmt::format("{}={}", e.name, e.value));
        }
    // The environment has already been applied to the defaults here, so a restore can still end
    // with other values. The note names them, for example claim_poll_interval_secs=7.
    if (restore && !env_entries.empty())
        notes.push_back(
            fmt::format("live-debug: restore_factory_defaults 只清文件侧，以下旋钮仍被 env "
                        "覆盖、其 env 生效值继续生效（未被恢复出厂清除）：{}",
                        fmt::join(env_entries, ", ")));
    // Without `record`, as with hidden knobs, the snapshot stays empty and the stored one is kept,
    // unless an override took effect. An override thus enters the snapshot and outlasts its
    // variable while the knobs stay hidden. The copy must be made before p is moved away below.
    if (record || overridden) r.snapshot = p;
    r.effective = std::move(p);
    r.notes = std::move(notes);
    r.debug_params_hidden = hidden;
    r.restore_factory_applied = restore;
    return r;
}

}  // namespace

// Case and surrounding blanks do not matter, but the name must match in full: "Info" gives info,
// while "warning" and empty text give nothing.
std::optional<std::string> valid_log_level(std::string_view text) {
    std::string t = to_lower_ascii(trim(text));
    for (const char* lvl : {"trace", "debug", "info", "warn", "error"})
        if (t == lvl) return t;
    return std::nullopt;
}

// The lines contain no time or counter, so equal results give equal lists.
// ensure_live_debug_loaded relies on this to tell whether anything changed.
std::vector<std::string> ResolvedLiveDebug::startup_summary_lines() const {
    std::vector<std::string> lines;
    for (const auto& e : provenance)
        lines.push_back(
            fmt::format("live-debug: effective {}={} source={}", e.name, e.value, e.source));
    lines.push_back(fmt::format(
        "live-debug: state debug_params_hidden={} restore_factory_applied={} "
        "env_overridden_knobs=[{}]",
        debug_params_hidden, restore_factory_applied, fmt::join(env_overridden_knobs, ",")));
    return lines;
}

// The first case that applies decides: missing file, broken file, restore, hidden knobs, and last
// the knobs one by one. All of them end in finish, so the environment wins in each.
ResolvedLiveDebug resolve_live_debug(const LiveDebugFileState& file,
                                     const std::optional<LiveDebugParams>& snapshot,
                                     const std::optional<std::string>& env_claim,
                                     const std::optional<std::string>& env_level) {
    std::vector<std::string> notes;
    Sources sources = all_sources(kDefault);
    const LiveDebugParams defaults{};
    using K = LiveDebugFileState::Kind;
    if (file.kind == K::Missing) {
        notes.push_back(fmt::format(
            "live-debug: 配置文件 {} 缺失，全旋钮取默认（已生成模板文件供调参）", kLiveDebugFile));
        return finish(defaults, notes, sources, env_claim, env_level, true, false, false);
    }
    // The defaults are recorded here as well, so they replace the stored snapshot. Hiding the
    // knobs later continues from them and not from the values in use before the file broke.
    if (file.kind == K::Broken) {
        notes.push_back(
            fmt::format("live-debug: 配置文件 {} 损坏（{}），全旋钮回落默认、不影响启动",
                        kLiveDebugFile, file.reason));
        return finish(defaults, notes, sources, env_claim, env_level, true, false, false);
    }
    const rec::Node& t = file.table;
    // Only a real TOML boolean counts. An absent key or a quoted "true" gives nothing, which
    // equals neither true nor false in the tests below, so the flag has no effect.
    auto flag = [&](std::string_view key) -> std::optional<bool> {
        const rec::Node* n = t.find(key);
        if (!n || n->kind != rec::Node::Kind::Bool) return std::nullopt;
        return n->b;
    };
    // Tested before the visibility flag, so a file that sets both is restored. The flag is not
    // written back, so each load restores again while it stays true.
    if (flag("restore_factory_defaults") == true) {
        notes.push_back(
            "live-debug: "
            "restore_factory_defaults=true，全部旋钮恢复出厂默认（独立动作、与可见性开关无关）");
        return finish(defaults, notes, sources, env_claim, env_level, true, false, true);
    }
    // Only an explicit false hides the knobs; without the key they stay visible.
    if (flag("debug_params_visible") == false) {
        // Stored values are clamped to the nearest bound, unlike file values, which fall back to
        // the default. A stored claim poll of 0 becomes 1 and 40 becomes 15, where the file would
        // give 5 for both.
        LiveDebugParams base = snapshot ? *snapshot : defaults;
        // The snapshot is a stored file's: a 0 or a value past the range would
        // make the loops spin or overflow their waits.
        for (const auto& s : NUM_SPECS) s.set(base, std::clamp(s.get(base), s.min, s.max));
        notes.push_back(fmt::format(
            "live-debug: "
            "debug_params_visible=false，调试参数组已收起（仅可见性）；运行时继续用最后生效参数 "
            "claim_poll_interval_secs={} live_log_level={}（不回落默认）",
            base.claim_poll_interval_secs, base.live_log_level));
        // With no snapshot the base is the defaults, and the sources already say so.
        if (snapshot) sources = all_sources(kSnapshot);
        return finish(base, notes, sources, env_claim, env_level, false, true, false);
    }
    LiveDebugParams p = defaults;
    // The loop runs over the table and not over the file, so a key that matches no knob is passed
    // over without a note.
    for (const auto& s : NUM_SPECS) {
        const rec::Node* n = t.find(s.name);
        if (!n) continue;
        std::optional<std::uint64_t> v;
        // An integer can arrive as either of two kinds. A negative one is not cast, because -1
        // would turn into a huge unsigned number. Floats and strings leave v empty, so 5.0 and "5"
        // are rejected too.
        if (n->kind == rec::Node::Kind::Integer && n->i >= 0) v = static_cast<std::uint64_t>(n->i);
        if (n->kind == rec::Node::Kind::Unsigned) v = n->u;
        // Both bounds are allowed: for the claim poll knob 1 and 15 pass, while 16 ends as 5 with
        // a note.
        if (v && *v >= s.min && *v <= s.max) {
            s.set(p, *v);
            sources[s.name] = kFile;
        } else {
            notes.push_back(
                fmt::format("live-debug: 旋钮 {} 原值 {} 越界/非法（安全范围 {}–{}），回落默认 {}",
                            s.name, toml_notation(*n), s.min, s.max, s.default_value));
            // Makes the value match the default named in the note. The source needs no change, as
            // it still says default.
            s.set(p, s.default_value);
        }
    }
    // A value that is not a string never reaches valid_log_level and is noted like an unknown
    // level. In both cases p keeps the default level.
    if (const rec::Node* n = t.find(kLevelKey)) {
        std::optional<std::string> lvl;
        if (n->kind == rec::Node::Kind::String) lvl = valid_log_level(n->s);
        if (lvl) {
            p.live_log_level = *lvl;
            sources[kLevelKey] = kFile;
        } else {
            notes.push_back(
                fmt::format("live-debug: 旋钮 live_log_level 原值 {} 非法（许 "
                            "trace/debug/info/warn/error），回落默认 info",
                            toml_notation(*n)));
        }
    }
    return finish(p, notes, sources, env_claim, env_level, true, false, false);
}

namespace {
// A variable that is not valid UTF-8 is treated as unset, so it leaves no note. One that is set
// but empty comes back as empty text, not as nothing.
std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}
}  // namespace

ResolvedLiveDebug load_live_debug(const std::optional<LiveDebugParams>& snapshot,
                                  const std::filesystem::path& dir) {
    const auto path = dir / kLiveDebugFile;
    LiveDebugFileState state;
    std::vector<std::string> warnings;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    // A path whose status cannot be read counts as missing, not broken, and so takes the template
    // branch.
    bool exists = !ec && std::filesystem::exists(path, ec) && !ec;
    if (!exists) {
        // The state is settled before the template is written, so a failed write changes only the
        // warnings and not the resolved values.
        state.kind = LiveDebugFileState::Kind::Missing;
        std::string failure;
        std::error_code mk;
        std::filesystem::create_directories(path.parent_path(), mk);
        if (mk) {
            failure = fmt::format("建配置目录失败: {}", mk.message());
        } else {
            // Binary mode keeps the line ends as they are in the text on platforms that would
            // translate them.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            auto text = live_debug_template();
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            // Small writes can sit in the stream's buffer, so the flush is needed for the check
            // below to see a disk error.
            out.flush();
            if (!out) failure = fmt::format("写模板失败: {}", errno_text(errno));
        }
        if (!failure.empty()) {
            std::string w = fmt::format("live-debug: 模板文件生成失败（不影响启动）: {}", failure);
            // The warning is logged here at once. The copy in the result is for the caller, and
            // ensure_live_debug_loaded logs only the notes.
            spdlog::warn("{}", w);
            warnings.push_back(std::move(w));
        }
    } else {
        auto text = read_file(path);
        // A directory also passes the exists test, so it is checked by itself and ends as Broken
        // whatever the read returned.
        if (!text || std::filesystem::is_directory(path)) {
            state.kind = LiveDebugFileState::Kind::Broken;
            // The directory case is decided first because text may then hold a value, and error()
            // may be read only when it does not.
            state.reason =
                fmt::format("读取失败: {}", std::filesystem::is_directory(path)
                                                ? std::string("Is a directory")
                                                : std::string(errno_text(text.error().value())));
        } else if (auto root = rec::parse_toml(*text); !root) {
            state.kind = LiveDebugFileState::Kind::Broken;
            state.reason = fmt::format("TOML 解析失败: {}", root.error());
        } else {
            state.kind = LiveDebugFileState::Kind::Parsed;
            state.table = std::move(*root);
        }
    }
    auto r = resolve_live_debug(state, snapshot, env_text("PLENWARTH_LIVE_CLAIM_POLL_SECS"),
                                env_text("PLENWARTH_LIVE_LOG_LEVEL"));
    // Added afterwards because resolve_live_debug does no I/O and knows nothing of the template
    // write.
    r.warnings = std::move(warnings);
    return r;
}

void ensure_live_debug_loaded(Locked<HubConfig>& config, std::optional<std::filesystem::path> dir) {
    // Copies the snapshot out, so the file work and logging below run outside the access to the
    // configuration.
    auto stored = config.read([](const HubConfig& c) { return c.live_debug_last_effective; });
    auto r = load_live_debug(stored, dir ? *dir : config_dir());
    for (const auto& n : r.notes) spdlog::warn("{}", n);
    // Loaded by more than one part at start: the knobs are listed once, and
    // again only when they change.
    static std::mutex listed_mutex;
    static std::vector<std::string> listed;  // guarded by listed_mutex
    const auto summary = r.startup_summary_lines();
    // The lock lives until the end of the if statement, so two loads cannot interleave their
    // lists. One changed knob prints all 27 lines again.
    if (std::lock_guard lock(listed_mutex); listed != summary) {
        listed = summary;
        for (const auto& l : summary) spdlog::info("{}", l);
    }
    // The comparison spares a save at each start when nothing changed. An empty snapshot means
    // there is nothing to record.
    if (r.snapshot && r.snapshot != stored) {
        config.write([&](HubConfig& c) {
            c.live_debug_last_effective = r.snapshot;
            // A failed save is only logged: the configuration in memory keeps the new snapshot,
            // and the set is still installed below.
            if (auto saved = c.save(); !saved)
                spdlog::warn("live-debug: 最后生效快照落盘失败（不影响本轮生效）: {}",
                             saved.error());
        });
    }
    // Installs the effective set and not the snapshot, which can be empty. Until this call
    // live_debug_params returns the earlier set.
    init_live_debug_params(r.effective);
}

}  // namespace plenwarth
