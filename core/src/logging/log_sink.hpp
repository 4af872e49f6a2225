#pragma once
// The spdlog side of the station logging: the line formatter, the two sinks
// and the level filter. Most code needs only logging/logging.hpp; this header
// is for tests, benchmarks and the set-up itself.
#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/logging.hpp"

namespace plenwarth {

// Level directives as SPDLOG_LEVEL takes them: "debug", or
// "info,plenwarth=debug" (comma-separated, "name=level" for one logger).
// Levels: trace, debug, info, warn/warning, error/err, critical, off, any case.
// Absent, empty or any unknown level word: everything at info.
struct LevelFilter {
    spdlog::level::level_enum global = spdlog::level::info;
    std::vector<std::pair<std::string, spdlog::level::level_enum>> named;

    // The level for the logger of that name.
    spdlog::level::level_enum for_logger(std::string_view name) const;
};
LevelFilter parse_level_filter(std::optional<std::string_view> directives);

// Appends one line in the station layout: local time, a space, the level in
// five right-aligned characters, a space, the message with credentials
// masked, "\n". Critical lines show as "ERROR".
void append_log_line(std::string& out, UtcTime t, spdlog::level::level_enum level,
                     std::string_view message);

// The station logger (file output through the rotating writer plus the
// console copy of warnings and errors), not installed anywhere. Creates the
// folder, sweeps it and opens hub.log first. Errors as init_logging().
Result<std::shared_ptr<spdlog::logger>> make_station_logger(const LogSetup& setup);

}  // namespace plenwarth
