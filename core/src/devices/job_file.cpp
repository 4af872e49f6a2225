/*
 * Writes a job's bytes to a file in a private folder and ties both to one object's lifetime. An
 * fd_ of -1 means closed, and an empty path_ means there is nothing to unlink.
 */
#include "devices/job_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/errno_text.hpp"

namespace plenwarth {

Result<JobFile> JobFile::create(std::string_view file_name, const std::filesystem::path& base) {
    auto dir = PrivateDir::create("trevolan-hub-", base);
    if (!dir) return fail(dir.error());
    std::filesystem::path path = dir->path() / std::string(file_name);
    auto fd = create_private_file(path);
    if (!fd) return fail(fd.error());
    return JobFile(std::move(*dir), std::move(path), *fd);
}

// The source is left with no descriptor and no path, so its destructor neither closes nor unlinks
// what moved here.
JobFile::JobFile(JobFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)) {
    other.path_.clear();
}

JobFile::~JobFile() { remove(); }

Status JobFile::write(std::string_view data) {
    if (fd_ < 0) return fail(errno_text(EBADF));
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        // The system may accept only part: if 4 of 10 bytes went out, the next pass offers the
        // other 6.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status JobFile::close() {
    if (fd_ < 0) return {};
    // Given up before closing, so a failed close is not repeated on a number that may already be
    // reused.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

void JobFile::remove() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    dir_.remove();
    path_.clear();
}

std::string job_file_stamp() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace plenwarth
