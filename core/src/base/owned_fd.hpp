#pragma once
// An open file descriptor that is closed when its owner goes out of scope.
#include <unistd.h>

#include <utility>

namespace plenwarth {

struct OwnedFd {
    int fd = -1;
    OwnedFd() = default;
    explicit OwnedFd(int f) : fd(f) {}
    OwnedFd(OwnedFd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd; }
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace plenwarth
