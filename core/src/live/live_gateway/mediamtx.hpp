#pragma once
// The local media server (MediaMTX) beside the station: finding its program,
// writing its configuration, adopting a healthy server that already runs or
// starting one as a child, its log file, and the failures of a start attempt
// with their stable kinds. The gateway state keeps the child.
//
// The API listens on 127.0.0.1:9997 and RTSP on 127.0.0.1:8554 (only the
// station publishes and reads there). Everything below config_dir()/live is
// the owner's only: the push tool's stderr, which lands in the log, can carry
// a session token.
//
// Inner to the live area: other areas include live/relay_gateway.hpp, which
// declares the part of this that the relay loop uses.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "live/live_types.hpp"

namespace plenwarth::live_gateway {

inline constexpr std::uint16_t kMediaServerApiPort = 9997;
inline constexpr std::string_view kMediaServerProgram = "mediamtx";
// The log is cut at the next start of an own child once it is larger.
inline constexpr std::uint64_t kMediaServerLogCap = 16'777'216;
// The most one log window reads.
inline constexpr std::uint64_t kLogWindowMax = 524'288;

// The media server's configuration file text (15 lines).
std::string render_edge_mediamtx_config();

// What program resolution looks at, so tests can give their own.
struct MediamtxSearch {
    std::optional<std::string> env_value;        // PLENWARTH_MEDIAMTX_PATH
    std::vector<std::filesystem::path> bundled;  // next to the running program
    std::filesystem::path config_dir;
    std::string path_env;  // PATH
    static MediamtxSearch from_environment();
};
// The first candidate that is a regular file (links followed), or none.
std::optional<std::filesystem::path> resolve_mediamtx_program(const MediamtxSearch& search);
std::optional<std::filesystem::path> resolve_mediamtx_program();
// "bundled[p:hit,…] resolved[p|none]".
std::string mediamtx_resolution_summary(const MediamtxSearch& search);

std::filesystem::path mediamtx_live_dir();  // config_dir()/live

// Descriptors for the child's standard output and error: the log file under
// `dir`, cut when larger than the cap, else appended to (created 0600). Both
// -1 when it cannot be opened (the caller then discards the output).
struct LogStdio {
    int out = -1;
    int err = -1;
    LogStdio() = default;
    LogStdio(LogStdio&& o) noexcept
        : out(std::exchange(o.out, -1)), err(std::exchange(o.err, -1)) {}
    LogStdio& operator=(LogStdio&&) = delete;
    ~LogStdio();
};
LogStdio mediamtx_log_stdio(const std::filesystem::path& dir);

// (text from `from_offset` to the end, at most the last 512 KiB, bad UTF-8
// replaced; the file's length). Unreadable: ("", 0); a cut file: ("", length).
std::pair<std::string, std::uint64_t> read_log_window(const std::filesystem::path& path,
                                                      std::uint64_t from_offset);

// A TCP connect to 127.0.0.1:`port` within 250 ms.
bool loopback_port_open(std::uint16_t port);
// pkill -x mediamtx, waited for, outcome ignored.
void kill_residual_mediamtx();
// One GET of the API's global config within `mediamtx_probe_timeout_ms`: a 2xx.
bool mediamtx_api_healthy();

// The failure memory: a start failure is remembered for 15 s.
std::optional<MediamtxError> ensure_cached_failure();
void ensure_remember_failure(const MediamtxError& error);
void ensure_clear_failure();

// One attempt to have a healthy media server (keep, adopt, or start one).
std::expected<void, MediamtxError> ensure_mediamtx_once();

}  // namespace plenwarth::live_gateway
