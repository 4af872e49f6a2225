/*
 * Finds, starts, adopts and watches the local media server. ensure_mediamtx is the way in: under
 * one lock it answers from a recent failure or makes up to two full attempts, each going from
 * reuse over adoption and port clearing to a fresh start. A server is either managed, with its
 * child handle in the gateway record, or adopted, with only a flag there, and liveness is judged
 * differently for the two. Probes, sleeps and process runs happen outside the gateway lock, which
 * is taken only to read or swap the record.
 */
#include "live/live_gateway/mediamtx.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/errno_text.hpp"
#include "base/http_client.hpp"
#include "base/owned_fd.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "config/live_debug.hpp"
#include "config/paths.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/gateway_state.hpp"
#include "live/relay_gateway.hpp"

namespace plenwarth::live_gateway {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using K = MediamtxErrorKind;

namespace {

constexpr auto kPollPause = 150ms;
// With a pause of 150 ms this allows about seven probes, at 0, 150 and so on up to 900 ms, when
// each one returns at once.
constexpr auto kManagedAnswerWait = 900ms;
constexpr auto kResidualPause = 300ms;
constexpr auto kConnectLimit = 250ms;
// A failure is remembered while fewer than this many whole seconds passed.
constexpr std::uint64_t kFailureMemorySecs = 15;

bool regular_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

using Steady = std::chrono::steady_clock;

// Probes before it looks at the deadline, so at least one probe is made even if the deadline has
// passed. The wait can overrun by a pause and one probe.
bool wait_mediamtx_healthy(Steady::time_point deadline) {
    for (;;) {
        if (mediamtx_api_healthy()) return true;
        if (Steady::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollPause);
    }
}

// Runs the program once with a time limit and a small output cap, so that a broken binary is
// reported as such and not as a failed server start. Only a run that ended unsuccessfully carries
// an exit code; a launch failure carries the system's text instead.
std::expected<void, MediamtxError> probe_program_runs(const fs::path& program) {
    ProcessOptions o;
    o.argv = {program.string(), "--version"};
    o.timeout = std::chrono::seconds{live_debug_params().mediamtx_program_probe_secs};
    o.max_output = 4096;
    auto r = run_process(o);
    if (!r)
        return std::unexpected(
            MediamtxError::with_os(K::ProgramUnusable, "mediamtx 自检拉起失败", r.error()));
    // Tested before success, so a run cut off by the limit gets its own message.
    if (r->timed_out)
        return std::unexpected(
            MediamtxError::make(K::ProgramUnusable, "mediamtx 自检超时（二进制无响应）"));
    if (!r->success()) {
        auto e = MediamtxError::make(K::ProgramUnusable, "mediamtx 自检运行失败（二进制可能损坏）");
        e.exit_code = r->exit_code;
        return std::unexpected(std::move(e));
    }
    return {};
}

// Has a lock of its own, apart from the gateway record, and pairs the error with the moment it was
// remembered.
struct FailureMemory {
    std::mutex mutex;
    std::optional<std::pair<MonoTime, MediamtxError>> last;  // guarded by mutex
};

FailureMemory& failure_memory() {
    static FailureMemory m;
    return m;
}

// Held for a whole ensure call, waits included, so two callers cannot start two servers side by
// side. The gateway lock could not serve here, since it must stay short.
std::mutex& ensure_lock() {
    static std::mutex m;
    return m;
}

// Takes the gateway lock itself, so it must not be called from inside a with_gateway section: the
// mutex is not recursive.
void set_adopted(bool v) {
    with_gateway([&](LiveGatewayState& s) { s.adopted = v; });
}

}  // namespace

// These words go out as `kind` in fail_detail, so changing one changes what readers of that detail
// see.
std::string_view kind_text(MediamtxErrorKind kind) {
    switch (kind) {
        case K::ProgramMissing: return "program_missing";
        case K::ProgramUnusable: return "program_unusable";
        case K::ConfigWriteFailed: return "config_write_failed";
        case K::PortInUse: return "port_in_use";
        case K::SpawnFailed: return "spawn_failed";
        case K::ExitedImmediately: return "exited_immediately";
        case K::HealthTimeout: return "health_timeout";
    }
    return "unknown";
}

MediamtxError MediamtxError::make(MediamtxErrorKind kind, std::string message) {
    return MediamtxError{kind, std::move(message), std::nullopt, std::nullopt};
}

MediamtxError MediamtxError::with_os(MediamtxErrorKind kind, std::string message,
                                     std::string_view os_error) {
    return MediamtxError{kind, std::move(message), std::string(os_error), std::nullopt};
}

nlohmann::json MediamtxError::fail_detail() const {
    // nlohmann's objects keep their keys sorted.
    nlohmann::json d = nlohmann::json::object();
    // Optional values are left out when absent, not written as null.
    if (exit_code) d["exit_code"] = *exit_code;
    d["kind"] = kind_text(kind);
    if (os_error) d["os_error"] = *os_error;
    d["stage"] = "mediamtx_ensure";
    return d;
}

// fmt turns each `{{36}}` into `{36}`, so a path is `live/` or `cam/` plus exactly 36 characters
// from 0-9, a-f and the dash. An id with capital letters matches neither pattern, and no other
// paths are configured.
std::string render_edge_mediamtx_config() {
    // RTSP listens on loopback only: the forks carry the packing cameras'
    // picture and the server takes publishers without a login.
    return fmt::format(
        "logLevel: info\n"
        "api: yes\n"
        "apiAddress: 127.0.0.1:{}\n"
        "rtsp: yes\n"
        "rtspAddress: 127.0.0.1:{}\n"
        "rtspTransports: [tcp]\n"
        "webrtc: no\n"
        "hls: no\n"
        "rtmp: no\n"
        "srt: no\n"
        "paths:\n"
        "  '~^live/[0-9a-f-]{{36}}$':\n"
        "    source: publisher\n"
        "  '~^cam/[0-9a-f-]{{36}}$':\n"
        "    source: publisher\n",
        kMediaServerApiPort, kMediaServerRtspPort);
}

MediamtxSearch MediamtxSearch::from_environment() {
    MediamtxSearch s;
    // A value that is not valid UTF-8 is treated as if the variable were unset.
    if (const char* v = std::getenv("PLENWARTH_MEDIAMTX_PATH"); v && is_valid_utf8(v))
        s.env_value = v;
    if (auto folder = executable_folder())
        s.bundled = bundled_ffmpeg_paths_from(*folder, kMediaServerProgram);
    s.config_dir = plenwarth::config_dir();
    if (const char* p = std::getenv("PATH")) s.path_env = p;
    return s;
}

// The order is the environment value, the bundled places, the configuration folder, then PATH, and
// the first regular file wins. An environment value that names no regular file falls through to
// the next place instead of failing. Execute permission plays no part here; ensure_mediamtx_once
// tests it on the chosen file.
std::optional<fs::path> resolve_mediamtx_program(const MediamtxSearch& search) {
    if (search.env_value) {
        auto t = trim(*search.env_value);
        if (!t.empty() && regular_file(fs::path(std::string(t)))) return fs::path(std::string(t));
    }
    for (const auto& p : search.bundled)
        if (regular_file(p)) return p;
    if (auto p = search.config_dir / kMediaServerProgram; regular_file(p)) return p;
    std::string_view rest = search.path_env;
    // Walks PATH without copying it: "/a::/b" gives "/a", an empty entry and "/b". The empty one
    // is skipped, which keeps the working directory out of the search. The last entry has no
    // colon, so `rest` becomes empty and the loop ends.
    while (!rest.empty()) {
        auto colon = rest.find(':');
        auto entry = rest.substr(0, colon);
        rest = colon == rest.npos ? std::string_view{} : rest.substr(colon + 1);
        if (entry.empty()) continue;
        if (auto p = fs::path(std::string(entry)) / kMediaServerProgram; regular_file(p)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> resolve_mediamtx_program() {
    return resolve_mediamtx_program(MediamtxSearch::from_environment());
}

// Tests the files again instead of recording the earlier search, so the text shows the disk as it
// is when the summary is made.
std::string mediamtx_resolution_summary(const MediamtxSearch& search) {
    std::string bundled;
    for (const auto& p : search.bundled) {
        if (!bundled.empty()) bundled += ',';
        bundled += fmt::format("{}:{}", path_text(p), regular_file(p) ? "hit" : "miss");
    }
    auto resolved = resolve_mediamtx_program(search);
    return fmt::format("bundled[{}] resolved[{}]", bundled,
                       resolved ? path_text(*resolved) : std::string("none"));
}

fs::path mediamtx_live_dir() { return config_dir() / "live"; }
fs::path mediamtx_log_path() { return mediamtx_live_dir() / "mediamtx.log"; }

// Closes this process's descriptors, so the object must stay alive until the spawn that uses them
// is done.
LogStdio::~LogStdio() {
    if (out >= 0) ::close(out);
    if (err >= 0) ::close(err);
}

// The size is checked only when the log is opened for a new child. A file of exactly the cap is
// kept; one byte more empties it.
LogStdio mediamtx_log_stdio(const fs::path& dir) {
    const auto path = dir / "mediamtx.log";
    struct stat st {};
    const bool cut = ::stat(path.c_str(), &st) == 0 &&
                     static_cast<std::uint64_t>(st.st_size) > kMediaServerLogCap;
    // The two opens have separate file offsets, so without O_APPEND output and error lines would
    // overwrite each other.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_APPEND | (cut ? O_TRUNC : 0);
    LogStdio io;
    io.out = ::open(path.c_str(), flags, 0600);
    // Opened without O_TRUNC, since the first open has already emptied the file if that was due.
    io.err = io.out >= 0 ? ::open(path.c_str(), flags & ~O_TRUNC, 0600) : -1;
    // Both streams are given up together; the destructor of `io` closes the one that did open.
    if (io.out < 0 || io.err < 0) {
        spdlog::warn("live: mediamtx.log 打开失败，子进程输出本轮回落丢弃");
        return LogStdio{};
    }
    // A log made by an earlier version may be readable by others.
    ::fchmod(io.out, 0600);
    return io;
}

// Returns the text from the offset on and the file size, which can serve as the next offset. If
// the cap were 100 bytes, offset 50 in a 400-byte file would start at 300 and give only the newest
// 100. An offset beyond the end is pulled back to the size and gives empty text. A file that
// cannot be opened gives size 0, while a failed read still gives the real size.
std::pair<std::string, std::uint64_t> read_log_window(const fs::path& path,
                                                      std::uint64_t from_offset) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {std::string(), 0};
    const OwnedFd closer(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {std::string(), 0};
    const auto len = static_cast<std::uint64_t>(st.st_size);
    auto start = std::min(from_offset, len);
    if (len - start > kLogWindowMax) start = len - kLogWindowMax;
    std::string bytes(static_cast<std::size_t>(len - start), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto n =
            ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(start + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return {std::string(), len};
        }
        if (n == 0) break;  // the file shrank under us
        got += static_cast<std::size_t>(n);
    }
    // Drops the unread tail if the file shrank. The window can begin or end inside a multi-byte
    // character, hence the lossy conversion.
    bytes.resize(got);
    return {lossy_utf8(bytes), len};
}

bool loopback_port_open(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool open = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        open = true;
    } else if (errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // A failed connect also makes the socket ready, so readiness alone proves nothing and
        // SO_ERROR gives the verdict.
        if (::poll(&p, 1, static_cast<int>(kConnectLimit.count())) == 1) {
            int err = 0;
            socklen_t n = sizeof err;
            open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) == 0 && err == 0;
        }
    }
    ::close(fd);
    return open;
}

// Matches by exact process name, so it reaches instances this process did not start. The result is
// dropped because pkill also reports failure when nothing matched; the caller looks at the ports
// again instead.
void kill_residual_mediamtx() {
    ProcessOptions o;
    o.argv = {"pkill", "-x", std::string(kMediaServerProgram)};
    o.timeout = 5s;
    (void)run_process(o);
}

bool mediamtx_api_healthy() {
    const std::chrono::milliseconds limit{live_debug_params().mediamtx_probe_timeout_ms};
    HttpRequest req;
    req.url = fmt::format("http://127.0.0.1:{}/v3/config/global/get", kMediaServerApiPort);
    req.timeout = limit;
    req.connect_timeout = limit;
    // A proxy set for the machine must not receive a request meant for loopback.
    req.no_proxy = true;
    req.head_only = true;
    auto r = HttpClient().send(req);
    return r && r->ok();
}

// For a managed child this means only that the process still runs, not that it answers. An adopted
// server has no child handle, so its API port is tried instead, after the gateway lock is released
// because connecting may wait.
bool mediamtx_alive() {
    enum class Seen { Adopted, Running, None };
    const auto seen = with_gateway([](LiveGatewayState& s) {
        if (s.adopted) return Seen::Adopted;
        if (!s.mediamtx_child) return Seen::None;
        // A value from try_wait means the child has ended. It stays in its slot here;
        // ensure_mediamtx_once clears it.
        return s.mediamtx_child->try_wait() ? Seen::None : Seen::Running;
    });
    if (seen != Seen::Adopted) return seen == Seen::Running;
    // Nobody watches an adopted server: a dead one must not count as alive,
    // or it would never be started again.
    if (loopback_port_open(kMediaServerApiPort)) return true;
    set_adopted(false);
    return false;
}

// A failure from 14.9 s ago counts as 14 whole seconds and is still returned; from 15 s on it is
// ignored, though it stays stored until replaced or cleared.
std::optional<MediamtxError> ensure_cached_failure() {
    const auto now = gateway_now();
    auto& m = failure_memory();
    std::lock_guard lock(m.mutex);
    if (!m.last || whole_secs_since(m.last->first, now) >= kFailureMemorySecs) return std::nullopt;
    return m.last->second;
}

void ensure_remember_failure(const MediamtxError& error) {
    const auto now = gateway_now();
    auto& m = failure_memory();
    std::lock_guard lock(m.mutex);
    m.last.emplace(now, error);
}

void ensure_clear_failure() {
    auto& m = failure_memory();
    std::lock_guard lock(m.mutex);
    m.last.reset();
}

// One full attempt. It relies on the caller holding the ensure lock, since the checks and the
// start are separate steps with waits between them. The new child enters the gateway record only
// once it answers, so until then mediamtx_alive does not count it.
std::expected<void, MediamtxError> ensure_mediamtx_once() {
    // 1. A managed child: keep it when it answers.
    const bool child_runs = with_gateway([](LiveGatewayState& s) {
        if (!s.mediamtx_child) return false;
        if (s.mediamtx_child->try_wait()) {
            s.mediamtx_child.reset();
            return false;
        }
        return true;
    });
    if (child_runs) {
        if (wait_mediamtx_healthy(Steady::now() + kManagedAnswerWait)) return {};
        spdlog::warn("live: 受管 mediamtx 存活但健康探针不应答，杀掉重拉");
        // The child is moved out under the lock but killed and reaped after it, so that other
        // users of the record do not wait for a process to end.
        std::optional<Child> old = with_gateway([](LiveGatewayState& s) {
            s.adopted = false;
            return std::exchange(s.mediamtx_child, std::nullopt);
        });
        if (old) old->signal_group(SIGKILL);
        // `old` is reaped as it goes.
    }
    // 2. A server that answers is adopted.
    if (mediamtx_api_healthy()) {
        set_adopted(true);
        spdlog::info("live: 接管已在运行的 mediamtx 实例（健康探针通过）");
        return {};
    }
    // 3-4. Ports held by something that does not answer.
    auto ports_held = [] {
        // Either port is enough to count, because a new server needs both.
        return loopback_port_open(kMediaServerApiPort) || loopback_port_open(kMediaServerRtspPort);
    };
    if (ports_held()) {
        spdlog::warn("live: mediamtx 端口被占用且实例不健康，清理残留进程");
        kill_residual_mediamtx();
        std::this_thread::sleep_for(kResidualPause);
        // Health is asked again before the ports: a working server may have come up in the
        // meantime, and its open ports would otherwise be reported as a conflict.
        if (mediamtx_api_healthy()) {
            set_adopted(true);
            spdlog::info("live: 清理残留后接管已在运行的 mediamtx 实例");
            return {};
        }
        if (ports_held())
            return std::unexpected(MediamtxError::make(
                K::PortInUse, "mediamtx 端口（9997/8554）被其他进程占用且清理后仍未释放"));
    }
    // 5-7. The program.
    const auto search = MediamtxSearch::from_environment();
    // Uses the same search values as the summary below, so the logged places are those that were
    // tried.
    auto program = resolve_mediamtx_program(search);
    if (!program) {
        spdlog::warn("live: mediamtx 解析全空（{}）", mediamtx_resolution_summary(search));
        return std::unexpected(MediamtxError::make(
            K::ProgramMissing, "本机未找到 mediamtx（直播分发组件），无法起流"));
    }
    struct stat st {};
    if (::stat(program->c_str(), &st) != 0)
        return std::unexpected(
            MediamtxError::with_os(K::ProgramMissing, "mediamtx 程序不可读", errno_text(errno)));
    // An execute bit for any user is enough to pass; whether this user can run the file is settled
    // by the probe run that follows.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || st.st_size == 0)
        return std::unexpected(
            MediamtxError::make(K::ProgramUnusable, "mediamtx 程序文件不可用（空文件或不可执行）"));
    if (auto probed = probe_program_runs(*program); !probed) return probed;
    // 8-9. Directory and configuration, the owner's only.
    const auto dir = mediamtx_live_dir();
    std::error_code ec;
    fs::create_directories(dir, ec);
    // An existing folder is no error for create_directories, and chmod then tightens its mode as
    // well. The order also picks the error text: errno counts only when `ec` is clear and chmod
    // was the step that failed.
    if (ec || ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(MediamtxError::with_os(K::ConfigWriteFailed, "直播配置目录创建失败",
                                                      ec ? ec.message() : errno_text(errno)));
    const auto config_path = dir / "mediamtx.yml";
    {
        // Written anew before each start, so changes made by hand do not last.
        std::ofstream f(config_path, std::ios::binary | std::ios::trunc);
        f << render_edge_mediamtx_config();
        // Closed before the test, because buffered data may fail to reach the disk only at this
        // point.
        f.close();
        if (!f)
            return std::unexpected(MediamtxError::with_os(
                K::ConfigWriteFailed, "直播分发配置写入失败", errno_text(errno)));
    }
    // 10. The child.
    auto stdio = mediamtx_log_stdio(dir);
    SpawnOptions so;
    so.argv = {program->string(), config_path.string()};
    so.in = Stdio::Null;
    // Without a log file the server still starts, with its output discarded.
    so.out = stdio.out >= 0 ? Stdio::Fd : Stdio::Null;
    so.err = stdio.err >= 0 ? Stdio::Fd : Stdio::Null;
    so.out_fd = stdio.out;
    so.err_fd = stdio.err;
    auto child = Child::spawn(so);
    if (!child)
        return std::unexpected(
            MediamtxError::with_os(K::SpawnFailed, "直播分发组件启动失败", child.error()));
    // 11. The start wait.
    const auto deadline =
        Steady::now() + std::chrono::seconds{live_debug_params().mediamtx_start_wait_secs};
    std::optional<ExitStatus> ended;
    for (;;) {
        // The exit is tested before health. If the child is gone, a healthy answer comes from some
        // other server, which must be adopted and not recorded as this child.
        if ((ended = child->try_wait())) break;
        if (mediamtx_api_healthy()) {
            // Declared outside the section so that an earlier child is destroyed after the lock is
            // released.
            std::optional<Child> previous;
            with_gateway([&](LiveGatewayState& s) {
                previous = std::exchange(s.mediamtx_child, std::move(*child));
                s.mediamtx_config_path = config_path.string();
                s.adopted = false;
            });
            previous.reset();
            spdlog::info("live: 本地 mediamtx 分发面已拉起（健康探针通过）");
            return {};
        }
        if (Steady::now() >= deadline) {
            // The child is not in the record yet, so it must be ended here or it would go on
            // holding the ports for the next attempt.
            child->kill_and_wait();
            return std::unexpected(MediamtxError::make(
                K::HealthTimeout, "mediamtx 拉起后健康探针超时（进程存活但 API 不应答）"));
        }
        std::this_thread::sleep_for(kPollPause);
    }
    // 12. The child ended at once.
    if (mediamtx_api_healthy()) {
        set_adopted(true);
        spdlog::info("live: 自拉进程已退出但有健康 mediamtx 实例应答，改判接管");
        return {};
    }
    auto e = MediamtxError::make(K::ExitedImmediately, "mediamtx 拉起后立即退出");
    // `ended` has a value here, because the loop is left by `break` only when try_wait gave one.
    e.exit_code = ended->exit_code;
    return std::unexpected(std::move(e));
}

// Callers queue on the lock. After a double failure those waiting get the remembered error instead
// of repeating the slow attempts: a failure stored at second 100 answers a call at 110, while one
// at 115 tries again. After a success the next caller finds a server that answers and returns
// early.
std::expected<void, MediamtxError> ensure_mediamtx() {
    std::lock_guard lock(ensure_lock());
    if (auto cached = ensure_cached_failure()) return std::unexpected(std::move(*cached));
    auto first = ensure_mediamtx_once();
    if (first) {
        ensure_clear_failure();
        return {};
    }
    spdlog::warn("live: mediamtx 拉起首试失败（{}：{}），自动重试一回",
                 kind_text(first.error().kind), first.error().message);
    // Starts again from the first step, so it can also adopt a server that became healthy since.
    auto second = ensure_mediamtx_once();
    if (second) {
        ensure_clear_failure();
        return {};
    }
    // Only the second error is remembered and returned; the first appears in the log alone.
    ensure_remember_failure(second.error());
    return second;
}

}  // namespace plenwarth::live_gateway
