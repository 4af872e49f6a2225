/*
 * Checks a package on disk from the cheapest test to the dearest: size, then a digest of the whole
 * file, then the signature. The digest and size passed to the signature check are those measured
 * here, so the signature is tied to the bytes that were read.
 */
#include "upgrade/package_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "base/crypto.hpp"
#include "base/errno_text.hpp"
#include "base/hex.hpp"
#include "upgrade/package_signature.hpp"

namespace plenwarth::upgrade {

namespace fs = std::filesystem;

Result<std::string> file_sha256_hex(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    Sha256 hash;
    std::string buf(std::size_t{1} << 16, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal that interrupts the read is not a failure; the same read is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // close() may overwrite errno, so the reason is saved first.
            const int err = errno;
            ::close(fd);
            return fail(errno_text(err));
        }
        if (n == 0) break;
        hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
    ::close(fd);
    return hex_encode(hash.finish());
}

Status verify_package_file(const fs::path& file, const ReleaseUpdate& release,
                           std::string_view platform, std::string_view pubkey_b64) {
    std::error_code ec;
    const std::uint64_t size = fs::is_regular_file(file, ec) ? fs::file_size(file, ec) : 0;
    // file_size() returns the largest value on an error, so ec is tested first and the message
    // prints 0. With 1000 bytes announced and 400 on disk the text is "download truncated: 400 of
    // 1000 bytes".
    if (ec || size < release.size)
        return fail(fmt::format("download truncated: {} of {} bytes", ec ? 0 : size, release.size));
    if (size > release.size)
        return fail(fmt::format("download larger than {} bytes", release.size));
    auto digest = file_sha256_hex(file);
    if (!digest || *digest != release.sha256) return fail("package digest mismatch");
    return verify_package_signature(pubkey_b64, release.signature, release.version, platform,
                                    *digest, size);
}

}  // namespace plenwarth::upgrade
