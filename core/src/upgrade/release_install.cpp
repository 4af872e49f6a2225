/*
 * Turns a downloaded package into the release that the next start runs. install_release drives the
 * steps in a fixed order: clear leftovers, unpack into a staging folder, check the version, run a
 * trial start, rename into place and switch the current link last. The first step that fails ends
 * the installation with that link as it was. Unpacking calls libarchive through a table of
 * function pointers filled on first use, and one byte total and one entry count run across the
 * whole package.
 */
#include "upgrade/release_install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/build_info.hpp"
#include "base/errno_text.hpp"
#include "base/lazy_library.hpp"
#include "base/log_field.hpp"
#include "base/loopback_port.hpp"
#include "base/path_text.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace plenwarth::upgrade {

namespace fs = std::filesystem;

namespace {

// libarchive, opened when the first package is unpacked: a station that never
// updates itself never maps it, nor the XML, ACL and compression libraries it
// pulls in.
struct ArchiveApi {
    // decltype only takes each function's type, so the table needs no link-time reference to
    // libarchive; call through it only after libarchive() has returned it.
    decltype(&::archive_read_new) read_new = nullptr;
    decltype(&::archive_read_free) read_free = nullptr;
    decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
    decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
    decltype(&::archive_read_open_filename) open_filename = nullptr;
    decltype(&::archive_read_next_header) next_header = nullptr;
    decltype(&::archive_read_data) read_data = nullptr;
    decltype(&::archive_error_string) error_string = nullptr;
    decltype(&::archive_entry_pathname) entry_pathname = nullptr;
    decltype(&::archive_entry_filetype) entry_filetype = nullptr;
    decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
    decltype(&::archive_entry_perm) entry_perm = nullptr;
};

// The table once libarchive is open, or why it could not be opened.
std::expected<const ArchiveApi*, std::string> libarchive() {
    static ArchiveApi api;
    static const LazyLibrary::Slot slots[] = {
        {"archive_read_new", slot(api.read_new)},
        {"archive_read_free", slot(api.read_free)},
        {"archive_read_support_filter_gzip", slot(api.support_filter_gzip)},
        {"archive_read_support_format_tar", slot(api.support_format_tar)},
        {"archive_read_open_filename", slot(api.open_filename)},
        {"archive_read_next_header", slot(api.next_header)},
        {"archive_read_data", slot(api.read_data)},
        {"archive_error_string", slot(api.error_string)},
        {"archive_entry_pathname", slot(api.entry_pathname)},
        {"archive_entry_filetype", slot(api.entry_filetype)},
        {"archive_entry_hardlink", slot(api.entry_hardlink)},
        {"archive_entry_perm", slot(api.entry_perm)},
    };
    static LazyLibrary library(std::string(build_lazy_libraries().libarchive), slots);
    if (const auto& why = library.open(); !why.empty()) return std::unexpected(why);
    return &api;
}

// The deleter carries the table because archive_read_free is reached only through it; unique_ptr
// skips the call when read_new gave null.
struct ArchiveFree {
    const ArchiveApi* la;
    void operator()(archive* a) const { la->read_free(a); }
};

// The entry's place below the top folder (empty for the top folder itself),
// or nothing when the name is absolute, has a ".." part or lies elsewhere.
std::optional<fs::path> inside_top(std::string_view name, std::string_view top) {
    if (name.empty() || name.front() == '/') return std::nullopt;
    fs::path rel;
    bool first = true;
    std::size_t pos = 0;
    // With the top plenwarth-1.4.0, the name ./plenwarth-1.4.0//bin/plenwarth skips the dot,
    // matches the top, skips the empty part and yields bin/plenwarth. The last part runs to the
    // end of the name, and pos then passes name.size(), which ends the loop.
    while (pos <= name.size()) {
        const std::size_t end = std::min(name.find('/', pos), name.size());
        const std::string_view part = name.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".") continue;
        // Refused even where the path would come back inside, as in bin/../lib, so that no later
        // step has to resolve it.
        if (part == "..") return std::nullopt;
        if (first) {
            if (part != top) return std::nullopt;
            first = false;
        } else {
            rel /= std::string(part);
        }
    }
    if (first) return std::nullopt;
    return rel;
}

Status make_dirs(const fs::path& dest, const fs::path& rel) {
    fs::path at = dest;
    for (const auto& part : rel) {
        at /= part;
        // The umask can take bits from the mode given to mkdir, so the chmod sets 0755 exactly.
        if (::mkdir(at.c_str(), 0755) == 0) {
            ::chmod(at.c_str(), 0755);
            continue;
        }
        // Kept now because lstat may overwrite errno before the message is built. lstat looks at
        // the name itself, so a link to a folder would not pass as a folder.
        const int err = errno;
        struct stat st {};
        // Only folders this unpacking made can be there: it never makes links.
        if (err != EEXIST || ::lstat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return fail(fmt::format("cannot create folder {}: {}", log_field(rel.string()),
                                    errno_text(err)));
    }
    return {};
}

// Copies the current entry's data into a new file in blocks of up to 64 KiB. A failure can leave a
// partial file behind; unpack_package then removes the whole folder.
Status write_entry(const ArchiveApi& la, archive* a, const fs::path& file, const std::string& name,
                   mode_t mode, std::uint64_t& total, const UnpackLimits& limits) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return fail(fmt::format("cannot create {}: {}", log_field(name), errno_text(errno)));
    std::string buf(std::size_t{1} << 16, '\0');
    Status result;
    for (;;) {
        const la_ssize_t n = la.read_data(a, buf.data(), buf.size());
        if (n == 0) break;
        if (n < 0) {
            result = fail(fmt::format("package damaged: {}", la.error_string(a)));
            break;
        }
        total += static_cast<std::uint64_t>(n);
        // Counted over all files and checked before the write, so data beyond the limit never
        // reaches the disk. With a limit of 100000 bytes a first block of 65536 passes and a
        // second one makes 131072 and fails.
        if (total > limits.bytes) {
            result = fail(fmt::format("package unpacks to more than {} bytes", limits.bytes));
            break;
        }
        std::size_t off = 0;
        while (off < static_cast<std::size_t>(n)) {
            // write may take only part of a block: after 40000 of 65536 bytes, off is 40000 and
            // the next call asks for the remaining 25536.
            const ssize_t w = ::write(fd, buf.data() + off, static_cast<std::size_t>(n) - off);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                result =
                    fail(fmt::format("cannot write {}: {}", log_field(name), errno_text(errno)));
                break;
            }
            off += static_cast<std::size_t>(w);
        }
        if (!result) break;
    }
    // fchmod restores what the umask took from the mode at open, and fsync flushes the contents
    // before install_release can switch to this release.
    if (result && (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0))
        result = fail(fmt::format("cannot write {}: {}", log_field(name), errno_text(errno)));
    ::close(fd);
    return result;
}

Status unpack_into(const ArchiveApi& la, archive* a, std::string_view top, const fs::path& dest,
                   const UnpackLimits& limits) {
    std::size_t entries = 0;
    std::uint64_t total = 0;
    archive_entry* e = nullptr;
    for (;;) {
        const int rc = la.next_header(a, &e);
        if (rc == ARCHIVE_EOF) break;
        // libarchive's codes fall with severity: an entry with a mere warning is still used,
        // anything worse ends the unpacking.
        if (rc < ARCHIVE_WARN) return fail(fmt::format("package damaged: {}", la.error_string(a)));
        if (++entries > limits.entries)
            return fail(fmt::format("package has more than {} entries", limits.entries));
        const char* raw = la.entry_pathname(e);
        const std::string name = raw ? raw : "";
        const auto rel = inside_top(name, top);
        if (!rel) return fail(fmt::format("package entry refused: {}", log_field(name)));
        const auto type = la.entry_filetype(e);
        // A hard link is marked by a field of its own and not by the file type, so it needs its
        // own test. A regular file with an empty rel would stand in for the top folder itself.
        if (la.entry_hardlink(e) || (type != AE_IFDIR && type != AE_IFREG) ||
            (type == AE_IFREG && rel->empty()))
            return fail(fmt::format("package entry refused: {} (not a folder or a regular file)",
                                    log_field(name)));
        if (type == AE_IFDIR) {
            if (auto made = make_dirs(dest, *rel); !made) return made;
            continue;
        }
        if (auto made = make_dirs(dest, rel->parent_path()); !made) return made;
        // Only the execute bits of the archive matter: 0700 and 04755 both become 0755, 0660
        // becomes 0644, and set-user-ID bits are dropped.
        const mode_t mode = (la.entry_perm(e) & 0111) ? 0755 : 0644;
        // rel must be relative, since joining an absolute path would discard dest; inside_top
        // builds it from single parts only.
        if (auto written = write_entry(la, a, dest / *rel, name, mode, total, limits); !written)
            return written;
    }
    if (entries == 0) return fail("package is empty");
    return {};
}

}  // namespace

Status unpack_package(const fs::path& package, std::string_view version, const fs::path& dest,
                      const UnpackLimits& limits) {
    auto lib = libarchive();
    if (!lib) return fail(fmt::format("cannot read the package: {}", lib.error()));
    const ArchiveApi& la = **lib;
    std::unique_ptr<archive, ArchiveFree> a(la.read_new(), ArchiveFree{&la});
    if (!a) return fail("cannot read the package");
    la.support_filter_gzip(a.get());
    la.support_format_tar(a.get());
    if (la.open_filename(a.get(), package.c_str(), std::size_t{1} << 16) != ARCHIVE_OK)
        return fail(fmt::format("package damaged: {}", la.error_string(a.get())));
    // mkdir fails when dest already exists, so the remove_all below deletes only a folder that
    // this call made.
    if (::mkdir(dest.c_str(), 0755) != 0)
        return fail(
            fmt::format("cannot create {}: {}", log_field(dest.string()), errno_text(errno)));
    ::chmod(dest.c_str(), 0755);
    const std::string top = "plenwarth-" + std::string(version);
    auto done = unpack_into(la, a.get(), top, dest, limits);
    if (!done) {
        std::error_code ec;
        fs::remove_all(dest, ec);
    }
    return done;
}

Status point_current_at(const fs::path& root, const fs::path& target) {
    const fs::path next = root / "current.new";
    std::error_code ec;
    fs::remove(next, ec);
    fs::create_directory_symlink(target, next, ec);
    if (ec) return fail(ec.message());
    // rename replaces the old link in one step, so a start at that moment finds either the old
    // release or the new one.
    fs::rename(next, root / "current", ec);
    if (ec) return fail(ec.message());
    // The switch has already happened, so a failing flush is not reported; syncing the folder is
    // what makes the rename last through a power loss.
    if (const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
        (void)::fsync(fd);
        ::close(fd);
    }
    return {};
}

std::string current_release(const fs::path& root) {
    std::error_code ec;
    // read_symlink does not follow the link, so the name comes back even if its folder is gone:
    // releases/1.4.0 gives 1.4.0.
    const fs::path current = fs::read_symlink(root / "current", ec);
    return ec ? std::string() : current.filename().string();
}

bool installed_for_next_start(const fs::path& running, std::string_view version) {
    const std::string name(version);
    // The leading dot is refused so that a staging folder cannot pass for a release.
    if (!is_single_path_component(name) || name.front() == '.') return false;
    if (running.filename() == name) return false;
    const fs::path releases = running.parent_path();
    std::error_code ec;
    return current_release(releases.parent_path()) == name && fs::is_directory(releases / name, ec);
}

void sweep_installation(const fs::path& root, const fs::path& running) {
    std::error_code ec;
    fs::remove(root / "current.new", ec);
    const fs::path releases = root / "releases";
    // What the next start runs stays too (a release installed whose restart
    // failed is current while the older one still runs).
    const std::string started = current_release(root);
    // Collected first and removed after the loop, so the directory does not change under the
    // iterator.
    std::vector<fs::path> doomed;
    for (fs::directory_iterator it(releases, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name == ".rollback-staging") continue;  // the rollback clears its own
        // With 1.3.0 running and current naming 1.4.0, both stay while 1.2.0 and .staging-1.5.0
        // go. If current cannot be read, started is empty and protects nothing.
        if (name != running.filename().string() && name != started) doomed.push_back(it->path());
    }
    for (const auto& p : doomed) fs::remove_all(p, ec);
}

Status check_staged_version(const fs::path& staged, std::string_view version,
                            std::chrono::milliseconds timeout) {
    std::string file;
    {
        const int fd = ::open((staged / "VERSION").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail("the new release has no VERSION file");
        char buf[256];
        // Only the first 256 bytes are taken; an empty or unreadable file leaves the text empty,
        // which matches no version name.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        if (n > 0) file.assign(buf, static_cast<std::size_t>(n));
    }
    if (trim(file) != version)
        return fail(fmt::format("the new release's VERSION says {} instead of {}",
                                log_field(trim(file)), version));
    ProcessOptions run;
    run.argv = {(staged / "bin" / "plenwarth").string(), "--version"};
    run.timeout = timeout;
    run.max_output = 4096;
    auto ran = run_process(run);
    if (!ran) return fail("the new release's program did not start: " + ran.error());
    if (!ran->success())
        return fail(fmt::format("the new release's --version ended with {}",
                                exit_status_text({ran->exit_code, ran->signal})));
    if (trim(ran->out) != version)
        return fail(fmt::format("the new release's --version says {} instead of {}",
                                log_field(trim(ran->out)), version));
    return {};
}

Status trial_start(const fs::path& staged, const fs::path& home, const Clock& clock,
                   const TrialLimits& limits) {
    std::error_code ec;
    fs::remove_all(home, ec);
    if (auto made = create_dirs(home, 0700); !made) return fail(made.error());
    // Removes the trial's home on every return from here on. Each return after the spawn comes
    // once the child has ended or been killed, so the child no longer uses the folder.
    struct RemoveHome {
        fs::path home;
        ~RemoveHome() {
            std::error_code e;
            fs::remove_all(home, e);
        }
    } remove_home{home};
    const unsigned short port = free_loopback_port();
    if (port == 0) return fail("no free loopback port for the trial start");
    SpawnOptions opts;
    opts.argv = {(staged / "bin" / "plenwarth").string()};
    opts.cwd = home;
    opts.env_set = {{"HOME", home.string()},
                    {"PLENWARTH_WS_PORT", std::to_string(port)},
                    {kTrialStartEnv, "1"}};
    opts.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CONFIG_HOME"};
    auto child = Child::spawn(opts);
    if (!child) return fail("the new release did not start: " + child.error());
    // A result here means the program ended before limits.run was over, which fails the trial even
    // with exit status 0; running into the deadline is the good case.
    if (auto ended = child->wait_until(clock, clock.mono() + limits.run))
        return fail(
            fmt::format("the new release ended at its trial start ({})", exit_status_text(*ended)));
    child->signal_group(SIGTERM);
    auto ended = child->wait_until(clock, clock.mono() + limits.stop);
    if (!ended) {
        child->kill_and_wait();
        return fail("the new release did not end after SIGTERM at its trial start");
    }
    if (!ended->success())
        return fail(fmt::format("the new release ended with {} after SIGTERM at its trial start",
                                exit_status_text(*ended)));
    return {};
}

Result<fs::path> install_release(const fs::path& running, const fs::path& package,
                                 std::string_view version, const fs::path& trial_home,
                                 const Clock& clock, const TrialLimits& limits) {
    const fs::path releases = running.parent_path();
    const fs::path root = releases.parent_path();
    const std::string name(version);
    if (!is_single_path_component(name) || name.front() == '.')
        return fail(fmt::format("bad version name {}", log_field(name)));
    // Must come before the unpacking: a staging folder left over for the same version would make
    // unpack_package fail at its mkdir.
    sweep_installation(root, running);
    // Staged beside its final place, so the later rename stays within one directory and copies
    // nothing.
    const fs::path staged = releases / (".staging-" + name);
    const fs::path target = releases / name;
    std::error_code ec;
    if (fs::exists(target, ec)) return fail("the version " + name + " is the running one");
    if (auto unpacked = unpack_package(package, version, staged); !unpacked)
        return fail(unpacked.error());
    // Set up only after a successful unpacking, since unpack_package clears up after its own
    // failures. From here each early return removes the staging folder.
    struct DropStaged {
        fs::path staged;
        bool keep = false;
        ~DropStaged() {
            std::error_code e;
            if (!keep) fs::remove_all(staged, e);
        }
    } drop{staged};
    if (auto checked = check_staged_version(staged, version); !checked)
        return fail(checked.error());
    if (auto tried = trial_start(staged, trial_home, clock, limits); !tried)
        return fail(tried.error());
    fs::rename(staged, target, ec);
    if (ec) return fail("moving the new release in place failed: " + ec.message());
    // The staging path is gone after the rename. If the switch below fails, the new folder stays
    // under releases until a later sweep removes it.
    drop.keep = true;
    if (auto switched = point_current_at(root, fs::path("releases") / name); !switched)
        return fail("switching to the new release failed: " + switched.error());
    return root / "current" / "bin" / "plenwarth";
}

}  // namespace plenwarth::upgrade
