/*
 * Runs a media server and a test-pattern ffmpeg publisher as child processes on fixed loopback
 * ports, and lets a test wait for what they do. A thread reads the server's output from a pipe
 * into a text shared under a mutex, and the log waits search that text, while byte counts come
 * from asking the server itself. The server's listeners must be open before a publisher starts,
 * which ServerWithCamera gets from the order of its members. Children still running are killed on
 * destruction.
 */
#include "support/live/relay_harness.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "live/capture_outputs.hpp"
#include "live/live_gateway/path_ops.hpp"
#include "live/relay_gateway.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/loopback_port.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::test::relay {

namespace {

// The text of a namespace link names the namespace, so equal texts mean the same one. A failed
// read gives an empty string.
std::string link_of(const char* path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

}  // namespace

std::optional<std::string> unavailable_reason() {
    if (auto why = netns::unavailable_reason()) return why;
    const char* outer = std::getenv("PLENWARTH_OUTER_PIDNS");
    if (!outer) return std::string("not started through tests/netns/live_relay/own_pids.sh");
    const std::string self = link_of("/proc/self/ns/pid");
    // The variable holds the launcher's link text. An unreadable link of our own counts as shared,
    // so the test is skipped rather than run.
    if (self.empty() || self == outer)
        return std::string("the test shares its process-id namespace with its launcher");
    // A new process-id namespace can still have the old /proc mounted, where process 1 belongs to
    // another namespace. self is not empty here, so a failed read differs from it too.
    if (link_of("/proc/1/ns/pid") != self)
        return std::string("/proc shows another process-id namespace than the test's");
    for (const auto port : {kApiPort, kRtspPort})
        if (loopback_port_answers(port))
            return "port " + std::to_string(port) + " is taken already";
    return std::nullopt;
}

std::filesystem::path mediamtx_program() { return binary_dir() / "tools/mediamtx/mediamtx"; }

std::filesystem::path ffmpeg_stream_program() {
    return binary_dir() / "tools/ffmpeg_stream/ffmpeg-stream";
}

// The ports are written out here and must agree with kApiPort and kRtspPort. A path matches as
// "live/" or "cam/" followed by exactly 36 lower-case hex digits or hyphens, such as "cam/" with
// kCameraId.
std::string station_config_text() {
    return "logLevel: info\n"
           "api: yes\n"
           "apiAddress: 127.0.0.1:9997\n"
           "rtsp: yes\n"
           "rtspAddress: 127.0.0.1:8554\n"
           "rtspTransports: [tcp]\n"
           "webrtc: no\n"
           "hls: no\n"
           "rtmp: no\n"
           "srt: no\n"
           "paths:\n"
           "  '~^live/[0-9a-f-]{36}$':\n"
           "    source: publisher\n"
           "  '~^cam/[0-9a-f-]{36}$':\n"
           "    source: publisher\n";
}

std::string rtsp_url(std::string_view path) {
    return "rtsp://127.0.0.1:" + std::to_string(kRtspPort) + "/" + std::string(path);
}

std::string api_url(std::string_view route) {
    return "http://127.0.0.1:" + std::to_string(kApiPort) + "/v3/" + std::string(route);
}

// The closing quote is part of the needle, so waiting for "cam/a" is not satisfied by a line about
// "cam/ab".
std::string publishing_line(std::string_view path) {
    return "is publishing to path '" + std::string(path) + "'";
}

std::uint64_t path_bytes_received(std::string_view path) {
    const auto got = live_gateway::mediamtx_path_get(path);
    if (got.kind != live_gateway::PathAnswer::Kind::Found || !got.info.ready) return 0;
    // A ready path without a byte count also reads as 0.
    return got.info.bytes_received.value_or(0);
}

// The path is asked at least once, even with a limit of 0. The deadline is checked between asks,
// so a slow answer can overrun it. The loop's own bound, 100000 rounds of 100 ms, is over 10000 s
// and comes into play only for longer limits.
bool wait_path_bytes(std::string_view path, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (int i = 0; i < 100000; ++i) {
        if (path_bytes_received(path) > 0) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds{100});
    }
    return false;
}

// ---- MediaServer ----------------------------------------------------------------

struct MediaServer::Output {
    // Guards the text between the reader thread, which appends, and the test's thread, which
    // searches.
    mutable std::mutex mu;
    mutable std::condition_variable changed;
    std::string text;    // guarded by mu
    // Set once, after the last append: from then on the text no longer changes.
    bool ended = false;  // guarded by mu
};

MediaServer::MediaServer(const std::filesystem::path& dir) : MediaServer(dir, Options{}) {}

// When the pipe or the spawn fails, the constructor returns early with no child and no reader, and
// ready() stays false.
MediaServer::MediaServer(const std::filesystem::path& dir, Options opts)
    : output_(std::make_shared<Output>()) {
    const auto config = dir / "mediamtx.yml";
    std::ofstream(config) << opts.config_text;
    // Both streams into one pipe, in the order they were written, as the
    // station sends both into mediamtx.log: the hooks' failure lines (their
    // standard error) are what its log scan classifies.
    int ends[2];
    // Close-on-exec keeps both ends out of children started later. A stray copy of the write end
    // would hold the pipe open after the server is gone.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    SpawnOptions spawn;
    spawn.argv = {mediamtx_program().string(), config.string()};
    spawn.env_set = opts.env;
    spawn.out = Stdio::Fd;
    spawn.err = Stdio::Fd;
    spawn.out_fd = ends[1];
    spawn.err_fd = ends[1];
    // Our copy of the write end is closed right after the spawn: with it open, the reader would
    // not reach end of file.
    auto child = Child::spawn(spawn);
    ::close(ends[1]);
    if (!child) {
        ::close(ends[0]);
        return;
    }
    child_.emplace(std::move(*child));
    const int fd = ends[0];
    // The thread captures its share of the output and the descriptor, not `this`, so it may
    // outlive the object.
    reader_ = std::make_unique<std::thread>([out = output_, fd] {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            // End of file and a read error both end the collecting.
            if (n <= 0) break;
            {
                std::lock_guard lock(out->mu);
                out->text.append(buf, static_cast<std::size_t>(n));
            }
            out->changed.notify_all();
        }
        ::close(fd);
        {
            std::lock_guard lock(out->mu);
            out->ended = true;
        }
        out->changed.notify_all();
    });
    // Each wait has its own 20 s, and both return early when the output ends, so a server that
    // exits at once does not cost the full time.
    ready_ = wait_log("[API] listener opened") && wait_log("[RTSP] listener opened");
}

MediaServer::~MediaServer() {
    // The kill comes before the wait below, since a living server keeps the pipe open and `ended`
    // would stay false.
    if (child_ && child_->running()) child_->kill_and_wait();
    child_.reset();
    // Hooks the server started keep the pipe open until they go with it (the
    // group's SIGKILL takes them too). One that left the group would hold it
    // for as long as it lives: the reader is waited for with a bound, then
    // let go (it owns its end of the pipe and its share of the output).
    if (!reader_) return;
    std::unique_lock lock(output_->mu);
    const bool ended =
        output_->changed.wait_for(lock, std::chrono::seconds{20}, [&] { return output_->ended; });
    lock.unlock();
    if (ended) {
        // `ended` is set after the last read, so this join has no pipe left to wait for.
        reader_->join();
        return;
    }
    ADD_FAILURE() << "the media server's output was still open 20 s after it was killed: a "
                     "process it started outlived it";
    // Destroying a std::thread that is still joinable would terminate the test program.
    reader_->detach();
}

// The whole text is searched from its start, so lines logged before the call count too. To wait
// for a second occurrence, pass a count of 2, not 1 again.
bool MediaServer::wait_log(std::string_view needle, std::chrono::milliseconds limit,
                           std::size_t count) const {
    const auto seen = [&] {
        std::size_t n = 0;
        for (auto at = output_->text.find(needle); at != std::string::npos;
             at = output_->text.find(needle, at + needle.size()))
            ++n;
        return n >= count;
    };
    std::unique_lock lock(output_->mu);
    // The wait also wakes when the output ends, so the needle is looked for again, still under the
    // lock, to tell the two apart.
    return output_->changed.wait_for(lock, limit, [&] { return seen() || output_->ended; }) &&
           seen();
}

std::string MediaServer::log() const {
    std::lock_guard lock(output_->mu);
    return output_->text;
}

std::optional<ExitStatus> MediaServer::wait_exit(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    return child_->wait_for(limit);
}

// -1 means no child. kill() would take it as every process it may signal, so check it first.
pid_t MediaServer::pid() const { return child_ ? child_->pid() : -1; }

// ---- ForkPublisher --------------------------------------------------------------

std::vector<std::string> fork_output_args(const std::string& target) {
    // The base list is empty, so the result holds just the appended arguments.
    return live_gateway::append_live_fork_args({}, target);
}

ForkPublisher::ForkPublisher(std::string_view path) : ForkPublisher(path, Options{}) {}

ForkPublisher::ForkPublisher(std::string_view path, Options opts) {
    SpawnOptions spawn;
    // -re paces the generated pattern in real time, like a camera; without it the frames would
    // come as fast as they can be encoded. The default options give
    // testsrc2=size=1280x720:rate=30.
    spawn.argv = {"ffmpeg",
                  "-hide_banner",
                  "-nostats",
                  "-loglevel",
                  "error",
                  "-re",
                  "-f",
                  "lavfi",
                  "-i",
                  "testsrc2=size=" + std::to_string(opts.width) + "x" +
                      std::to_string(opts.height) + ":rate=" + std::to_string(opts.fps)};
    // Bounded: a camera of the test never runs longer than the test may.
    spawn.argv.insert(spawn.argv.end(), {"-t", "240"});
    // ffmpeg applies options to the next file named, so -t, placed after the input, limits this
    // output. The target has to follow it.
    for (auto& a : fork_output_args(rtsp_url(path))) spawn.argv.push_back(std::move(a));
    spawn.err = Stdio::Pipe;
    auto child = Child::spawn(spawn);
    // After a failed spawn, wait_exit() gives nothing and errors() an empty text.
    if (child) child_.emplace(std::move(*child));
}

ForkPublisher::~ForkPublisher() {
    if (child_ && child_->running()) child_->kill_and_wait();
}

std::optional<ExitStatus> ForkPublisher::wait_exit(std::chrono::milliseconds limit) {
    if (!child_) return std::nullopt;
    return child_->wait_for(limit);
}

// Non-blocking reads keep this from hanging while ffmpeg still runs. One call takes at most 64 *
// 4096 = 262144 bytes, and what it returns is gone from the pipe, so a second call gives just what
// came later.
std::string ForkPublisher::errors() {
    std::string text;
    if (!child_ || child_->stderr_fd() < 0) return text;
    const int fd = child_->stderr_fd();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buf[4096];
    for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

// Members are built in declaration order: the server's constructor has waited for its listeners
// before the camera starts. Destruction runs the other way, camera first.
ServerWithCamera::ServerWithCamera(const std::filesystem::path& dir, std::string_view path,
                                   ForkPublisher::Options camera_options)
    : server(dir), camera(path, camera_options) {
    // A server that is not ready skips the 20 s wait. The line may have been logged already, which
    // wait_log() still finds.
    publishing = server.ready() && server.wait_log(publishing_line(path));
}

}  // namespace plenwarth::test::relay
