/*
 * Runs the relay push of a session in one of two ways. For paths on the media server it only
 * builds the command text that the server's ready hook executes; for a direct push it starts the
 * tool as a child under a detached supervisor thread. relay_push_start puts a stop signal and a
 * shared status into the gateway state, and the supervisor spawns, watches and restarts the child
 * until the signal comes or the tracker drops the session. Each exit it sees goes into the
 * evidence book and the step ledger. At shutdown the pushes are stopped first and the supervisors
 * are then waited for by their count.
 */
#include "live/live_gateway/relay_push.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_set>

#include "base/debug_quote.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/url_parts.hpp"
#include "base/utf8.hpp"
#include "camera/video_source.hpp"
#include "live/capture_outputs.hpp"
#include "live/live_gateway/health_marks.hpp"
#include "live/live_gateway/relay_evidence.hpp"
#include "live/relay_gateway.hpp"
#include "logging/procutil.hpp"

namespace plenwarth::live_gateway {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kStderrBuffer = 8192;
// The pause before each restart, and also how often a supervisor looks again while the station is
// exiting.
constexpr auto kRestartPause = 1s;

std::string_view strip_trailing_slashes(std::string_view base) {
    while (base.ends_with('/')) base.remove_suffix(1);
    return base;
}

bool loopback_host(std::string_view host) {
    if (equals_ascii_ci(host, "localhost") || host == "[::1]") return true;
    if (!host.starts_with("127.")) return false;
    for (char c : host)
        if (c != '.' && (c < '0' || c > '9')) return false;
    return true;
}

// The path ends up in a JSON body, and nlohmann::json throws when it dumps a string that is not
// valid UTF-8. Such a path is left out rather than losing the whole request.
std::optional<std::string> utf8_ca_path() {
    auto ca = resolve_ca_bundle_path();
    if (!ca || ca->empty() || !is_valid_utf8(ca->native())) return std::nullopt;
    return ca->native();
}

// The scan a supervised exit (or a failed spawn) stands for.
RelayLogScan exit_scan(std::optional<std::string_view> cls) {
    // The flags repeat the class because the evidence book keeps only the first class. If the
    // first exit was a plain kPushError and the second a DTLS failure, the flag still lets
    // relay_push_issue name DTLS.
    RelayLogScan scan;
    scan.push_class = cls;
    scan.exits = 1;
    scan.dtls_handshake_failed = cls == relay_class::kDtlsHandshakeFailed;
    scan.muxer_missing = cls == relay_class::kMuxerMissing;
    scan.tls_verify_failed = cls == relay_class::kTlsVerifyFailed;
    return scan;
}

// Reads the tool's stderr, classifying each whole line; the latest class wins.
class StderrLines {
public:
    // Non-blocking mode lets pump read until nothing is left without getting stuck, which would
    // delay the reaction to a stop. The descriptor is borrowed from the child and must stay open
    // as long as this object is used.
    StderrLines(int fd, RelayPushShared& shared) : fd_(fd), shared_(shared) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    // Reads what is there; false at the end of the stream.
    bool pump() {
        char chunk[4096];
        for (;;) {
            const auto n = ::read(fd_, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN means that the pipe is empty for now, so the watch goes on. Another error is
            // treated like the end of the stream.
            if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
            if (n == 0) {
                // The last line may have come without a newline.
                flush();
                return false;
            }
            pending_.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            // A read can end in the middle of a line. Whole lines are judged and removed; the rest
            // waits in pending_ for the next chunk.
            while ((nl = pending_.find('\n')) != std::string::npos) {
                take(std::string_view(pending_).substr(0, nl));
                pending_.erase(0, nl + 1);
            }
            // A line longer than the buffer is judged in pieces.
            if (pending_.size() >= kStderrBuffer) flush();
        }
    }
    void flush() {
        if (!pending_.empty()) take(pending_);
        pending_.clear();
    }

private:
    void take(std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Bad UTF-8 is replaced: one odd byte must not end the watch.
        if (auto cls = classify_stream_error_line(lossy_utf8(line)))
            shared_.update([&](RelayPushStatus& s) { s.last_class = cls; });
    }
    int fd_;
    RelayPushShared& shared_;
    std::string pending_;
};

enum class RunEnd { Exited, Stopped };

// Waits for the child's exit or the stop signal, reading stderr meanwhile.
RunEnd watch_run(Child& child, const PushStopSignal& stop, RelayPushShared& shared) {
    // A negative value means there is no process descriptor; the loop then wakes every 100 ms and
    // asks the child itself.
    const int pidfd = child.pid_fd();  // the Child's own: one descriptor per push, not two
    StderrLines lines(child.stderr_fd(), shared);
    bool err_open = child.stderr_fd() >= 0;
    RunEnd end = RunEnd::Exited;
    for (;;) {
        // poll skips entries with a negative descriptor. A closed stderr is therefore passed as
        // -1; left in place, its end-of-stream state would wake the loop without pause.
        pollfd fds[3] = {{stop.fd(), POLLIN, 0},
                         {pidfd, POLLIN, 0},
                         {err_open ? child.stderr_fd() : -1, POLLIN, 0}};
        const int n = ::poll(fds, 3, pidfd >= 0 ? -1 : 100);
        if (n < 0 && errno != EINTR) break;
        // The stop is looked at first, so when a stop and an exit arrive together the run ends as
        // Stopped and is not booked as a failure.
        if (fds[0].revents) {
            end = RunEnd::Stopped;
            break;
        }
        if (fds[2].revents) err_open = lines.pump();
        if (pidfd >= 0 ? fds[1].revents != 0 : !child.running() || child.try_wait()) break;
    }
    // A process that inherited the pipe can hold it open after the tool has gone, so the end of
    // the stream may not come. Reading stops after 50 ms of silence or after 64 rounds.
    if (end == RunEnd::Exited && err_open) {
        // The tool's last words name its failure: read what it left.
        for (int i = 0; i < 64 && err_open; ++i) {
            pollfd p{child.stderr_fd(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) break;
            err_open = lines.pump();
        }
        // Judges a final piece that had no newline when the reading ended without reaching the end
        // of the stream.
        lines.flush();
    }
    return end;
}

// Counts supervisor threads from just before their creation until relay_push_supervise has
// returned. Since the threads are detached, this count is the only way here to wait for them.
struct SupervisorCount {
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t running = 0;  // guarded by mutex
};

// Never deleted, so a detached supervisor that ends while static objects are being destroyed still
// finds a valid mutex.
SupervisorCount& supervisor_count() {
    static auto* c = new SupervisorCount();
    return *c;
}

}  // namespace

std::size_t relay_push_supervisors() {
    auto& c = supervisor_count();
    std::lock_guard lock(c.mutex);
    return c.running;
}

// False means that the limit passed with at least one supervisor still running.
bool relay_push_wait_supervisors_ended(std::chrono::milliseconds limit) {
    auto& c = supervisor_count();
    std::unique_lock lock(c.mutex);
    return c.ended.wait_for(lock, limit, [&] { return c.running == 0; });
}

// Trailing slashes of the base are dropped so that the path does not begin with a double slash.
// The token is encoded because a character such as & would otherwise end the query value early.
// The result contains the token and should be kept out of logs.
std::string relay_whip_url(std::string_view relay_base, std::string_view session_id,
                           std::string_view token) {
    return fmt::format("{}/live/{}/whip?token={}", strip_trailing_slashes(relay_base),
                       url_encode(session_id), url_encode(token));
}

// Each element reaches the tool as one argument without a shell, so nothing is quoted here. The
// options match those of relay_push_command_with_ca and should change together with them. The
// streams are copied, not encoded again.
std::vector<std::string> relay_push_args(std::string_view fork_url, std::string_view session_id,
                                         std::string_view relay_base, std::string_view token) {
    return {"-loglevel",
            "warning",
            "-rtsp_transport",
            "tcp",
            "-i",
            std::string(fork_url),
            "-c",
            "copy",
            "-f",
            "whip",
            relay_whip_url(relay_base, session_id, token)};
}

// The program is inserted as it stands, so the caller must have quoted it if needed. A CA file is
// handed over through env in front of the command, since the hook is one line of text and has no
// environment setting of its own.
std::string relay_push_command_with_ca(std::string_view program, std::string_view session_id,
                                       std::string_view relay_base, std::string_view token,
                                       const std::optional<std::string>& ca_file) {
    auto line = fmt::format("{} -loglevel warning -rtsp_transport tcp -i {} -c copy -f whip \"{}\"",
                            program, fanout_source_url(session_id),
                            relay_whip_url(relay_base, session_id, token));
    if (ca_file && !ca_file->empty())
        return fmt::format("/usr/bin/env SSL_CERT_FILE=\"{}\" {}", *ca_file, line);
    return line;
}

std::string relay_push_command_auto(std::string_view session_id, std::string_view relay_base,
                                    std::string_view token) {
    return relay_push_command_with_ca(relay_ffmpeg_program_token(), session_id, relay_base, token,
                                      utf8_ca_path());
}

// Falls from the resolved path to the first candidate and then to the bare word "ffmpeg". A lookup
// that is resolved but found nothing also goes on to the candidates, whereas
// relay_push_program_path takes that result as final.
std::string relay_ffmpeg_program_token() {
    auto cached = with_gateway([](LiveGatewayState& s) {
        return s.relay_program.resolved ? s.relay_program.path : std::nullopt;
    });
    std::string word;
    if (cached) {
        word = *cached;
    } else if (auto c = stream_ffmpeg_candidates(); !c.empty()) {
        word = path_text(c.front());
    } else {
        word = "ffmpeg";
    }
    // The hook line is split at spaces, so a path that contains one has to be a quoted word.
    if (word.find(' ') != std::string::npos) return fmt::format("\"{}\"", word);
    return word;
}

// Gives none instead of a bare name, which lets relay_push_start report the missing program at
// once rather than through a failed spawn.
std::optional<std::string> relay_push_program_path() {
    auto program = with_gateway([](LiveGatewayState& s) { return s.relay_program; });
    if (program.resolved) return program.path;
    auto c = stream_ffmpeg_candidates();
    if (c.empty()) return std::nullopt;
    return c.front().string();
}

// Accepts https with any host, and plain http only towards this machine, because the token travels
// in the URL. Quotes, control characters and white space are refused since the base is placed
// inside a quoted word of the hook command. User information before an @ is refused as well.
bool relay_base_acceptable(std::string_view base) {
    for (unsigned char c : base)
        if (c < 0x20 || c == 0x7f || c == '"' || c == '\'') return false;
    if (contains_white_space(base)) return false;
    auto split = split_scheme(base);
    if (!split) return false;
    auto authority = authority_of(split->rest);
    if (authority.empty() || authority.find('@') != authority.npos) return false;
    if (equals_ascii_ci(split->scheme, "https")) return true;
    if (!equals_ascii_ci(split->scheme, "http")) return false;
    // Removes the port before the host is judged: "localhost:8080" gives "localhost". A bracketed
    // IPv6 host is cut after its closing bracket, because the colons inside belong to the address:
    // "[::1]:8080" gives "[::1]".
    auto host = authority;
    if (host.starts_with('[')) {
        host = host.substr(0, host.find(']') == host.npos ? host.size() : host.find(']') + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    return loopback_host(host);
}

// A row value that is not blank wins even when it is unacceptable; the result is then empty and
// the configured address is not tried. The configured one is used only when the row has none or a
// blank one.
std::string relay_base_for_row(const std::optional<std::string>& row_relay_base_url,
                               std::string_view configured_relay_url) {
    std::string_view chosen;
    if (row_relay_base_url) chosen = trim(*row_relay_base_url);
    if (chosen.empty()) chosen = trim(configured_relay_url);
    if (chosen.empty() || !relay_base_acceptable(chosen)) return "";
    return std::string(chosen);
}

nlohmann::json fanout_path_body_src(std::string_view session_id, std::string_view source_url,
                                    std::string_view relay_base, std::string_view token) {
    nlohmann::json b = nlohmann::json::object();
    b["source"] = source_url;
    b["sourceProtocol"] = "tcp";
    b["runOnReady"] = relay_push_command_auto(session_id, relay_base, token);
    b["runOnReadyRestart"] = true;
    return b;
}

// The session's path pulls from another path of the same media server. The hook command in turn
// reads the session's own path, so the video passes from source_path_id through session_id to the
// relay.
nlohmann::json fanout_path_body(std::string_view session_id, std::string_view source_path_id,
                                std::string_view relay_base, std::string_view token) {
    return fanout_path_body_src(session_id, fanout_source_url(source_path_id), relay_base, token);
}

std::expected<void, std::string> relay_push_start(const std::string& session_id,
                                                  const std::string& camera_id,
                                                  std::string_view relay_base,
                                                  std::string_view token) {
    // An earlier push of this session is told to stop first, though its supervisor may still be
    // ending when the new one starts.
    relay_push_stop(session_id);
    auto program = relay_push_program_path();
    if (!program) {
        // Without a program no thread is started, but an entry without a stop sender is still
        // stored, so relay_push_status can report the reason.
        auto shared = std::make_shared<RelayPushShared>();
        shared->status = {relay_class::kMuxerMissing, 0, false, true};
        // The old entry is moved out and destroyed after the with_gateway call, so its destructor
        // does not run inside it.
        std::optional<RelayPushEntry> replaced;
        with_gateway([&](LiveGatewayState& s) {
            if (auto it = s.relay_pushes.find(session_id); it != s.relay_pushes.end())
                replaced = std::move(it->second);
            s.relay_pushes[session_id] = RelayPushEntry{std::nullopt, shared};
        });
        replaced.reset();
        // The exit count stays 0, as nothing ever ran; the ledger records the failure class alone.
        RelayLogScan scan;
        scan.push_class = relay_class::kMuxerMissing;
        relay_step_note_scan(session_id, scan);
        return std::unexpected(std::string(kNoPushProgramText));
    }
    auto shared = std::make_shared<RelayPushShared>();
    auto stop = std::make_shared<PushStopSignal>();
    std::optional<RelayPushEntry> replaced;
    // The entry is in place before the thread exists, so a relay_push_stop right after the start
    // already finds the signal.
    with_gateway([&](LiveGatewayState& s) {
        if (auto it = s.relay_pushes.find(session_id); it != s.relay_pushes.end())
            replaced = std::move(it->second);
        s.relay_pushes[session_id] = RelayPushEntry{PushStopSender(stop), shared};
    });
    replaced.reset();  // its sender goes, and with it the earlier supervisor
    // The direct push reads the camera's own fork address, not a path registered for the session.
    PushSupervision sup{
        session_id,
        camera_id,
        *program,
        relay_push_args(camera_fork_rtsp_url(camera_id), session_id, relay_base, token),
        std::nullopt,
        shared,
        stop};
    if (auto ca = resolve_ca_bundle_path()) sup.ca_file = ca->string();
    {
        // Counted before the thread is created. Counting inside the thread would let a waiter see
        // 0 while a supervisor is about to begin.
        auto& c = supervisor_count();
        std::lock_guard lock(c.mutex);
        ++c.running;
    }
    std::thread([sup = std::move(sup)]() mutable {
        relay_push_supervise(std::move(sup));
        auto& c = supervisor_count();
        {
            std::lock_guard lock(c.mutex);
            --c.running;
        }
        c.ended.notify_all();
    }).detach();
    return {};
}

// The entry is taken out of the state first and the signal is sent afterwards. The call does not
// wait for the child to end, and a session without an entry is ignored. From then on
// relay_push_status gives none.
void relay_push_stop(std::string_view session_id) {
    auto entry = with_gateway([&](LiveGatewayState& s) -> std::optional<RelayPushEntry> {
        auto it = s.relay_pushes.find(std::string(session_id));
        if (it == s.relay_pushes.end()) return std::nullopt;
        auto e = std::move(it->second);
        s.relay_pushes.erase(it);
        return e;
    });
    if (entry && entry->stop) entry->stop->send();
}

std::optional<RelayPushStatus> relay_push_status(std::string_view session_id) {
    auto shared = with_gateway([&](LiveGatewayState& s) -> std::shared_ptr<RelayPushShared> {
        auto it = s.relay_pushes.find(std::string(session_id));
        return it == s.relay_pushes.end() ? nullptr : it->second.shared;
    });
    if (!shared) return std::nullopt;
    return shared->get();
}

// The ids are collected first and stopped afterwards, because relay_push_stop erases from the same
// map and enters with_gateway itself. The set holds views into the argument, which outlives it.
void relay_push_prune(const std::vector<std::string>& active_session_ids) {
    const std::unordered_set<std::string_view> keep(active_session_ids.begin(),
                                                    active_session_ids.end());
    auto gone = with_gateway([&](LiveGatewayState& s) {
        std::vector<std::string> ids;
        for (const auto& [id, _] : s.relay_pushes)
            if (!keep.contains(id)) ids.push_back(id);
        return ids;
    });
    for (const auto& id : gone) {
        spdlog::info("live: 会话 {} 已离 tracker，停监督式直推（prune 兜底）", id);
        relay_push_stop(id);
    }
}

void prune_session_books(const std::vector<std::string>& active_session_ids) {
    stream_health_prune(active_session_ids);
    fork_probe_prune(active_session_ids);
    relay_push_prune(active_session_ids);
}

// An empty list of active sessions makes the prune stop each push. The wait follows because a stop
// only sends the signal.
bool stop_relay_pushes(std::chrono::milliseconds limit) {
    relay_push_prune({});
    return relay_push_wait_supervisors_ended(limit);
}

// Runs on the supervisor thread and handles one child per round: spawn, watch, book the exit,
// pause. It returns on a stop, on a failed spawn or when the tracker has dropped the session.
void relay_push_supervise(PushSupervision sup) {
    auto& shared = *sup.shared;
    // Clears `running` on whichever return is taken, so the status does not show a live push after
    // its supervisor has ended.
    struct Ending {
        RelayPushShared& shared;
        ~Ending() {
            shared.update([](RelayPushStatus& s) { s.running = false; });
        }
    } ending{shared};
    bool exit_noted = false;
    for (;;) {
        // An exiting station starts no tool again (the exit sweep may have
        // taken its list already), but the supervisor waits and looks again
        // rather than end: a restart whose exec failed runs on, and its
        // tracked session must get its push back.
        if (station_exiting()) {
            if (!exit_noted) {
                exit_noted = true;
                spdlog::info("live: 会话 {} 站点正在退出，监督式直推暂不重启转推件（相机 {}）",
                             sup.session_id, sup.camera_id);
            }
            if (sup.stop->wait_for(kRestartPause)) return;
            continue;
        }
        // The exit was called off. The session may have ended in the meantime, so the tracker is
        // asked before a new child is started.
        if (exit_noted) {
            exit_noted = false;
            if (!tracker_is_active(sup.session_id)) {
                spdlog::info("live: 会话 {} 已离 tracker，监督式直推退出（相机 {}）",
                             sup.session_id, sup.camera_id);
                return;
            }
        }
        // Forgets the class of the previous run; otherwise a later exit without any message would
        // be booked under an old cause.
        shared.update([](RelayPushStatus& s) { s.last_class.reset(); });
        SpawnOptions so;
        so.argv.reserve(sup.args.size() + 1);
        so.argv.push_back(sup.program);
        so.argv.insert(so.argv.end(), sup.args.begin(), sup.args.end());
        // The pipe is what watch_run reads to find the failure class.
        so.err = Stdio::Pipe;
        if (sup.ca_file) so.env_set.emplace_back("SSL_CERT_FILE", *sup.ca_file);
        auto child = Child::spawn(so);
        // A start refused because the station began to exit meanwhile.
        if (!child && station_exiting()) continue;
        // A failed spawn is not retried. The entry stays in the state with start_failed set, so
        // the status keeps telling why no push runs. In the two books it counts as one exit, while
        // the status's own exit count is unchanged.
        if (!child) {
            shared.update([](RelayPushStatus& s) {
                s.last_class = relay_class::kSpawnFailed;
                s.start_failed = true;
                s.running = false;
            });
            const auto scan = exit_scan(relay_class::kSpawnFailed);
            relay_evidence_note(sup.session_id, scan);
            relay_step_note_scan(sup.session_id, scan);
            spdlog::warn("live: 会话 {} 监督式直推 spawn 失败（相机 {}）：{}", sup.session_id,
                         sup.camera_id, child.error());
            return;
        }
        // On the exit's list of children to end from its start (base/process
        // lists every child): a station that exits without stopping its live
        // loop first (SIGTERM, a restart) leaves no push tool behind. It
        // carries a camera's video, so the exit's line counts it.
        mark_exit_capture(static_cast<std::uint32_t>(child->pid()));
        shared.update([](RelayPushStatus& s) { s.running = true; });
        relay_step_note_started(sup.session_id);
        // A run ended by request is no failure, so it returns without touching the evidence or the
        // exit counts.
        if (watch_run(*child, *sup.stop, shared) == RunEnd::Stopped) {
            child->kill_and_wait();
            return;
        }
        child->try_wait();
        std::optional<std::string_view> cls;
        // The class is read in the same update that counts the exit, after watch_run has drained
        // stderr, so it includes the tool's last words.
        shared.update([&](RelayPushStatus& s) {
            s.running = false;
            ++s.exits;
            cls = s.last_class;
        });
        const auto scan = exit_scan(cls);
        relay_evidence_note(sup.session_id, scan);
        relay_step_note_scan(sup.session_id, scan);
        spdlog::warn("live: 会话 {} 转推件退出（相机 {}，class={}），监督式直推 ≤1s 退避重启",
                     sup.session_id, sup.camera_id, debug_optional(cls));
        // Ends the loop for a session that left the tracker without a stop being sent, which would
        // otherwise restart its tool again and again.
        if (!tracker_is_active(sup.session_id)) {
            spdlog::info("live: 会话 {} 已离 tracker，监督式直推退出（相机 {}）", sup.session_id,
                         sup.camera_id);
            return;
        }
        // A stop during the pause ends the supervisor before another child is started.
        if (sup.stop->wait_for(kRestartPause)) return;
    }
}

}  // namespace plenwarth::live_gateway
