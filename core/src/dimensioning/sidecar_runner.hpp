#pragma once
// The one place that starts the measuring sidecar.
//
//   auto answer = co_await run_sidecar(section, {"measure", "--cloud", path, ...});
//
// The program is the section's `python` setting (a bare name is looked up on
// PATH), argument 1 the script "sidecar_main.py" in the directory of
// resolve_sidecar_dir, then `args` unchanged; it runs in that directory with
// the station's environment and standard input from /dev/null, in a process
// group of its own. The whole group is killed and reaped at the time-out or
// when the awaiting operation is cancelled, before the call returns.
//
// Results: the JSON value of the last line of standard output after an exit
// 0, or one operator message (Chinese) that callers show unchanged. Nothing is
// logged, nothing retried, nothing cached: the directory and script are
// looked up again on every call. The section is read only before the
// child starts; a cancelled run ends with "量方 sidecar 启动失败（<python>）：已取消".
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "dimensioning/station_types.hpp"

namespace plenwarth {
struct DimensioningSection;
}

namespace plenwarth::dimensioning {

// Output kept of a run; the rest is read and dropped. An exit 0 whose
// standard output passed its cap fails: a cut text could end on an earlier
// line that parses.
inline constexpr std::size_t kSidecarStdoutCap = 64u << 20;
inline constexpr std::size_t kSidecarStderrCap = 1u << 20;
// Characters of standard error quoted in the "异常退出" message.
inline constexpr std::size_t kSidecarStderrQuote = 160;

// SidecarRunOptions: station_types.hpp.

boost::asio::awaitable<Result<nlohmann::json>> run_sidecar(const DimensioningSection& section,
                                                           std::vector<std::string> args,
                                                           SidecarRunOptions opts = {});

// How a sidecar run ended, as the runner reads it.
struct SidecarExit {
    bool exited_zero = false;  // a normal exit with status 0; anything else is a failure exit
    std::string_view out;      // standard output as kept
    std::string_view err;      // standard error as kept
    bool out_truncated = false;
};

// Turns a finished run into the JSON answer or the operator message (steps
// after the child has ended). Pure.
Result<nlohmann::json> read_sidecar_output(const SidecarExit& run);

}  // namespace plenwarth::dimensioning
