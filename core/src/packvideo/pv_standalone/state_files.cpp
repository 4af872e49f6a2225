/*
 * Provides the file handling beneath the standalone state: whole-file replacement through a
 * temporary sibling, JSON serialisation with errors as values, and appending to a log. State files
 * are replaced whole, while audit lines are added at the end, and their failures are dropped so
 * that auditing cannot fail the work being audited.
 */
#include "packvideo/pv_standalone/state_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/json_access.hpp"
#include "base/owned_fd.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;

std::string cut_error_text(std::string_view text) {
    return std::string(utf8::first_chars(text, kErrorTextChars));
}

fs::path new_sibling(const fs::path& target) {
    fs::path tmp = target;
    // The extension is replaced, not added: "standalone-retrievals.json" gives
    // "standalone-retrievals.new". Targets in one folder must therefore differ in more than their
    // extension, or they would share a temporary file.
    tmp.replace_extension("new");
    return tmp;
}

Status write_atomic(const fs::path& target, std::string_view bytes) {
    // A bare file name has an empty parent and needs no folder made.
    if (const fs::path dir = target.parent_path(); !dir.empty()) {
        if (auto made = create_dirs(dir); !made) return fail("建目录失败：" + made.error());
    }
    auto written = write_file_via(target, new_sibling(target), bytes, 0600, FileSync::Full);
    if (!written)
        return fail(
            (written.error().step == WriteStep::Write ? "写临时文件失败：" : "原子替换失败：") +
            written.error().text);
    return {};
}

Result<std::string> dump_json_text(const nlohmann::ordered_json& value, int indent,
                                   std::string_view error_prefix) {
    // dump() throws on text that is not valid UTF-8, for instance; callers get that as an error
    // with their own prefix.
    try {
        return value.dump(indent);
    } catch (const std::exception& e) {
        return fail(std::string(error_prefix) + e.what());
    }
}

void append_local_audit(const fs::path& dir, std::string_view action, const nlohmann::json& detail,
                        UtcTime at) {
    std::string line;
    try {
        // nlohmann::json keeps object keys ascending at every level.
        const nlohmann::json entry{
            {"action", action}, {"at", format_rfc3339_offset(at)}, {"detail", detail}};
        line = json_access::compact_text(entry);
    } catch (const std::exception&) {
        // An entry that cannot be serialised is dropped whole, so no partial line reaches the log.
        return;
    }
    line += '\n';
    (void)create_dirs(dir);
    (void)append_to_file(dir / kAuditFile, line, /*sync=*/false);
}

std::expected<void, AppendError> append_to_file(const fs::path& file, std::string_view bytes,
                                                bool sync) {
    using Step = AppendError::Step;
    const auto failed = [](Step step) {
        // The error text is built before `closer` is destroyed on return, so closing the file
        // cannot replace the errno being reported.
        return std::unexpected(AppendError{step, errno_text(errno)});
    };
    // O_APPEND puts each write at the file's current end; mode 0600 applies only when this call
    // creates the file.
    const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return failed(Step::Open);
    const OwnedFd closer(fd);
    // A write that makes no progress (a full disk) is an error; what part of
    // the line got in is left to the readers, which skip a torn line.
    for (std::string_view left = bytes; !left.empty();) {
        const ssize_t n = ::write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed(Step::Write);
        if (n == 0) {
            // A write returning 0 does not set errno, so a value is supplied here to keep a stale
            // one out of the message.
            errno = EIO;
            return failed(Step::Write);
        }
        // If 60 of 100 bytes were accepted, the next round writes the remaining 40.
        left.remove_prefix(static_cast<std::size_t>(n));
    }
    // Without `sync`, as for audit lines, success means the system took the bytes, not that they
    // would survive a power loss.
    if (sync && ::fsync(fd) != 0) return failed(Step::Sync);
    return {};
}

}  // namespace plenwarth::pv_standalone
