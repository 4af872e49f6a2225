/*
 * Runs socat as a child that joins two pseudo-terminals, and drives the device's end of that link.
 * The constructor reads socat's stderr through a pipe until the transfer loop is announced, then
 * checks that both links exist; these failures are kept as text, not thrown. Even after such a
 * failure, a started child stays held until unplug() or the destructor stops it.
 */
#include "support/devices/socat_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include "support/core/child_stop.hpp"

namespace plenwarth::test {

namespace {

// socat's notice, at "-d -d", just before its first wait for bytes.
constexpr std::string_view kTransferLoop = "starting data transfer loop";

}  // namespace

SocatPty::SocatPty(const std::filesystem::path& dir, std::chrono::milliseconds limit) : dir_(dir) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        error_ = "no pipe for socat's notices";
        return;
    }
    SpawnOptions opts;
    opts.argv = {"socat", "-d", "-d", "pty,raw,echo=0,link=" + station_path(),
                 "pty,raw,echo=0,link=" + scale_path()};
    opts.err = Stdio::Fd;
    opts.err_fd = ends[1];
    // The parent closes its copy of the write end right after the spawn; if it stayed open, the
    // read below would not see end of file when socat dies.
    auto child = Child::spawn(opts);
    ::close(ends[1]);
    if (!child) {
        ::close(ends[0]);
        error_ = "cannot start socat: " + child.error();
        return;
    }
    socat_.emplace(std::move(*child));
    // Its notices until the transfer loop; a few lines. The pipe is closed
    // after them: socat ignores SIGPIPE, and at "-d -d" it has nothing more
    // to say until it ends.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string said;
    // The notice may arrive in pieces, so the search covers everything said so far.
    while (said.find(kTransferLoop) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || said.size() > 16384) {
            error_ = "socat did not say \"" + std::string(kTransferLoop) + "\" within " +
                     std::to_string(limit.count()) + " ms; it said: " + said;
            break;
        }
        pollfd pfd{ends[0], POLLIN, 0};
        // A timeout or an interrupted poll goes back to the deadline check above.
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[512];
        const ssize_t n = ::read(ends[0], buf, sizeof buf);
        if (n <= 0) {
            error_ = "socat ended before its transfer loop; it said: " + said;
            break;
        }
        said.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ends[0]);
    if (!error_.empty()) return;
    if (!std::filesystem::exists(station_path()) || !std::filesystem::exists(scale_path())) {
        error_ = "socat is in its transfer loop without both links; it said: " + said;
        return;
    }
    ready_ = true;
}

SocatPty::~SocatPty() { unplug(); }

bool SocatPty::unplug() {
    if (!socat_) return false;
    // True only if socat was still running and SIGTERM was enough. A child that had already exited
    // gives false, as does a second call.
    const bool by_term = socat_->running() && !stop_child(*socat_, SIGTERM).killed;
    socat_.reset();
    return by_term;
}

FarEnd::FarEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
    // Raw mode turns off echo, line buffering and newline translation, so bytes pass unchanged.
    if (::tcgetattr(fd_, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(fd_, TCSANOW, &tio);
    }
}

FarEnd::~FarEnd() {
    if (fd_ >= 0) ::close(fd_);
}

bool FarEnd::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<std::string> FarEnd::read_until(char terminator, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        // Bytes past the terminator wait in pending_: if it holds 12;34 and the terminator is a
        // semicolon, this returns 12; and keeps 34 for the next call. Searching before the
        // deadline check returns buffered text even with a limit of zero.
        if (auto at = pending_.find(terminator); at != std::string::npos) {
            std::string out = pending_.substr(0, at + 1);
            pending_.erase(0, at + 1);
            return out;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace plenwarth::test
