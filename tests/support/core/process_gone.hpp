#pragma once
// Waiting for a process that is not the test's child to end (a tool's own
// child, which its group's kill takes down but which the system reaps).
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace plenwarth::test {

// Waits at most `limit` for `pid` to end (its pidfd becomes readable, which a
// zombie's also is); true when it has, or when there is no such process.
inline bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return errno == ESRCH;
    pollfd p{fd, POLLIN, 0};
    const bool gone = ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
    ::close(fd);
    return gone;
}

}  // namespace plenwarth::test
