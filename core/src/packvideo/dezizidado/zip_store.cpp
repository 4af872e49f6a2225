/*
 * Writes an archive in two passes so that the output is only ever appended to. The first pass
 * finds each entry's CRC and length, which the local header must state ahead of the data, and
 * `zip_layout_fits` then judges the whole layout. The second pass writes the entries while
 * collecting the central directory in memory, and the directory and end record go out last.
 * Offsets are computed, not asked of the file, so the header size constants must match what
 * `header` emits.
 */
#include "packvideo/dezizidado/zip_store.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "base/errno_text.hpp"
#include "base/owned_fd.hpp"

namespace plenwarth {

namespace {

// `put32` emits the low byte first, so 0x04034B50 lands in the file as 50 4B 03 04.
constexpr std::uint32_t kLocalSig = 0x04034B50;
constexpr std::uint32_t kCentralSig = 0x02014B50;
constexpr std::uint32_t kEndSig = 0x06054B50;
constexpr std::uint16_t kVersion = 20;
constexpr std::uint16_t kUtf8Flag = 0x0800;
constexpr std::uint64_t kLocalHeaderBytes = 30;
constexpr std::uint64_t kCentralHeaderBytes = 46;

// Higher bits are dropped without notice, so sizes and counts must have passed `zip_layout_fits`
// first. 0x0800 becomes 00 08.
void put16(std::string& out, std::uint64_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

// Reads up to `n` bytes; 0 at the end, -1 with errno on failure.
ssize_t read_some(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t r = ::read(fd, buf, n);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

// `write` may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
// errno is still that of the failed call.
bool write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// Passing the previous result as `crc` continues the sum over the next chunk; 0 starts a new one.
std::uint32_t crc_of(std::uint32_t crc, const char* data, std::size_t n) {
    // zlib takes lengths as uInt: feed a long run in pieces.
    while (n > 0) {
        const auto piece = static_cast<uInt>(std::min<std::size_t>(n, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), piece));
        data += piece;
        n -= piece;
    }
    return crc;
}

struct Measured {
    std::uint32_t crc = 0;
    std::uint64_t length = 0;
};

// The first pass over a file source.
Result<Measured> measure_file(const std::filesystem::path& path, char* buf) {
    OwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return fail("读取证据包源文件失败：" + errno_text(errno));
    Measured m;
    for (;;) {
        const ssize_t r = read_some(in.fd, buf, kZipChunkBytes);
        if (r < 0) return fail("读取证据包源文件失败：" + errno_text(errno));
        if (r == 0) break;
        m.crc = crc_of(m.crc, buf, static_cast<std::size_t>(r));
        m.length += static_cast<std::uint64_t>(r);
    }
    return m;
}

// `offset` is used only in a central header. Without the name, the fields add up to 30 bytes, or
// to 46 with the central ones.
std::string header(bool central, std::string_view name, const Measured& m, std::uint64_t offset) {
    std::string h;
    h.reserve(kCentralHeaderBytes + name.size());
    put32(h, central ? kCentralSig : kLocalSig);
    if (central) put16(h, kVersion);  // made by
    put16(h, kVersion);               // needed to extract
    put16(h, kUtf8Flag);
    put16(h, 0);  // stored
    put16(h, 0);  // time
    put16(h, 0);  // date
    put32(h, m.crc);
    put32(h, m.length);
    put32(h, m.length);
    put16(h, name.size());
    put16(h, 0);  // extra field
    if (central) {
        put16(h, 0);  // comment
        put16(h, 0);  // disk number
        put16(h, 0);  // internal attributes
        put32(h, 0);  // external attributes
        put32(h, offset);
    }
    h.append(name);
    return h;
}

}  // namespace

bool zip_layout_fits(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& name_and_data) {
    if (name_and_data.size() > kZipMaxEntries) return false;
    std::uint64_t offset = 0;
    std::uint64_t central = 0;
    for (const auto& [name, data] : name_and_data) {
        // `offset` is here the start of this entry's local header. A 5-byte name with 10 bytes of
        // data moves it from 0 to 45 and adds 51 to `central`.
        if (name > kZipMaxNameBytes || data > kZipMax32 || offset > kZipMax32) return false;
        // Neither sum can wrap: each term is checked below 2^32 first.
        offset += kLocalHeaderBytes + name + data;
        central += kCentralHeaderBytes + name;
    }
    // `offset` is now where the central directory starts. A lone entry of 0xFFFFFFFF bytes passes
    // the loop but is refused here, because its local header pushes the sum over the limit.
    return offset <= kZipMax32 && central <= kZipMax32;
}

Status zip_store_to_file(const std::filesystem::path& destination,
                         const std::vector<ZipEntry>& entries) {
    auto buf = std::make_unique<char[]>(kZipChunkBytes);
    std::vector<Measured> measured;
    measured.reserve(entries.size());
    std::vector<std::pair<std::uint64_t, std::uint64_t>> layout;
    layout.reserve(entries.size());
    for (const auto& e : entries) {
        Measured m;
        if (const auto* b = std::get_if<ZipSource::Bytes>(&e.source.from)) {
            m.crc = crc_of(0, b->data.data(), b->data.size());
            m.length = b->data.size();
        } else {
            auto got = measure_file(std::get<ZipSource::File>(e.source.from).path, buf.get());
            if (!got) return fail(got.error());
            m = *got;
        }
        measured.push_back(m);
        layout.emplace_back(e.name.size(), m.length);
    }
    // Must come before the open below, whose O_TRUNC would empty an existing destination.
    if (!zip_layout_fits(layout)) return fail(std::string(kZipLimitError));

    OwnedFd out(::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (out.fd < 0) return fail("创建证据包失败：" + errno_text(errno));
    // Reads errno when called, so it has to follow the failed call directly.
    auto write_failed = [] { return fail("写证据包失败：" + errno_text(errno)); };

    std::string central;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        const auto& m = measured[i];
        const std::string local = header(false, e.name, m, 0);
        if (!write_all(out.fd, local.data(), local.size())) return write_failed();
        if (const auto* b = std::get_if<ZipSource::Bytes>(&e.source.from)) {
            if (!write_all(out.fd, b->data.data(), b->data.size())) return write_failed();
        } else {
            const auto& path = std::get<ZipSource::File>(e.source.from).path;
            OwnedFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            if (in.fd < 0) return fail("读取证据包源文件失败：" + errno_text(errno));
            // Counting down the measured length leaves out bytes appended since then. A
            // 300000-byte file is asked for 262144 bytes first, then for 37856 if that read was
            // full.
            std::uint64_t left = m.length;
            while (left > 0) {
                const ssize_t r = read_some(
                    in.fd, buf.get(),
                    static_cast<std::size_t>(std::min<std::uint64_t>(left, kZipChunkBytes)));
                if (r < 0) return write_failed();
                // The file shrank since it was measured: its recorded size
                // and CRC would not match what follows.
                if (r == 0) return fail("写证据包失败：" + errno_text(ENODATA));
                if (!write_all(out.fd, buf.get(), static_cast<std::size_t>(r)))
                    return write_failed();
                left -= static_cast<std::uint64_t>(r);
            }
        }
        // Must run before `offset` moves on, as the directory entry points at this entry's own
        // local header.
        central += header(true, e.name, m, offset);
        offset += kLocalHeaderBytes + e.name.size() + m.length;
    }
    // The directory's size is taken before `end` is appended to `central`, so it does not count
    // the end record. With no entries, this 22-byte record is the whole archive.
    std::string end;
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    put16(end, entries.size());
    put16(end, entries.size());
    put32(end, central.size());
    put32(end, offset);
    put16(end, 0);
    central += end;
    if (!write_all(out.fd, central.data(), central.size())) return write_failed();
    // Closed by hand because a delayed write error can surface in `close`; taking the descriptor
    // out first keeps `out` from holding a closed one.
    const int fd = std::exchange(out.fd, -1);
    if (::close(fd) != 0) return write_failed();
    return {};
}

}  // namespace plenwarth
