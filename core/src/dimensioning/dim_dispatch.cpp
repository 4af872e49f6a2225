/*
 * Sends one measurement record to a CSV file, a serial device and the focused window's keyboard
 * input, and turns each outcome into a result text. dispatch_with_timeout hands copies to a
 * detached thread, which runs dispatch_all; that calls the enabled drivers in turn through
 * guarded, while dispatch_one reaches a single driver the same way. The CSV driver reads cells
 * through read_value, and the other two fill a template through render_template, which rests on
 * the same reader. State shared between calls is the per-path file locks and the keyboard mutex,
 * since late workers may overlap newer ones.
 */
#include "dimensioning/dim_dispatch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/errno_text.hpp"
#include "base/json_access.hpp"
#include "base/jsonl_queue.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dimensioning/dim_queue.hpp"

namespace plenwarth::dim_dispatch {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Sets both the running order and the key order of the results. A name added here also needs a
// branch in driver_of, or dispatch_all would call a null driver, and one in enabled, which treats
// any name it does not test as the wedge.
constexpr std::array<std::string_view, 3> kChannels{"csv", "serial", "wedge"};

// The record's value under `key` read as `kind`, or nothing.
std::optional<std::string> read_value(const json& record, std::string_view key, ColumnKind kind) {
    const json* v = json_access::member(record, key);
    if (!v) return std::nullopt;
    switch (kind) {
        case ColumnKind::Text:
            if (v->is_string()) return v->get<std::string>();
            return std::nullopt;
        case ColumnKind::Whole:
            // The unsigned test has to come first: nlohmann's is_number_integer is also true for
            // unsigned numbers, so a value above the int64 maximum would otherwise wrap to a
            // negative one. 9223372036854775807 is read, 9223372036854775808 has no value.
            if (v->is_number_unsigned()) {
                const auto u = v->get<std::uint64_t>();
                if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                    return std::nullopt;
                return std::to_string(u);
            }
            if (v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
            return std::nullopt;
        case ColumnKind::List: {
            if (!v->is_array()) return std::nullopt;
            std::string out;
            // A flag rather than a test for empty output, so a leading empty string keeps its
            // separator: ["", "b"] gives "|b", and ["a", 5, "b"] gives "a|b".
            bool first = true;
            for (const auto& e : *v) {
                if (!e.is_string()) continue;
                if (!first) out += '|';
                out += e.get_ref<const std::string&>();
                first = false;
            }
            return out;
        }
    }
    return std::nullopt;
}

// Any JSON number divided by 1000 with `decimals` digits (fmt rounds on the
// exact value of the double, an exact half to the even digit).
std::optional<std::string> thousandths(const json& record, std::string_view key, int decimals) {
    // Unlike a Whole value, a floating-point number is accepted here. With two decimals 1250 gives
    // "1.25" and 1000 gives "1.00"; the digits are fixed, so trailing zeros stay.
    const json* v = json_access::member(record, key);
    if (!v || !v->is_number()) return std::nullopt;
    return fmt::format("{:.{}f}", v->get<double>() / 1000.0, decimals);
}

// An empty `kind` sends render_template to thousandths, the one case in which `decimals` is read;
// otherwise read_value handles the key.
struct Placeholder {
    std::string_view name;
    std::string_view key;
    std::optional<ColumnKind> kind;  // nothing: thousandths
    int decimals = 0;
};

// The array size must match the number of rows. A spare slot would have an empty name, which
// matches "{}" in render_template and would make that text vanish instead of staying as written.
constexpr std::array<Placeholder, 14> kPlaceholders{{
    {"L", "length_mm", ColumnKind::Whole},
    {"W", "width_mm", ColumnKind::Whole},
    {"H", "height_mm", ColumnKind::Whole},
    {"WEIGHT_G", "weight_g", ColumnKind::Whole},
    {"WEIGHT_KG", "weight_g", std::nullopt, 2},
    {"VOL_CM3", "dim_volume_cm3", ColumnKind::Whole},
    {"VOL_L", "dim_volume_cm3", std::nullopt, 1},
    {"REF", "subject_ref", ColumnKind::Text},
    {"CODE", "subject_code", ColumnKind::Text},
    {"TYPE", "subject_type", ColumnKind::Text},
    {"STATION", "station_code", ColumnKind::Text},
    {"CLIENT_REF", "client_ref", ColumnKind::Text},
    {"MEASURED_AT", "measured_at", ColumnKind::Text},
    {"FLAGS", "flags", ColumnKind::List},
}};

// Works on code points, not bytes: the UTF-8 form of "À" is C3 80, and a byte test would take its
// second byte for a C1 control and break the letter.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// `text` without control characters (C0, DEL, C1).
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = utf8::decode(text, i);
        // Bytes that do not decode are copied through unchanged; only a validly decoded control
        // character is dropped.
        if (!d.valid || !is_control(d.cp)) out.append(text.substr(i, d.len));
        i += d.len;
    }
    return out;
}

// The name follows the clock at writing, not the record's measured_at, so a measurement sent after
// UTC midnight lands in the next day's file.
std::string daily_file_name(UtcTime now) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    return fmt::format("morvanta-{:04}-{:02}-{:02}.csv", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Writes all of `data`; the errno of a failed write, or 0.
int write_all_fd(int fd, std::string_view data) {
    // A write may take only part of the data, so the loop goes on with the rest, and an
    // interrupted call is repeated. After an error, the part already written stays in the file.
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

using Driver = std::string (*)(const DimDispatchSection&, const json&, const fs::path&,
                               const DispatchOptions&);

Driver driver_of(std::string_view channel) {
    if (channel == "csv") return csv_driver;
    if (channel == "serial") return serial_driver;
    if (channel == "wedge") return wedge_driver;
    return nullptr;
}

std::string guarded(Driver d, const DimDispatchSection& settings, const json& record,
                    const fs::path& csv_dir, const DispatchOptions& opts) {
    // Stops an exception at the channel it came from, so dispatch_all can go on to the next one.
    // Locks held by the driver are released while the stack unwinds.
    try {
        return d(settings, record, csv_dir, opts);
    } catch (...) {
        return "error: driver panicked";
    }
}

bool enabled(const DimDispatchSection& s, std::string_view channel) {
    if (channel == "csv") return s.csv_enabled;
    if (channel == "serial") return s.serial_enabled;
    return s.wedge_enabled;
}

// Has the same keys in the same order as a real result, so callers handle one shape.
ordered_json all_timeout() {
    ordered_json out = ordered_json::object();
    for (auto c : kChannels) out[std::string(c)] = "timeout";
    return out;
}

// One xdotool run; nothing when it succeeded, else the result text.
std::optional<std::string> run_xdotool(std::vector<std::string> args,
                                       std::chrono::milliseconds limit) {
    ProcessOptions p;
    p.argv.push_back("xdotool");
    for (auto& a : args) p.argv.push_back(std::move(a));
    p.timeout = limit;
    p.max_output = 64 * 1024;
    auto run = run_process(p);
    if (!run) return "error: xdotool spawn failed: " + run.error();
    if (run->success()) return std::nullopt;
    return "error: xdotool exited " + exit_status_text(ExitStatus{run->exit_code, run->signal});
}

}  // namespace

fs::path csv_dir_for(const DimDispatchSection& settings) {
    if (settings.csv_dir && !trim(*settings.csv_dir).empty()) return fs::path(*settings.csv_dir);
    return dimensioning::sibling_path(dimensioning::queue_path(), "morvanta-csv");
}

std::string csv_escape(std::string_view text) {
    // The text 5" x 3 becomes "5"" x 3" with the outer quotes included; a text without special
    // characters passes unchanged.
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_text_cell(std::string_view text) {
    // The empty test must stay first, because front() on an empty view is undefined. The
    // apostrophe is added before escaping so that it ends up inside the quotes: =A,B becomes
    // "'=A,B".
    if (text.empty() || std::string_view("=+-@\t\r").find(text.front()) == std::string_view::npos)
        return csv_escape(text);
    return csv_escape("'" + std::string(text));
}

// Makes one pass and never rescans inserted values, so a record text holding "{L}" comes out
// literally. With length_mm 120, "{L}x{Q}" gives "120x{Q}".
std::string render_template(std::string_view tmpl, const json& record) {
    std::string out;
    std::size_t pos = 0;
    while (pos < tmpl.size()) {
        const std::size_t open = tmpl.find('{', pos);
        if (open == std::string_view::npos) {
            out.append(tmpl.substr(pos));
            break;
        }
        out.append(tmpl.substr(pos, open - pos));
        // The name runs to the nearest closing brace, even across another opening one: "{a{L}" is
        // read as the unknown name "a{L" and copied whole, so the inner {L} is not filled.
        const std::size_t close = tmpl.find('}', open + 1);
        if (close == std::string_view::npos) {
            out.append(tmpl.substr(open));
            break;
        }
        const std::string_view name = tmpl.substr(open + 1, close - open - 1);
        const Placeholder* known = nullptr;
        for (const auto& p : kPlaceholders)
            if (p.name == name) known = &p;
        if (!known) {
            out.append(tmpl.substr(open, close - open + 1));
        } else {
            auto value = known->kind ? read_value(record, known->key, *known->kind)
                                     : thousandths(record, known->key, known->decimals);
            if (value) out += without_controls(*value);
        }
        pos = close + 1;
    }
    return out;
}

std::string csv_driver(const DimDispatchSection& settings, const json& record,
                       const fs::path& csv_dir, const DispatchOptions& opts) {
    const fs::path path = csv_dir / daily_file_name(opts.clock->now());
    std::vector<std::string> cells;
    std::vector<std::string> skipped;
    for (const auto& name : settings.csv_columns) {
        const KnownColumn* col = find_known_column(name);
        // A name missing from the known columns and a known column without a usable value are
        // treated alike; both end up in the skipped list.
        auto value = col ? read_value(record, col->name, col->kind) : std::nullopt;
        if (value) {
            cells.push_back(col->kind == ColumnKind::Whole ? csv_escape(*value)
                                                           : csv_text_cell(*value));
        } else {
            // The empty cell keeps later cells under their own headers: length_mm 100, an unknown
            // column and width_mm 50 give "100,,50".
            cells.emplace_back();
            skipped.push_back(name);
        }
    }
    const std::string row = join(cells, ",") + "\n";

    std::error_code ec;
    fs::create_directories(csv_dir, ec);
    if (ec) return "error: " + ec.message();
    {
        // Open, size check and write as one step, so two writers that meet a
        // new file put one header into it.
        std::lock_guard lock(jsonl::file_lock(path));
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return "error: " + errno_text(errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved before close, which may overwrite errno.
            const int err = errno;
            ::close(fd);
            return "error: " + errno_text(err);
        }
        std::string out;
        // The size decides, not whether the file was just created, so an existing empty file gets
        // its header too. When the columns change during the day, the file keeps its first header
        // and new rows follow the new columns.
        if (st.st_size == 0) {
            std::vector<std::string> header;
            for (const auto& name : settings.csv_columns) header.push_back(csv_text_cell(name));
            out = join(header, ",") + "\n";
        }
        out += row;
        const int err = write_all_fd(fd, out);
        ::close(fd);
        if (err != 0) return "error: " + errno_text(err);
    }
    // Skipped columns do not hold back the row; it has been written by this point, hence the "ok"
    // in front.
    if (skipped.empty()) return "ok";
    return "ok (unknown columns skipped: " + join(skipped, ",") + ")";
}

std::string serial_driver(const DimDispatchSection& settings, const json& record, const fs::path&,
                          const DispatchOptions& opts) {
    if (!settings.serial_path || trim(*settings.serial_path).empty())
        return "error: serial_path not configured";
    const std::string& path = *settings.serial_path;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "error: serial_path not found: " + path;
    // Only a device: a path to a file (a typo, a setting from a web page)
    // must never be written over.
    const std::string not_device = "error: serial_path is not a device: " + path;
    if (!S_ISCHR(st.st_mode)) return not_device;
    const std::string line = render_template(settings.serial_template, record) + "\r\n";

    // One line at a time on each device, so two results never interleave.
    std::lock_guard lock(jsonl::file_lock(path));
    // Never created (a vanished device leaves no file behind); non-blocking,
    // so neither a missing carrier nor a device that stops reading holds us.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return "error: " + errno_text(errno);
    // What was opened, not what the path named a moment before.
    if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        ::close(fd);
        return not_device;
    }
    // Counted from after the lock is taken, so waiting for another line on the same device does
    // not use up this line's time.
    const auto deadline = std::chrono::steady_clock::now() + opts.serial_write_limit;
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n >= 0) {
            rest.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (errno == EINTR) continue;
        // EAGAIN means the device's output buffer is full for now, which leads to the wait below;
        // other errors end the write.
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            const int err = errno;
            ::close(fd);
            return "error: " + errno_text(err);
        }
        // Rounds down to whole milliseconds, so less than one millisecond left already counts as
        // timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // Drop what the device did not take, so closing does not wait for it.
            (void)::tcflush(fd, TCOFLUSH);
            ::close(fd);
            return "error: serial write timed out";
        }
        // The added millisecond makes up for that rounding, and the cap of 1000 keeps the value
        // within int and has the deadline checked at least about once a second. The result of poll
        // is ignored because the next write shows whether there is room.
        pollfd pfd{fd, POLLOUT, 0};
        (void)::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
    ::close(fd);
    // Means that the kernel accepted the whole line, not that the device has received it.
    return "ok";
}

std::string wedge_driver(const DimDispatchSection& settings, const json& record, const fs::path&,
                         const DispatchOptions& opts) {
    const std::string text = render_template(settings.wedge_template, record);
    // The keyboard is one for the whole station: a result's text and its
    // Return go out before the next result's, never between them.
    static std::mutex keyboard;
    std::lock_guard lock(keyboard);
    // The "--" ends xdotool's options, so a text starting with "-" is typed rather than parsed. On
    // failure the function returns here and Return is not pressed, though part of the text may
    // already have been typed.
    if (auto err = run_xdotool({"type", "--", text}, opts.wedge_limit)) return *err;
    if (settings.wedge_enter) {
        // This run has its own wedge_limit. With the defaults, the two runs may together take far
        // longer than dispatch_limit, in which case the caller has already been given "timeout".
        if (auto err = run_xdotool({"key", "Return"}, opts.wedge_limit)) return *err;
    }
    return "ok";
}

ordered_json dispatch_all(const DimDispatchSection& settings, const json& record,
                          const fs::path& csv_dir, const DispatchOptions& opts) {
    ordered_json out = ordered_json::object();
    for (auto channel : kChannels) {
        out[std::string(channel)] =
            enabled(settings, channel)
                ? guarded(driver_of(channel), settings, record, csv_dir, opts)
                : std::string("off");
    }
    return out;
}

std::string dispatch_one(const DimDispatchSection& settings, std::string_view channel,
                         const json& record, const fs::path& csv_dir, const DispatchOptions& opts) {
    // Does not consult the enabled flags, so a switched-off output can still be tried by name.
    const Driver d = driver_of(channel);
    if (!d) return "error: unknown channel " + std::string(channel);
    return guarded(d, settings, record, csv_dir, opts);
}

ordered_json dispatch_with_timeout(const DimDispatchSection& settings, const json& record,
                                   const fs::path& csv_dir, const DispatchOptions& opts) {
    std::promise<ordered_json> promise;
    // A future taken from a promise does not block when destroyed, unlike one from std::async;
    // that lets this function return while the worker is still busy.
    std::future<ordered_json> result = promise.get_future();
    try {
        // Everything is captured by value because the detached thread can outlive this call and
        // its arguments. The lambda is mutable because set_value changes the captured promise.
        std::thread([promise = std::move(promise), settings, record, csv_dir, opts]() mutable {
            // An exception leaving a thread function would end the process. Swallowed here, it
            // leaves the promise unset; destroying that promise wakes the waiting caller at once,
            // and get() then throws.
            try {
                promise.set_value(dispatch_all(settings, record, csv_dir, opts));
            } catch (...) {
                // The caller reads a broken promise as a time-out.
            }
        }).detach();
    } catch (const std::system_error&) {
        return all_timeout();
    }
    if (result.wait_for(opts.dispatch_limit) != std::future_status::ready) return all_timeout();
    try {
        return result.get();
    } catch (...) {
        return all_timeout();
    }
}

json dispatch_test_payload(const std::string& measured_at,
                           const std::optional<std::string>& station_code) {
    // The figures agree with each other: 100 x 100 x 100 mm is 1000 cm3, so {VOL_L} shows "1.0"
    // and {WEIGHT_KG} "1.00". The empty flags list reads as an empty text, which still counts as a
    // value, whereas a null station_code has none and {STATION} renders as nothing.
    return json{
        {"subject_type", "item"},
        {"subject_ref", "TEST"},
        {"subject_code", "TEST"},
        {"station_code", station_code ? json(*station_code) : json(nullptr)},
        {"length_mm", 100},
        {"width_mm", 100},
        {"height_mm", 100},
        {"dim_volume_cm3", 1000},
        {"true_volume_cm3", 1000},
        {"weight_g", 1000},
        {"flags", json::array()},
        {"measured_at", measured_at},
        {"client_ref", "TEST"},
        {"method", "test"},
        {"calibration_state", "test"},
    };
}

}  // namespace plenwarth::dim_dispatch
