/*
 * Replaces whole files by filling a temporary sibling and renaming it over the target, and holds
 * the helpers around that: a sweep for leftovers, a whole-file read and folder creation. The
 * one-shot writers open the sibling their own way, then share fill_and_rename, which sets the
 * mode, writes the data and hands over to finish_and_rename. ReplaceVia spreads the same steps
 * over its constructor, append and commit, keeping the first error so that later calls report it.
 * Once the sibling is open, a failure before the rename succeeds ends with it unlinked and the
 * target untouched.
 */
#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/owned_fd.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

namespace {

using Fd = OwnedFd;

struct Failed {
    WriteStep step;
    int err;
};

// Fills the freshly opened `tmp` (descriptor `fd`, taken over here) with
// `data` at exactly `mode`, syncs (unless told not to) and closes it, renames
// it over `path` and syncs the folder. On failure `tmp` is removed and the
// failed step returned.
// Flushes the filled `fd` (unless `sync` is None), closes it and renames
// `tmp` over `path`, then flushes the folder; `tmp` is removed on failure.
std::optional<Failed> finish_and_rename(Fd& out, const fs::path& tmp, const fs::path& path,
                                        FileSync sync) {
    // The argument `errno` is read before the body runs, so the close and unlink here cannot
    // overwrite the error that is reported.
    auto abandon = [&](int err) {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(tmp.c_str());
        return Failed{WriteStep::Write, err};
    };
    if (sync == FileSync::Full && ::fsync(out.fd) != 0) return abandon(errno);
    // Some file systems report a failed write only at close, so the result is checked before the
    // rename can put the file in place. The descriptor is given up whatever the result, since its
    // number may be reused at once.
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Failed{WriteStep::Write, err};
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Failed{WriteStep::Rename, err};
    }
    // From here on the new file is in place, so a folder that cannot be opened or flushed does not
    // turn the result into a failure.
    if (sync == FileSync::None) return std::nullopt;
    const fs::path dir = path.parent_path();
    Fd d;
    d.fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd >= 0) ::fsync(d.fd);
    return std::nullopt;
}

// Writes all of `data` to `fd`; the errno of a failed write, else 0.
int write_all(int fd, std::string_view data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        // A write may take only part of the data: with 10 bytes left and 4 taken, the next round
        // starts 4 bytes on with 6 left. Empty data returns 0 without a call.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

std::optional<Failed> fill_and_rename(int fd, const fs::path& tmp, const fs::path& path,
                                      std::string_view data, unsigned mode,
                                      FileSync sync = FileSync::Full) {
    Fd out;
    out.fd = fd;
    auto abandon = [&](int err) {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(tmp.c_str());
        return Failed{WriteStep::Write, err};
    };
    // The creation mode is masked by the umask; set it exactly.
    if (::fchmod(out.fd, mode) != 0) return abandon(errno);
    if (const int err = write_all(out.fd, data); err != 0) return abandon(err);
    return finish_and_rename(out, tmp, path, sync);
}
}  // namespace

Status write_file_atomic(const fs::path& path, std::string_view data, unsigned mode) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::array<std::uint8_t, 6> rnd{};
    secure_random(rnd);
    // The sibling lies in the target's own folder because rename cannot cross file systems. Six
    // random bytes give the 12 hex digits that temp_sibling_name() looks for, and O_EXCL makes the
    // open fail rather than reuse an existing file.
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp-" + hex_encode(rnd));

    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return fail(errno_text(errno));
    if (auto f = fill_and_rename(fd, tmp, path, data, mode)) return fail(errno_text(f->err));
    return {};
}

namespace {
// ".<name>.tmp-" followed by 12 lower-case hex digits, as write_file_atomic names them.
bool temp_sibling_name(std::string_view name) {
    constexpr std::string_view kMark = ".tmp-";
    // The shortest match has 19 characters: the dot, one character of name, the mark and 12
    // digits, as in ".a.tmp-0123456789ab". This bound also keeps the offsets computed below from
    // wrapping around.
    if (name.size() < 1 + 1 + kMark.size() + 12 || name.front() != '.') return false;
    const std::string_view tail = name.substr(name.size() - 12);
    for (char c : tail)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return name.substr(name.size() - 12 - kMark.size(), kMark.size()) == kMark;
}

// "<name>.toml.new", "<name>.json.new" or "<name>.jsonl.new": the fixed
// sibling of a state file saved through write_file_via(); "<name>.jsonl.tmp":
// that of a JSON-Lines queue's rewrite or compaction.
bool fixed_sibling_name(std::string_view name) {
    constexpr std::string_view kQueueTmp = ".jsonl.tmp";
    if (name.size() > kQueueTmp.size() && name.ends_with(kQueueTmp)) return true;
    constexpr std::string_view kNew = ".new";
    if (!name.ends_with(kNew)) return false;
    const std::string_view file = name.substr(0, name.size() - kNew.size());
    // "state.json.new" has become "state.json" here and matches; a bare ".json.new" does not,
    // because something must stand before the extension.
    for (std::string_view ext : {".toml", ".json", ".jsonl"})
        if (file.size() > ext.size() && file.ends_with(ext)) return true;
    return false;
}
}  // namespace

std::vector<std::string> sweep_temp_siblings(const fs::path& dir, std::chrono::seconds min_age) {
    std::vector<std::string> removed;
    const auto now = fs::file_time_type::clock::now();
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return removed;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!temp_sibling_name(name) && !fixed_sibling_name(name)) continue;
        // Each entry gets its own error codes, so one that vanishes or cannot be examined is
        // skipped without ending the walk; only a failed increment does that.
        std::error_code kind_ec, time_ec;
        if (!it->is_regular_file(kind_ec) || kind_ec) continue;
        const auto changed = it->last_write_time(time_ec);
        // A modification time in the future gives a negative age, which counts as too young for
        // any `min_age` of zero or more.
        if (time_ec || now - changed < min_age) continue;
        std::error_code rm_ec;
        // remove() gives false for a file that is already gone, so only names this call deleted
        // are listed.
        if (fs::remove(it->path(), rm_ec) && !rm_ec) removed.push_back(std::move(name));
    }
    return removed;
}

std::expected<void, WriteError> write_file_via(const fs::path& path, const fs::path& tmp,
                                               std::string_view data, unsigned mode,
                                               FileSync sync) {
    // A fixed sibling name: created or truncated, never followed through a link.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return std::unexpected(WriteError{WriteStep::Write, errno_text(errno)});
    if (auto f = fill_and_rename(fd, tmp, path, data, mode, sync))
        return std::unexpected(WriteError{f->step, errno_text(f->err)});
    return {};
}

namespace {
// Threshold in bytes (1 MiB) at which append() writes out, not a cap: a longer piece is buffered
// whole first.
constexpr std::size_t kReplaceBuffer = 1 << 20;
}  // namespace

ReplaceVia::ReplaceVia(fs::path path, fs::path tmp, unsigned mode)
    : path_(std::move(path)), tmp_(std::move(tmp)) {
    fd_ = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    // A constructor has no result to return, so the error waits in `error_` for the next call.
    // With `fd_` negative the destructor leaves `tmp` alone.
    if (fd_ < 0) {
        error_ = errno;
        return;
    }
    // The creation mode is masked by the umask; set it exactly.
    if (::fchmod(fd_, mode) != 0) error_ = errno;
}

ReplaceVia::~ReplaceVia() {
    if (fd_ < 0) return;
    ::close(fd_);
    ::unlink(tmp_.c_str());
}

std::expected<void, WriteError> ReplaceVia::drain() {
    if (error_ == 0 && !buffer_.empty()) error_ = write_all(fd_, buffer_);
    // Cleared after a failure too: part of the text may already be written, so it must not be sent
    // again.
    buffer_.clear();
    if (error_ != 0) return std::unexpected(WriteError{WriteStep::Write, errno_text(error_)});
    return {};
}

std::expected<void, WriteError> ReplaceVia::append(std::string_view text) {
    // With an error stored, drain() writes nothing and just reports it.
    if (error_ != 0) return drain();
    buffer_.append(text);
    if (buffer_.size() >= kReplaceBuffer) return drain();
    return {};
}

std::expected<void, WriteError> ReplaceVia::sync() {
    if (auto drained = drain(); !drained) return drained;
    if (::fdatasync(fd_) != 0) {
        error_ = errno;
        return std::unexpected(WriteError{WriteStep::Write, errno_text(error_)});
    }
    return {};
}

std::expected<void, WriteError> ReplaceVia::commit() {
    if (auto drained = drain(); !drained) return drained;
    Fd out;
    // Ownership of the descriptor and of `tmp` passes to finish_and_rename, which unlinks on
    // failure itself. Setting `fd_` to -1 keeps the destructor from closing the descriptor again
    // or unlinking the name.
    out.fd = fd_;
    fd_ = -1;
    if (auto f = finish_and_rename(out, tmp_, path_, FileSync::Full))
        return std::unexpected(WriteError{f->step, errno_text(f->err)});
    return {};
}

void remove_quietly(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

std::expected<std::string, std::error_code> read_file(const fs::path& path) {
    Fd in;
    in.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    std::string out;
    struct stat st {};
    std::size_t guess = 0;
    // The size is only a hint; when it is missing or 0 the loop below reads in steps of 65536
    // bytes.
    if (::fstat(in.fd, &st) == 0 && st.st_size > 0) guess = static_cast<std::size_t>(st.st_size);
    // Reads straight into the text, a little past the size stat gave so that
    // a file still growing is read to its end.
    int error = 0;
    for (;;) {
        const std::size_t have = out.size();
        // For a file of 100000 bytes the first room is 100001: the spare byte stays unfilled,
        // which shows the end without a second round. If the file grew and filled it, the
        // following rounds use 65536.
        const std::size_t room =
            std::max<std::size_t>(guess + 1 > have ? guess + 1 - have : 0, 65536);
        out.resize_and_overwrite(have + room, [&](char* p, std::size_t) {
            std::size_t got = 0;
            while (got < room) {
                ssize_t n = ::read(in.fd, p + have + got, room - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    // The callback must return a length, so the error leaves through the captured
                    // variable and is checked after the resize.
                    if (n < 0) error = errno;
                    break;
                }
                got += static_cast<std::size_t>(n);
            }
            return have + got;
        });
        if (error != 0) return std::unexpected(std::error_code(error, std::generic_category()));
        if (out.size() < have + room) break;  // end of file
    }
    return out;
}

Status create_dirs(const fs::path& dir, unsigned mode) {
    if (dir.empty()) return {};
    std::error_code ec;
    if (fs::is_directory(dir, ec)) return {};
    fs::path parent = dir.parent_path();
    // The root is its own parent, so the comparison stops the recursion there. For "a/b/c" with
    // only "a" present, "b" is made first and then "c".
    if (!parent.empty() && parent != dir) {
        auto st = create_dirs(parent, mode);
        if (!st) return st;
    }
    // Another process may create the folder between the check and this call, so EEXIST is
    // accepted; the test after it then rejects a name held by something other than a folder.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return fail(errno_text(errno));
    if (!fs::is_directory(dir, ec)) return fail(errno_text(ENOTDIR));
    return {};
}

}  // namespace plenwarth
