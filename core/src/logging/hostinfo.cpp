/*
 * Gathers the operating system, processor load, memory and host name into one HostInfo and renders
 * it as JSON. collect_host_info reads the /proc and os-release files and hands their text to
 * parsers that do no input or output of their own, so a step that fails leaves just its own fields
 * unset. The load needs two samples of /proc/stat with a pause between them, because the kernel
 * only publishes running totals. The host name comes from the environment first, and a child
 * process is started only when that gives nothing.
 */
#include "logging/hostinfo.hpp"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/float_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {
namespace {

using namespace std::chrono_literals;

// How long the processor is watched to judge its load.
constexpr auto kCpuSampleGap = 200ms;

// Treats an unset variable and a blank one alike, so resolve_hostname moves on to its next source
// in both cases. The result is a copy, because the pointer from getenv may go stale once the
// environment changes.
std::optional<std::string> nonblank_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    auto t = trim(v);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

}  // namespace

nlohmann::json HostInfo::to_json() const {
    using nlohmann::json;
    // Both arms of each conditional are wrapped in json, since a number and a null share no other
    // type.
    return json{{"hostname", hostname},
                {"os", os},
                {"os_version", os_version},
                // Widened through its shortest text: 18.43f shows as 18.43, not as
                // the double nearest to the float.
                {"cpu_percent", cpu_percent ? json(widen_f32(*cpu_percent)) : json(nullptr)},
                {"mem_used_bytes", mem_used_bytes ? json(*mem_used_bytes) : json(nullptr)},
                {"mem_total_bytes", mem_total_bytes ? json(*mem_total_bytes) : json(nullptr)}};
}

std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args,
                                       std::chrono::milliseconds limit) {
    ProcessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.timeout = limit;
    opts.max_output = 1u << 20;
    auto r = run_process(opts);
    // A program that could not start and one that ended unsuccessfully look the same to the
    // caller; output gathered before a failure is dropped.
    if (!r || !r->success()) return std::nullopt;
    return lossy_utf8(r->out);
}

std::map<std::string, std::string> parse_os_release(std::string_view text) {
    std::map<std::string, std::string> out;
    for_each_line(text, [&](std::string_view line) {
        auto t = trim(line);
        if (t.empty() || t.front() == '#') return;
        auto eq = t.find('=');
        if (eq == std::string_view::npos || eq == 0) return;
        std::string key(t.substr(0, eq));
        std::string_view raw = t.substr(eq + 1);
        std::string value;
        if (!raw.empty() && (raw.front() == '"' || raw.front() == '\'')) {
            const char quote = raw.front();
            bool closed = false;
            for (std::size_t i = 1; i < raw.size(); ++i) {
                char c = raw[i];
                // Only double quotes give the backslash a meaning: "a\"b" yields a"b, while
                // between single quotes the backslash stays in the value. Text after the closing
                // quote is ignored.
                if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
                    value += raw[++i];
                } else if (c == quote) {
                    closed = true;
                    break;
                } else {
                    value += c;
                }
            }
            // Returning from the lambda skips just this line; an unclosed quote never spills into
            // the next one.
            if (!closed) return;
        } else {
            value = std::string(raw);
        }
        // A key that appears twice keeps its last value.
        out[std::move(key)] = std::move(value);
    });
    return out;
}

std::string read_os_version(const std::vector<std::filesystem::path>& files) {
    for (const auto& f : files) {
        auto text = read_file(f);
        if (!text) continue;
        auto fields = parse_os_release(*text);
        auto it = fields.find("VERSION_ID");
        // The first readable file decides, even when it has no VERSION_ID; only an unreadable one
        // passes the turn to the next path.
        return it == fields.end() ? std::string() : std::string(trim(it->second));
    }
    return {};
}

std::pair<std::string, std::string> os_friendly() {
    return {std::string(kOsFamily), read_os_version()};
}

std::string os_version_string() {
    auto [name, version] = os_friendly();
    if (version.empty()) return name;
    return name + " " + version;
}

std::optional<CpuTimes> parse_proc_stat_cpu(std::string_view text) {
    // The first "cpu" line decides: user nice system idle [iowait irq softirq
    // steal ...]; guest time is already counted in user and nice.
    std::optional<std::vector<std::string_view>> fields;
    for_each_line(text, [&](std::string_view line) {
        if (fields) return;
        auto w = split_ascii_whitespace(line);
        if (!w.empty() && w[0] == "cpu") fields = std::move(w);
    });
    // The label and four numbers are the minimum, so that the idle column is present.
    if (!fields || fields->size() < 5) return std::nullopt;
    CpuTimes t;
    for (std::size_t i = 1; i < fields->size() && i <= 8; ++i) {
        auto v = parse_u64_plus((*fields)[i]);
        if (!v) return std::nullopt;
        // Columns 4 and 5 are idle and iowait. For "cpu 10 1 5 80 4 0 0 0" busy becomes 10+1+5 =
        // 16 and idle 80+4 = 84.
        if (i == 4 || i == 5)
            t.idle += *v;
        else
            t.busy += *v;
    }
    return t;
}

// Works on differences of the totals: from busy 100, idle 900 to busy 130, idle 970 gives 30 of
// 100 ticks, so 30 percent. A counter that ran backwards gives nothing, since the unsigned
// subtraction would wrap.
std::optional<float> cpu_busy_percent(const CpuTimes& before, const CpuTimes& after) {
    if (after.busy < before.busy || after.idle < before.idle) return std::nullopt;
    const std::uint64_t busy = after.busy - before.busy;
    const std::uint64_t idle = after.idle - before.idle;
    if (busy + idle == 0) return std::nullopt;
    float pct = 100.0f * static_cast<float>(busy) / static_cast<float>(busy + idle);
    if (pct < 0.0f) pct = 0.0f;
    if (pct > 100.0f) pct = 100.0f;
    return pct;
}

MemInfo parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total_kb, avail_kb;
    for_each_line(text, [&](std::string_view line) {
        auto w = split_ascii_whitespace(line);
        if (w.size() < 2) return;
        if (w[0] == "MemTotal:" && !total_kb)
            total_kb = parse_u64_plus(w[1]);
        else if (w[0] == "MemAvailable:" && !avail_kb)
            avail_kb = parse_u64_plus(w[1]);
    });
    MemInfo info;
    // The bound keeps the conversion from kB to bytes from overflowing; a total beyond it leaves
    // both fields absent. With 16000 kB in total and 10000 kB available, used is 6000 * 1024 =
    // 6144000 bytes.
    if (total_kb && *total_kb <= UINT64_MAX / 1024) {
        info.total_bytes = *total_kb * 1024;
        if (avail_kb && *avail_kb <= *total_kb) info.used_bytes = (*total_kb - *avail_kb) * 1024;
    }
    return info;
}

std::string resolve_hostname() {
    if (auto v = nonblank_env("COMPUTERNAME")) return *v;
    if (auto v = nonblank_env("HOSTNAME")) return *v;
    if (auto out = run_capture("hostname", {}, 5s)) return std::string(trim(*out));
    return {};
}

HostInfo collect_host_info() {
    HostInfo info;
    auto [os, version] = os_friendly();
    info.os = os;
    info.os_version = version;

    auto first = read_file("/proc/stat");
    auto before = first ? parse_proc_stat_cpu(*first) : std::nullopt;
    // The pause is spent only when the first sample could be read and parsed.
    if (before) {
        std::this_thread::sleep_for(kCpuSampleGap);
        auto second = read_file("/proc/stat");
        auto after = second ? parse_proc_stat_cpu(*second) : std::nullopt;
        if (after) info.cpu_percent = cpu_busy_percent(*before, *after);
    }

    if (auto mem = read_file("/proc/meminfo")) {
        auto m = parse_meminfo(*mem);
        info.mem_total_bytes = m.total_bytes;
        info.mem_used_bytes = m.used_bytes;
    }

    info.hostname = resolve_hostname();
    return info;
}

}  // namespace plenwarth
