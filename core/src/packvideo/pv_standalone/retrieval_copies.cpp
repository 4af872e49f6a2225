/*
 * Keeps the list of retrieval copies and their files in step on disk. Expiry goes from records to
 * files, while the leftover sweep goes from files to records and takes what no record names.
 * Expiry edits the list through update_copies, which holds a lock from load to save; the sweep
 * only reads it.
 */
#include "packvideo/pv_standalone/retrieval_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "base/owned_fd.hpp"
#include "base/path_text.hpp"
#include "packvideo/pv_standalone/state_files.hpp"

namespace plenwarth::pv_standalone {

namespace fs = std::filesystem;

const rec::Schema<RetrievalCopy>& RetrievalCopy::schema() {
    using C = RetrievalCopy;
    static const rec::Schema<RetrievalCopy> s{
        "RetrievalCopy",
        {rec::required("job_id", &C::job_id),
         rec::required("segment_local_id", &C::segment_local_id),
         rec::required("file_name", &C::file_name), rec::required("sha256", &C::sha256),
         rec::required("request_token_hash", &C::request_token_hash),
         rec::required("expires_at", &C::expires_at), rec::required("created_at", &C::created_at),
         rec::field("attempts", &C::attempts), nullable("next_retry_at", &C::next_retry_at)},
        /*positional=*/false};
    return s;
}

fs::path copies_dir(const fs::path& data_dir) { return data_dir / kRetrievalDir; }

std::vector<RetrievalCopy> load_copies(const fs::path& data_dir) {
    return load_record_list<RetrievalCopy>(data_dir / kRetrievalsFile);
}

Status save_copies(const fs::path& data_dir, const std::vector<RetrievalCopy>& copies) {
    return save_record_list(data_dir / kRetrievalsFile, copies, "副本清单序列化失败：");
}

Status update_copies(const fs::path& data_dir,
                     const std::function<bool(std::vector<RetrievalCopy>&)>& change) {
    // One mutex serves every data directory in the process. It is not recursive, so `change` must
    // not call update_copies or cleanup_expired_copies itself.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto copies = load_copies(data_dir);
    // Returning false discards the edits made to this in-memory list and leaves the file
    // untouched.
    if (!change(copies)) return {};
    return save_copies(data_dir, copies);
}

std::size_t cleanup_expired_copies(const fs::path& data_dir, UtcTime now) {
    std::size_t removed = 0;
    (void)update_copies(data_dir, [&](std::vector<RetrievalCopy>& copies) {
        for (const auto& c : copies) {
            if (c.expires_at > now || !is_single_path_component(c.file_name)) continue;
            std::error_code ec;
            // A failed delete does not keep the record alive. The file is then named by no record,
            // which makes it a candidate for sweep_retrieval_leftovers once it is old enough.
            fs::remove(copies_dir(data_dir) / c.file_name, ec);
        }
        // This counts records dropped, not files deleted, and a copy expiring exactly at `now` is
        // included.
        removed =
            std::erase_if(copies, [&](const RetrievalCopy& c) { return c.expires_at <= now; });
        return removed > 0;
    });
    return removed;
}

std::size_t sweep_retrieval_leftovers(const fs::path& data_dir, std::chrono::seconds older_than) {
    std::set<std::string, std::less<>> named;
    // The names are a snapshot taken without the update lock. A copy whose record is added during
    // the sweep is protected by its recent change time, not by this set.
    for (const auto& c : load_copies(data_dir)) named.insert(c.file_name);
    // Taken from the file clock so that it compares directly with last_write_time. With
    // `older_than` at 3600 s, an entry changed 3601 s ago goes and one changed 3599 s ago stays.
    const auto cutoff = fs::file_time_type::clock::now() - older_than;
    std::size_t removed = 0;
    std::error_code ec;
    fs::directory_iterator it(copies_dir(data_dir), ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (named.contains(name)) continue;
        std::error_code kind_ec, time_ec;
        // This looks at a link itself, so a link to a folder does not count as a directory below
        // and only the link is removed, not the folder's contents.
        const auto status = it->symlink_status(kind_ec);
        const auto changed = fs::last_write_time(it->path(), time_ec);
        // last_write_time follows links and fails on a dangling one. That failure is accepted for
        // links, which are then removed whatever their age; for other entries an unknown time
        // means keep.
        if (kind_ec || (time_ec && !fs::is_symlink(status))) continue;
        if (!time_ec && changed > cutoff) continue;
        std::error_code rm_ec;
        if (fs::is_directory(status)) {
            if (!name.starts_with(kRetrievalRunPrefix)) continue;
            fs::remove_all(it->path(), rm_ec);
        } else {
            fs::remove(it->path(), rm_ec);
        }
        if (!rm_ec) ++removed;
    }
    return removed;
}

Result<std::string> sha256_file(const fs::path& path) {
    const auto sys = [] { return errno_text(errno); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("打开文件失败：" + sys());
    const OwnedFd closer(fd);
    Sha256 digest;
    std::array<char, 65536> block{};
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        // A signal can interrupt the read before it delivers anything; trying again avoids
        // reporting that as a read error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("读取文件失败：" + sys());
        if (n == 0) break;
        // A read may return less than a full block, so only the `n` bytes received are hashed.
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return hex_encode(digest.finish());
}

}  // namespace plenwarth::pv_standalone
