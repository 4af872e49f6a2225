#include "packvideo/pv_standalone/retrieval_copies.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "base/crypto.hpp"
#include "base/hex.hpp"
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

namespace {
// A name that stays inside its folder: one path element, not "." or "..".
bool bare_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}
}  // namespace

std::size_t cleanup_expired_copies(const fs::path& data_dir, UtcTime now) {
    auto copies = load_copies(data_dir);
    const std::size_t before = copies.size();
    for (const auto& c : copies) {
        if (c.expires_at > now || !bare_file_name(c.file_name)) continue;
        std::error_code ec;
        fs::remove(copies_dir(data_dir) / c.file_name, ec);
    }
    std::erase_if(copies, [&](const RetrievalCopy& c) { return c.expires_at <= now; });
    const std::size_t removed = before - copies.size();
    if (removed > 0) (void)save_copies(data_dir, copies);
    return removed;
}

Result<std::string> sha256_file(const fs::path& path) {
    const auto sys = [] { return std::error_code(errno, std::generic_category()).message(); };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("打开文件失败：" + sys());
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    Sha256 digest;
    std::array<char, 65536> block{};
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("读取文件失败：" + sys());
        if (n == 0) break;
        digest.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
    }
    return hex_encode(digest.finish());
}

}  // namespace plenwarth::pv_standalone
