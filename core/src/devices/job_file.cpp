#include "devices/job_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"

namespace plenwarth {

namespace {
std::string errno_text(int e) { return std::generic_category().message(e); }

// Six characters from the system's secure random source.
std::string random_suffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    for (std::uint8_t b : secure_random_bytes(6)) out += kAlphabet[b % 62];
    return out;
}
}  // namespace

Result<JobFile> JobFile::create(std::string_view file_name, const std::filesystem::path& base) {
    std::error_code ec;
    std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
    if (ec) root = "/tmp";
    // A fresh folder of our own: mkdir fails when the name is taken, so a
    // folder planted by someone else is never used.
    std::filesystem::path dir;
    for (int attempt = 0;; ++attempt) {
        dir = root / ("trevolan-hub-" + random_suffix());
        if (::mkdir(dir.c_str(), 0700) == 0) break;
        if (errno != EEXIST || attempt >= 8) return fail(errno_text(errno));
    }
    ::chmod(dir.c_str(), 0700);  // whatever the process mask
    std::filesystem::path path = dir / std::string(file_name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        int e = errno;
        ::rmdir(dir.c_str());
        return fail(errno_text(e));
    }
    return JobFile(std::move(dir), std::move(path), fd);
}

JobFile::JobFile(JobFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)) {
    other.dir_.clear();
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
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status JobFile::close() {
    if (fd_ < 0) return {};
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return fail(errno_text(errno));
    return {};
}

void JobFile::remove() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    if (!path_.empty()) ::unlink(path_.c_str());
    if (!dir_.empty()) ::rmdir(dir_.c_str());
    path_.clear();
    dir_.clear();
}

std::string job_file_stamp() {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return std::to_string(ns < 0 ? 0 : ns);
}

}  // namespace plenwarth
