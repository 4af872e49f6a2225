/*
 * Makes temporary folders and files with a single owner. create() draws random names until mkdir
 * accepts one, then wraps the path in a PrivateDir. A non-empty path_ marks ownership, so moves
 * and release() clear it, and remove() does nothing without it. write_private_file() builds on
 * create_private_file() and closes the descriptor however the writing ends.
 */
#include "base/private_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto.hpp"
#include "base/errno_text.hpp"

namespace plenwarth {

namespace {

// Six characters from the system's secure random source.
std::string random_suffix() {
    static constexpr char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string out;
    // The modulus keeps the index off the array's terminating null: byte 64 gives index 2, 'c'.
    for (std::uint8_t b : secure_random_bytes(6)) out += kAlphabet[b % 62];
    return out;
}
}  // namespace

Result<PrivateDir> PrivateDir::create(std::string_view prefix, const std::filesystem::path& base) {
    std::error_code ec;
    std::filesystem::path root = base.empty() ? std::filesystem::temp_directory_path(ec) : base;
    if (ec) root = "/tmp";
    // mkdir fails when the name is taken, so a folder planted by someone
    // else is never used.
    for (int attempt = 0;; ++attempt) {
        std::filesystem::path dir = root / (std::string(prefix) + random_suffix());
        if (::mkdir(dir.c_str(), 0700) == 0) {
            ::chmod(dir.c_str(), 0700);
            return PrivateDir(std::move(dir));
        }
        // Only a taken name earns another try, and attempts 0 to 8 allow nine names in all.
        if (errno != EEXIST || attempt >= 8) return fail(errno_text(errno));
    }
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has an unspecified value; one left behind would let the other object's
    // destructor delete this folder.
    other.path_.clear();
}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

PrivateDir::~PrivateDir() { remove(); }

void PrivateDir::remove() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
    path_.clear();
}

std::filesystem::path PrivateDir::release() {
    std::filesystem::path p = std::move(path_);
    path_.clear();
    return p;
}

Result<int> create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno_text(errno));
    return fd;
}

Status write_private_file(const std::filesystem::path& path, std::string_view data) {
    auto fd = create_private_file(path);
    if (!fd) return fail(fd.error());
    while (!data.empty()) {
        const ssize_t n = ::write(*fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            // Kept first because close() may overwrite errno.
            const int e = errno;
            ::close(*fd);
            return fail(errno_text(e));
        }
        // write() may take fewer bytes than offered, so the loop goes on with the rest.
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::close(*fd) != 0) return fail(errno_text(errno));
    return {};
}

}  // namespace plenwarth
