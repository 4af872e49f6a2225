// Log set-up: directory, level filter, line layout and the two outputs.
#include "logging/logging.hpp"

#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "logging/log_sink.hpp"
#include "logging/log_text.hpp"

namespace plenwarth {
namespace fs = std::filesystem;
namespace lvl = spdlog::level;

fs::path log_dir() {
    for (const char* var : {"HOME", "USERPROFILE"}) {
        const char* value = std::getenv(var);
        if (value && is_valid_utf8(value)) return fs::path(value) / ".trevolan-hub";
    }
    return fs::path(".") / ".trevolan-hub";
}

fs::path log_path() { return log_dir() / "hub.log"; }

// ---------------------------------------------------------------------------
// Level filter

namespace {

// Case and surrounding blanks do not matter, so " WARN " gives warn. Nothing means an unknown
// word, which makes the parser drop the whole filter.
std::optional<lvl::level_enum> level_word(std::string_view word) {
    std::string w = to_lower_ascii(trim(word));
    if (w == "trace") return lvl::trace;
    if (w == "debug") return lvl::debug;
    if (w == "info") return lvl::info;
    if (w == "warn" || w == "warning") return lvl::warn;
    if (w == "error" || w == "err") return lvl::err;
    if (w == "critical") return lvl::critical;
    if (w == "off") return lvl::off;
    return std::nullopt;
}

}  // namespace

// The first matching entry wins: with "a=info,a=debug" logger a gets info. The comparison is
// exact, and a name without an entry takes the global level.
lvl::level_enum LevelFilter::for_logger(std::string_view name) const {
    for (const auto& [n, l] : named)
        if (n == name) return l;
    return global;
}

// Cuts one comma-separated item off per round. "debug,net=warn" first sets the global level to
// debug, then adds net at warn; of several bare levels the last one stands. One bad item discards
// everything read so far and gives the default filter.
LevelFilter parse_level_filter(std::optional<std::string_view> directives) {
    LevelFilter out;
    if (!directives) return out;
    std::string_view rest = *directives;
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto l = level_word(item);
            if (!l) return LevelFilter{};
            out.global = *l;
        } else {
            auto name = trim(item.substr(0, eq));
            auto l = level_word(item.substr(eq + 1));
            if (!l || name.empty()) return LevelFilter{};
            out.named.emplace_back(std::string(name), *l);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------
// Line layout and sinks

void append_log_line(std::string& out, UtcTime t, lvl::level_enum level, std::string_view message) {
    out += format_local(t);
    switch (level) {
        case lvl::trace: out += " TRACE "; break;
        case lvl::debug: out += " DEBUG "; break;
        case lvl::info: out += "  INFO "; break;
        case lvl::warn: out += "  WARN "; break;
        // Critical has no word of its own and is written as ERROR.
        default: out += " ERROR "; break;
    }
    // Hex runs are masked from here on, so the time stamp and anything already in `out` stay as
    // they are.
    const std::size_t from = out.size();
    append_masked(out, message);
    mask_hex_runs(out, from);
    out += '\n';
}

namespace {

// Formats outside any lock into a per-thread buffer, then hands the finished
// line to one output. The layout is fixed: patterns and formatters given by
// other code are ignored.
class StationSink : public spdlog::sinks::sink {
public:
    StationSink(std::shared_ptr<Clock> clock, std::function<void(std::string_view)> out)
        : clock_(std::move(clock)), out_(std::move(out)) {}

    void log(const spdlog::details::log_msg& msg) override {
        // Every StationSink a thread logs through shares this buffer, so each call clears it
        // first. The view passed to out_ is valid only during that call.
        thread_local std::string line;
        line.clear();
        append_log_line(line, clock_->now(), msg.level,
                        std::string_view(msg.payload.data(), msg.payload.size()));
        out_(line);
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

private:
    std::shared_ptr<Clock> clock_;
    std::function<void(std::string_view)> out_;
};

void write_fd_all(int fd, std::string_view bytes) {
    // write() may accept only part of the line, so the loop goes on with the remainder; a call
    // interrupted by a signal is repeated.
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nothing sensible to do about a broken console
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// ConsoleMute objects alive on this thread.
thread_local int t_console_muted = 0;

std::mutex g_install_mutex;
bool g_installed = false;  // guarded by g_install_mutex

}  // namespace

Result<std::shared_ptr<spdlog::logger>> make_station_logger(const LogSetup& setup) {
    if (auto made = create_dirs(setup.dir, 0700); !made)
        return fail(fmt::format("创建日志目录失败 {}: {}", setup.dir.string(), made.error()));
    sweep_retention(setup.dir, *setup.clock);
    auto opened = RotatingMakeWriter::new_with_limit(setup.dir, setup.limit, setup.clock);
    if (!opened)
        return fail(fmt::format("打开日志文件失败 {}: {}", setup.dir.string(), opened.error()));

    LevelFilter filter;
    // A filter given in the setup wins even when it does not parse; SPDLOG_LEVEL is then not
    // consulted.
    if (setup.level_filter) {
        filter = parse_level_filter(*setup.level_filter);
    } else if (const char* env = std::getenv("SPDLOG_LEVEL")) {
        filter = parse_level_filter(std::string_view(env));
    }

    auto writer = std::make_shared<RotatingWriter>(opened->make_writer());
    std::vector<spdlog::sink_ptr> sinks;
    auto file_sink = std::make_shared<StationSink>(setup.clock, [writer](std::string_view line) {
        (void)writer->write_all(line);  // the logger has no use for the error
    });
    file_sink->set_level(lvl::trace);
    sinks.push_back(file_sink);
    if (setup.console_fd >= 0) {
        int fd = setup.console_fd;
        auto console = std::make_shared<StationSink>(setup.clock, [fd](std::string_view line) {
            if (t_console_muted == 0) write_fd_all(fd, line);
        });
        // A line must pass the logger's level, then the sink's: with the filter at debug only the
        // file gets debug lines; at error, neither output gets warnings.
        console->set_level(lvl::warn);
        sinks.push_back(console);
    }
    auto logger = std::make_shared<spdlog::logger>(setup.logger_name, sinks.begin(), sinks.end());
    logger->set_level(filter.for_logger(setup.logger_name));
    // No level triggers a flush; the sinks' flush() is empty because log() has already handed the
    // line over.
    logger->flush_on(lvl::off);
    return logger;
}

// A count rather than a flag lets mutes nest: the console copy returns when the last one ends.
// Each object must be destroyed on the thread that made it.
ConsoleMute::ConsoleMute() { ++t_console_muted; }
ConsoleMute::~ConsoleMute() { --t_console_muted; }

Status install_logging(const LogSetup& setup) {
    auto logger = make_station_logger(setup);
    if (!logger) return fail(logger.error());
    std::lock_guard lock(g_install_mutex);
    // Checked under the lock, so of two concurrent installations one is refused and the default
    // logger already in place stays.
    if (g_installed) return fail("初始化日志失败: a global default logger has already been set");
    spdlog::set_default_logger(*logger);
    g_installed = true;
    spdlog::info("日志系统已启动，日志文件：{}", (setup.dir / "hub.log").string());
    return {};
}

Status init_logging() {
    LogSetup setup;
    setup.dir = log_dir();
    auto st = install_logging(setup);
    if (!st) {
        // Without the station's log the process runs on and its lines go
        // nowhere (not to spdlog's own coloured console logger).
        std::lock_guard lock(g_install_mutex);
        // install_logging() released the mutex on return, so it can be taken again here. After a
        // refused second installation the working logger must stay; otherwise one without sinks
        // takes over.
        if (!g_installed) spdlog::set_default_logger(std::make_shared<spdlog::logger>(""));
    }
    return st;
}

void uninstall_logging() {
    std::lock_guard lock(g_install_mutex);
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(""));
    // Clearing the flag lets install_logging() go through again.
    g_installed = false;
}

}  // namespace plenwarth
