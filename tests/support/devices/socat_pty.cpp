#include "support/devices/socat_pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <thread>
#include <vector>

extern char** environ;

namespace plenwarth::test {

SocatPty::SocatPty(const std::filesystem::path& dir) : dir_(dir) {
    std::string a = "pty,raw,echo=0,link=" + station_path();
    std::string b = "pty,raw,echo=0,link=" + scale_path();
    std::vector<char*> argv = {const_cast<char*>("socat"), a.data(), b.data(), nullptr};
    if (posix_spawnp(&pid_, "socat", nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // socat makes its links within a few milliseconds; give it up to 5 s.
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(station_path()) && std::filesystem::exists(scale_path())) {
            ready_ = true;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
}

SocatPty::~SocatPty() { unplug(); }

void SocatPty::unplug() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
}

FarEnd::FarEnd(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return;
    termios tio{};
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
