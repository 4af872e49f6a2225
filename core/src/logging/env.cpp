/*
 * Gathers facts about the host, turns them into a JSON report with a hash, and caches the result
 * for the whole process. The upper part holds text parsers without side effects; the probes run
 * child processes or one HTTP request and pass the output to those parsers. collect_env_snapshot
 * runs the slow probes on threads that share one mutex-guarded result block, waits until a
 * deadline, and builds the report from what has arrived. EnvCache keeps the last snapshot and, for
 * each target, the hash last marked there. A caller asks env_segment_for, writes the segment, then
 * calls mark_env_reported; the free functions at the end do the same on the process-wide cache.
 */
#include "logging/env.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>

#include "base/build_info.hpp"
#include "base/http_client.hpp"
#include "base/json_access.hpp"
#include "base/json_merge.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/siphash.hpp"
#include "base/task_group.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "camera/camera_access.hpp"
#include "camera/video_source.hpp"
#include "config/api_base.hpp"
#include "config/config.hpp"
#include "logging/hostinfo.hpp"

namespace plenwarth {
namespace fs = std::filesystem;
using json = nlohmann::json;

// ---- pure helpers ----------------------------------------------------------

const std::string_view kSidecarProbeScript =
    "import sys\n"
    "print('PYVER=' + sys.version.split()[0])\n"
    "try:\n"
    " import numpy\n"
    " print('NUMPY=OK ' + numpy.__version__)\n"
    "except Exception:\n"
    " print('NUMPY=MISSING')\n"
    "try:\n"
    " import scipy\n"
    " print('SCIPY=OK ' + scipy.__version__)\n"
    "except Exception:\n"
    " print('SCIPY=MISSING')\n";

std::vector<std::uint64_t> version_parts(std::string_view text) {
    std::vector<std::uint64_t> parts;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !(text[i] >= '0' && text[i] <= '9')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
        // j equals i here only when the skip above ran off the end of the text. Without the test,
        // "14.5 beta" would gain a third part of 0 after 14 and 5.
        if (j > i) {
            std::uint64_t v = 0;
            auto [p, ec] = std::from_chars(text.data() + i, text.data() + j, v);
            // An overflowing run of digits still takes its place as 0, so the parts after it keep
            // their index.
            parts.push_back(ec == std::errc{} ? v : 0);
        }
        i = j;
    }
    return parts;
}

bool os_baseline_ok(std::string_view family, std::string_view version) {
    if (family == "macOS" || family == kOsFamily) {
        auto parts = version_parts(version);
        // Only the first number decides: "12.0.1" passes, "11.7" does not. A version text without
        // digits, as a rolling distribution may have, gives no parts and fails.
        return !parts.empty() && parts.front() >= 12;
    }
    return false;
}

std::string os_version_short(std::string_view family, std::string_view version) {
    auto v = trim(version);
    // Comes before the empty check, which is why an empty version still leaves the trailing blank
    // for macOS.
    if (family == "macOS") return "macOS " + std::string(v);
    if (v.empty()) return std::string(family);
    return std::string(family) + " " + std::string(v);
}

std::optional<std::string> parse_ffmpeg_version(std::string_view line) {
    static constexpr std::string_view kPrefix = "ffmpeg version ";
    if (!line.starts_with(kPrefix)) return std::nullopt;
    auto words = split_ascii_whitespace(line.substr(kPrefix.size()));
    if (words.empty()) return std::nullopt;
    // The word is kept whole apart from a leading "n", so "6.1.1-3ubuntu5" comes back with its
    // package suffix. A build named by a commit, such as "N-109542-g...", does not start with a
    // digit and gives nothing; the tool can still be chosen, with a null version in the report.
    std::string_view word = words.front();
    if (word.starts_with('n')) word.remove_prefix(1);
    if (word.empty() || !(word.front() >= '0' && word.front() <= '9')) return std::nullopt;
    return std::string(word);
}

std::string classify_ffmpeg_path(const std::optional<fs::path>& path,
                                 const std::vector<fs::path>& own_paths) {
    if (!path) return "none";
    // The own paths are compared first, so a bundled tool that happens to lie under a Homebrew
    // folder is still "bundled".
    for (const auto& own : own_paths) {
        if (same_path_components(*path, own)) return "bundled";
    }
    const std::string text = path_text(*path);
    if (text.find("/homebrew/") != std::string::npos || text.starts_with("/opt/homebrew") ||
        text.find("\\Homebrew\\") != std::string::npos)
        return "homebrew";
    return "system";
}

// Reads the lines printed by kSidecarProbeScript, so the prefixes here and the script must change
// together. Other lines are ignored, which lets interpreter chatter pass, and "NUMPY=MISSING"
// matches no branch and leaves the flag false. The last non-empty PYVER line wins.
SidecarProbe parse_sidecar_probe(std::string_view text) {
    SidecarProbe r;
    for (auto line : split_lines(text)) {
        if (line.starts_with("NUMPY=OK")) {
            r.numpy = true;
        } else if (line.starts_with("SCIPY=OK")) {
            r.scipy = true;
        } else if (line.starts_with("PYVER=")) {
            auto v = trim(line.substr(6));
            if (!v.empty()) r.version = std::string(v);
        }
    }
    return r;
}

std::optional<DiskSpace> parse_df_k(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() < 2) return std::nullopt;
    // Example: "/dev/sda1 1000 400 600 40% /" gives total 1000 and available 600, stored as
    // 1024000 and 614400 bytes. The used figure in word 3 is not read, and total minus free need
    // not equal it.
    auto words = split_ascii_whitespace(lines[1]);
    if (words.size() < 4) return std::nullopt;
    auto total = parse_u64_plus(words[1]);
    auto avail = parse_u64_plus(words[3]);
    if (!total || !avail) return std::nullopt;
    // A figure too large to be counted in bytes is as unreadable as a word.
    if (*total > UINT64_MAX / 1024 || *avail > UINT64_MAX / 1024) return std::nullopt;
    return DiskSpace{.free_bytes = *avail * 1024, .total_bytes = *total * 1024};
}

namespace {

// Matches the three-letter form in any case; "June" gives nothing. Counts from 1, as
// std::chrono::month does.
std::optional<int> month_index(std::string_view m) {
    static constexpr std::array<std::string_view, 12> kMonths = {
        "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
    auto lower = to_lower_ascii(m);
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (lower == kMonths[i]) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

bool is_day_name(std::string_view d) {
    static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu",
                                                              "fri", "sat", "sun"};
    auto lower = to_lower_ascii(d);
    for (auto k : kDays) {
        if (lower == k) return true;
    }
    return false;
}

// Accepts digits alone, without sign or blanks. The length limit is also the overflow guard:
// callers here ask for at most 4 digits, so the int holds at most 9999. A larger max_digits would
// need a range check.
std::optional<int> small_number(std::string_view s, std::size_t min_digits,
                                std::size_t max_digits) {
    if (s.size() < min_digits || s.size() > max_digits) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Zone offset in minutes east of UTC.
std::optional<int> zone_minutes(std::string_view z) {
    // Example: "-0530" gives 5 * 60 + 30 = 330, returned as -330. Hours may run to 99, minutes
    // only to 59.
    if (z.size() == 5 && (z[0] == '+' || z[0] == '-')) {
        auto hh = small_number(z.substr(1, 2), 2, 2);
        auto mm = small_number(z.substr(3, 2), 2, 2);
        if (!hh || !mm || *mm > 59) return std::nullopt;
        int off = *hh * 60 + *mm;
        return z[0] == '-' ? -off : off;
    }
    auto u = to_lower_ascii(z);
    if (u == "ut" || u == "gmt" || u == "utc" || u == "z") return 0;
    if (u == "edt") return -4 * 60;
    if (u == "est" || u == "cdt") return -5 * 60;
    if (u == "cst" || u == "mdt") return -6 * 60;
    if (u == "mst" || u == "pdt") return -7 * 60;
    if (u == "pst") return -8 * 60;
    // Military single letters carry no dependable meaning: taken as UTC.
    if (u.size() == 1 && u[0] >= 'a' && u[0] <= 'z' && u[0] != 'j') return 0;
    // Reached by "j", which names no military zone, and by zone words outside the lists above,
    // such as "cet". An unknown zone fails the whole date rather than being taken as UTC, which
    // would shift the result by hours.
    return std::nullopt;
}

}  // namespace

// Splits the text into words, checks each one and adds up the time with std::chrono. "Tue, 15 Nov
// 1994 08:12:31 GMT" gives 784887151000. The day name is optional and is not compared with the
// date, so a wrong one is accepted.
std::optional<std::int64_t> parse_rfc2822_millis(std::string_view text) {
    // Runs before the split, since a line break would otherwise count as white space and a date
    // folded over two lines would pass.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return std::nullopt;
    }
    // Words, with the comma after the day name and the colons of the time as separators.
    std::string spaced;
    for (char c : text) spaced += (c == ',') ? ' ' : c;
    auto words = split_ascii_whitespace(spaced);
    std::size_t i = 0;
    if (i < words.size() && is_day_name(words[i])) {
        // A day name must have been followed by a comma.
        if (text.find(',') == std::string_view::npos) return std::nullopt;
        ++i;
    }
    // Exactly day, month, year, time and zone must remain. A trailing comment such as "(GMT)"
    // makes a sixth word and is refused. The subtraction cannot wrap, because i moves to 1 only
    // when a first word exists.
    if (words.size() - i != 5) return std::nullopt;
    auto day = small_number(words[i], 1, 2);
    auto month = month_index(words[i + 1]);
    auto year_word = words[i + 2];
    auto year = small_number(year_word, 2, 4);
    if (!day || !month || !year) return std::nullopt;
    // The length of the word decides, not its value: "49" becomes 2049, "50" becomes 1950, "103"
    // becomes 2003, while "0049" stays year 49.
    int y = *year;
    if (year_word.size() == 2)
        y += (y < 50) ? 2000 : 1900;
    else if (year_word.size() == 3)
        y += 1900;

    auto time = words[i + 3];
    auto c1 = time.find(':');
    if (c1 == std::string_view::npos) return std::nullopt;
    // For "08:12:31" the colons sit at 2 and 5, so the minutes are the two characters from 3. A
    // third colon would land in the seconds text and fail its digit check.
    auto c2 = time.find(':', c1 + 1);
    auto hh = small_number(time.substr(0, c1), 2, 2);
    auto mm = small_number(
        time.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1), 2,
        2);
    // Seconds may be left out: "08:12" keeps this 0, whereas seconds that are present but
    // malformed turn it into nothing and fail the date.
    std::optional<int> ss = 0;
    if (c2 != std::string_view::npos) ss = small_number(time.substr(c2 + 1), 2, 2);
    // 60 is let through for a leap second. The sum below carries it over, so 23:59:60 becomes
    // 00:00:00 of the next day.
    if (!hh || !mm || !ss || *hh > 23 || *mm > 59 || *ss > 60) return std::nullopt;
    auto zone = zone_minutes(words[i + 4]);
    if (!zone) return std::nullopt;

    using namespace std::chrono;
    year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(*month)},
                       std::chrono::day{static_cast<unsigned>(*day)}};
    // Catches days the month does not have, such as 31 Feb or 29 Feb outside a leap year;
    // small_number limits only the digit count.
    if (!ymd.ok()) return std::nullopt;
    // The offset is subtracted because local time runs ahead of UTC by it: 08:12:31 at -0500 is
    // 08:12:31 + 300 minutes = 13:12:31 UTC.
    auto t = sys_days{ymd} + hours{*hh} + minutes{*mm} + seconds{*ss} - minutes{*zone};
    return duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Takes the server's stamp as made halfway through the exchange. With t0 = 1000, t1 = 1400 and a
// server time of 5000 the result is 5000 - 1200 = 3800: a positive value means the local clock is
// behind. A Date header counts whole seconds, so the result is no finer than that.
std::int64_t clock_offset_from(std::int64_t server_ms, std::int64_t t0_ms, std::int64_t t1_ms) {
    return server_ms - (t0_ms + t1_ms) / 2;
}

// ---- probes ----------------------------------------------------------------

FfmpegProbe probe_ffmpeg_candidates(const std::vector<fs::path>& candidates,
                                    const ProbeLimits& limits) {
    // Returned untouched when no candidate runs; its empty path later becomes "none" in
    // classify_ffmpeg_path.
    FfmpegProbe probe;
    for (const auto& candidate : candidates) {
        auto r = run_process({.argv = {candidate.string(), "-version"},
                              .timeout = limits.ffmpeg,
                              .max_output = 1u << 20});
        if (!r || !r->success()) continue;
        probe.path = candidate;
        probe.version = parse_ffmpeg_version(first_line(lossy_utf8(r->out)));
        // A second run, with a time limit of its own. Its failure costs only the drawtext flag;
        // the path and version found above stay.
        auto filters = run_process({.argv = {candidate.string(), "-hide_banner", "-filters"},
                                    .timeout = limits.ffmpeg,
                                    .max_output = 4u << 20});
        // A listing cut short by the time-out is not trusted.
        probe.drawtext = filters && !filters->timed_out &&
                         ffmpeg_has_filter(lossy_utf8(filters->out), "drawtext");
        break;
    }
    return probe;
}

FfmpegProbe probe_ffmpeg(const ProbeLimits& limits) {
    return probe_ffmpeg_candidates(resolve_ffmpeg_candidates(), limits);
}

// Looks for the file by name in the executable's folder and two subfolders without loading it, so
// true says nothing about whether the library fits this program.
bool probe_pdfium_present() {
    auto folder = executable_folder();
    if (!folder) return false;
    static constexpr std::array<std::string_view, 6> kNames = {
        "libpdfium.dylib",           "libpdfium.so",
        "pdfium/libpdfium.dylib",    "pdfium/libpdfium.so",
        "resources/libpdfium.dylib", "resources/libpdfium.so"};
    for (auto name : kNames) {
        // The error_code overload keeps an unreadable folder from throwing; such an entry counts
        // as absent and the search goes on.
        std::error_code ec;
        if (fs::is_regular_file(*folder / std::string(name), ec)) return true;
    }
    return false;
}

// Values 1 and 2 share one word, so the report cannot tell them apart. No status and a status
// outside 0 to 3 both give "unknown".
std::string camera_permission_from_raw(std::optional<int> raw) {
    if (!raw) return "unknown";
    switch (*raw) {
        case 0: return "not_determined";
        case 1:
        case 2: return "denied";
        case 3: return "authorized";
        default: return "unknown";
    }
}

std::string camera_permission_value() {
    return camera_permission_from_raw(camera_access_status_raw());
}

json probe_python_sidecar(std::string_view interpreter_text, const ProbeLimits& limits) {
    // Holds the same five keys as the success object below, so a reader of the report finds them
    // in either case. Keep the two in step.
    const json failed = {{"mode", "none"},
                         {"present", false},
                         {"version", nullptr},
                         {"numpy", false},
                         {"scipy", false}};
    const std::string interpreter(trim(interpreter_text));
    if (interpreter.empty()) return failed;
    // The script catches failed imports itself, so an interpreter without numpy or scipy normally
    // still exits with 0 and counts as present, with the flag false.
    auto r = run_process({.argv = {interpreter, "-c", std::string(kSidecarProbeScript)},
                          .timeout = limits.python,
                          .max_output = 1u << 20});
    if (!r || !r->success()) return failed;
    auto parsed = parse_sidecar_probe(lossy_utf8(r->out));
    std::string mode = "system";
    fs::path interp_path(interpreter);
    // A bare name such as "python3" stays "system"; only an absolute path can be recognised as
    // lying in the program's own folder.
    if (interp_path.is_absolute()) {
        if (auto folder = executable_folder(); folder && path_has_prefix(interp_path, *folder))
            mode = "embedded";
    }
    return {{"mode", mode},
            {"present", true},
            {"version", parsed.version ? json(*parsed.version) : json(nullptr)},
            {"numpy", parsed.numpy},
            {"scipy", parsed.scipy}};
}

std::optional<std::int64_t> measure_clock_offset_ms(const std::optional<CloudPair>& cloud,
                                                    const Clock& clock, const ProbeLimits& limits) {
    if (!cloud || cloud->base_url.empty() || cloud->client_key.empty()) return std::nullopt;
    // The key is a credential: it goes only to a base that passes the data
    // service's address check (any host over https, http only to a local
    // server, never user information). A hosted data service lies outside
    // the maker's own domains, so the maker's rule does not apply here.
    auto checked = validate_supabase_url(cloud->base_url);
    if (!checked) return std::nullopt;
    const std::string& base = *checked;
    HttpRequest req;
    req.method = "GET";
    req.url = base + "/rest/v1/";
    req.headers = {{"apikey", cloud->client_key}, {"Authorization", "Bearer " + cloud->client_key}};
    req.timeout = limits.http;
    req.connect_timeout = limits.http;
    // Only the head is wanted: the transfer ends when it has arrived, so the
    // body's size and speed neither delay t1 nor fail the measurement.
    req.head_only = true;
    HttpClient client;
    // Wall-clock time is needed here because the readings are set against the server's date. A
    // monotonic clock would have no common origin with it.
    const std::int64_t t0 = unix_millis(clock.now());
    auto resp = client.send(req);
    const std::int64_t t1 = unix_millis(clock.now());
    if (!resp) return std::nullopt;
    auto date = resp->header("date");
    if (!date) return std::nullopt;
    auto server = parse_rfc2822_millis(*date);
    if (!server) return std::nullopt;
    return clock_offset_from(*server, t0, t1);
}

std::optional<DiskSpace> probe_storage(const fs::path& folder, const ProbeLimits& limits) {
    // A fresh station has no recordings folder yet: df is asked about the
    // folder it will be made in.
    std::error_code ec;
    // A relative folder such as "rec" would run out of parents while climbing; made absolute, it
    // can climb as far as the root.
    fs::path at = fs::absolute(folder, ec);
    if (ec) at = folder;
    // Example: for /srv/a/rec with only /srv present, the loop steps to /srv/a and then /srv. The
    // root is its own parent, so the last condition ends the loop there.
    while (!fs::exists(at, ec) && at.has_parent_path() && at != at.parent_path())
        at = at.parent_path();
    // "--" keeps a folder text that begins with "-" from being read as an option.
    auto r = run_process({.argv = {"df", "-k", "-P", "--", at.string()},
                          .timeout = limits.df,
                          .max_output = 1u << 20});
    // The exit code is not consulted: output that parse_df_k can read is used, and anything else
    // gives nothing.
    if (!r || r->timed_out) return std::nullopt;
    return parse_df_k(lossy_utf8(r->out));
}

// ---- snapshot --------------------------------------------------------------

json EnvSnapshot::segment() const {
    // The hash is left out, as it serves only for comparison inside this process.
    json s = json::object();
    s["os_version"] = os_version;
    s["arch"] = arch;
    s["env_report"] = env_report;
    return s;
}

// Settled at compile time, so an x86_64 build running under emulation on an ARM machine still says
// "x86_64".
std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::uint64_t snapshot_hash(std::string_view os_version, std::string_view arch,
                            const json& report) {
    return SipHash13().text(os_version).text(arch).text(json_access::compact_text(report)).finish();
}

TaskGroup& env_probe_tasks() {
    static auto* tasks = new TaskGroup;  // never destroyed: a probe may outlive main()
    return *tasks;
}

EnvSnapshot collect_env_snapshot(const EnvProbeConfig& config,
                                 const std::optional<CloudPair>& cloud,
                                 const CollectOptions& options) {
    // A null clock in the options falls back to the system clock. The shared pointer is also
    // handed to the clock probe, which may still read it after this function has returned.
    const std::shared_ptr<Clock> clock_ptr = options.clock ? options.clock : system_clock();
    const Clock& clock = *clock_ptr;
    const ProbeLimits limits = options.limits;
    // Uses the real steady clock, not options.clock, so a test with a clock that stands still
    // cannot make the wait endless. Taken before the probes start, so starting them counts against
    // the limit.
    const auto deadline = std::chrono::steady_clock::now() + limits.collection;

    // The probes that wait on children or the network, side by side. What one
    // has not given by the deadline stays at its fallback.
    struct Probed {
        std::mutex mutex;
        std::condition_variable done;
        int running = 0;
        FfmpegProbe ff;
        std::optional<json> python;
        std::optional<std::int64_t> offset;
        std::optional<DiskSpace> disk;
    };
    // Shared with each probe thread, because one that overruns the deadline still writes its
    // result here after the collection has returned. The last holder frees it.
    auto probed = std::make_shared<Probed>();
    TaskGroup& probes = env_probe_tasks();
    auto start = [&](auto probe) {
        {
            std::lock_guard lock(probed->mutex);
            // Counted before the thread is spawned; counting inside the thread could let the wait
            // below see 0 and finish before a probe had begun.
            ++probed->running;
        }
        probes.spawn([probed, probe] {
            // Its destructor lowers the count however the probe ends, by return or exception. The
            // probe has released its own lock by then, so locking the same mutex again does not
            // deadlock, and its result is stored before the count falls.
            struct Ended {
                Probed& p;
                ~Ended() {
                    std::lock_guard lock(p.mutex);
                    --p.running;
                    p.done.notify_all();
                }
            } ended{*probed};
            probe(*probed);
        });
    };
    // Each probe works on a local value and locks only to store it, so slow children do not hold
    // up the others. With the default limits the two ffmpeg runs may take 10 s each, beyond the 15
    // s collection; the report then says "none" although a tool may exist.
    start([limits](Probed& p) {
        auto ff = probe_ffmpeg(limits);
        std::lock_guard lock(p.mutex);
        p.ff = std::move(ff);
    });
    if (config.python_needed)
        start([limits, python = config.python](Probed& p) {
            auto r = probe_python_sidecar(python, limits);
            std::lock_guard lock(p.mutex);
            p.python = std::move(r);
        });
    start([limits, cloud, clock_ptr](Probed& p) {
        auto offset = measure_clock_offset_ms(cloud, *clock_ptr, limits);
        std::lock_guard lock(p.mutex);
        p.offset = offset;
    });
    start([limits, dir = config.recordings_dir](Probed& p) {
        auto disk = probe_storage(dir, limits);
        std::lock_guard lock(p.mutex);
        p.disk = disk;
    });

    // Runs on the calling thread while the probes work. It is not cut off by the deadline, but its
    // time uses up part of the same wait.
    const HostInfo host = collect_host_info();
    EnvSnapshot snap;
    snap.os_version = os_version_short(host.os, host.os_version);
    snap.arch = std::string(build_arch());

    std::unique_lock waiting(probed->mutex);
    // Ends early when the last probe finishes. The lock is held again on return and kept while the
    // report is built, so a late probe cannot change a value between a test and its use.
    probed->done.wait_until(waiting, deadline, [&] { return probed->running == 0; });
    const FfmpegProbe ff = probed->ff;
    json report = json::object();
    report["v"] = 1;
    report["os"] = {{"family", host.os},
                    {"version", host.os_version},
                    {"build", nullptr},
                    {"baseline_ok", os_baseline_ok(host.os, host.os_version)}};
    report["ffmpeg"] = {{"resolved_from", classify_ffmpeg_path(ff.path, bundled_ffmpeg_paths())},
                        {"version", ff.version ? json(*ff.version) : json(nullptr)},
                        {"drawtext", ff.drawtext}};
    report["pdfium"] = {{"present", probe_pdfium_present()}};
    // An empty interpreter text gives the fallback without running anything.
    report["python_sidecar"] = probed->python ? *probed->python : probe_python_sidecar("", limits);
    report["camera_permission"] = camera_permission_value();
    report["collected_at"] = format_rfc3339_offset(clock.now());
    // The clock offset and the storage figures are left out when unknown, unlike the ffmpeg and
    // python versions, which are written as null. Readers must allow for the missing keys.
    if (probed->offset) report["clock_offset_ms"] = *probed->offset;
    if (const auto& disk = probed->disk) {
        report["storage"] = {{"recordings_free_bytes", disk->free_bytes},
                             {"recordings_total_bytes", disk->total_bytes}};
    }
    waiting.unlock();
    snap.env_report = std::move(report);
    // Must come after the three fields are final, since the hash covers them all.
    snap.hash = snapshot_hash(snap.os_version, snap.arch, snap.env_report);
    return snap;
}

json merge_env_segment(json body, const std::optional<json>& segment) {
    return merge_members(std::move(body), segment);
}

// ---- process-wide state ------------------------------------------------------

EnvCache::EnvCache(std::shared_ptr<Clock> clock, std::string version, Collector collect)
    : clock_(std::move(clock)), version_(std::move(version)), collect_(std::move(collect)) {}

// Checks the cache under the lock, collects without it, then locks again to store. A caller that
// collected gets its own result back, even if another thread has stored a different one since.
EnvSnapshot EnvCache::ensure_snapshot(const EnvProbeConfig& config,
                                      const std::optional<CloudPair>& cloud) {
    {
        std::lock_guard lock(mutex_);
        if (state_.cached && state_.cached_version == version_ && state_.cached_at) {
            // Monotonic time keeps a corrected wall clock from ageing or reviving the snapshot.
            // The age is cut to whole seconds: 86399.9 s counts as 86399 and is fresh, while 86400
            // s is stale.
            auto age = std::chrono::duration_cast<std::chrono::seconds>(clock_->mono() -
                                                                        *state_.cached_at);
            if (age < kMaxAge) return *state_.cached;
        }
    }
    EnvSnapshot fresh = collect_(config, cloud);
    std::lock_guard lock(mutex_);
    state_.cached = fresh;
    state_.cached_version = version_;
    // Read after the collection, so the age counts from its end and not from its start.
    state_.cached_at = clock_->mono();
    return fresh;
}

std::optional<json> EnvCache::env_segment_for(std::string_view target, const EnvProbeConfig& config,
                                              const std::optional<CloudPair>& cloud) {
    // May block for a whole collection when the cache is stale, so the lock is taken only
    // afterwards; ensure_snapshot locks the same non-recursive mutex.
    EnvSnapshot snap = ensure_snapshot(config, cloud);
    {
        std::lock_guard lock(mutex_);
        auto it = state_.reported.find(std::string(target));
        // A target without a mark, or marked with another hash, gets the segment. Repeated calls
        // keep offering it until mark_env_reported is called, so a failed write is retried simply
        // by asking again.
        if (it != state_.reported.end() && it->second == snap.hash) return std::nullopt;
    }
    return snap.segment();
}

void EnvCache::mark_env_reported(std::string_view target) {
    std::lock_guard lock(mutex_);
    // Takes the hash from the cache at the time of the call, so it belongs directly after the
    // write of the segment that env_segment_for gave. A stale snapshot can still be marked,
    // because staleness does not remove it.
    if (state_.cached) state_.reported[std::string(target)] = state_.cached->hash;
}

void EnvCache::invalidate_env_cache() {
    std::lock_guard lock(mutex_);
    // Only the time is cleared. The snapshot stays, so a write under way can still be marked, and
    // so do the marks, so a target is offered the next snapshot only if its hash differs.
    state_.cached_at.reset();
}

EnvState EnvCache::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Built on the first call, which C++ makes safe for several threads at once. The collector passes
// no options, so the system clock and the default limits apply.
EnvCache& env_state() {
    static EnvCache cache(system_clock(), std::string(build_version()),
                          [](const EnvProbeConfig& config, const std::optional<CloudPair>& cloud) {
                              return collect_env_snapshot(config, cloud);
                          });
    return cache;
}

EnvSnapshot ensure_snapshot(const EnvProbeConfig& config, const std::optional<CloudPair>& cloud) {
    return env_state().ensure_snapshot(config, cloud);
}

std::optional<json> env_segment_for(std::string_view target, const EnvProbeConfig& config,
                                    const std::optional<CloudPair>& cloud) {
    return env_state().env_segment_for(target, config, cloud);
}

void mark_env_reported(std::string_view target) { env_state().mark_env_reported(target); }

void invalidate_env_cache() { env_state().invalidate_env_cache(); }

EnvProbeConfig env_probe_config(const HubConfig& cfg) {
    EnvProbeConfig out;
    // Overrides the struct's "python3" default even when the setting is blank. The empty text then
    // yields the "none" object, with no fallback to an interpreter from the search path.
    out.python = std::string(trim(cfg.dimensioning.python));
    out.python_needed = cfg.dimensioning.configured();
    out.recordings_dir = cfg.dezizidado.resolved_segments_dir();
    return out;
}

}  // namespace plenwarth
