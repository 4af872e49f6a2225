#pragma once
// A stored (uncompressed) ZIP archive written from entries held in memory or
// read from files: the evidence archive of a remote download.
//
// Layout (PKWARE APPNOTE, little-endian, entries in the order given): per
// entry a 30-byte local header (version 20, flags 0x0800: UTF-8 name, method
// 0, time and date 0, CRC-32, both sizes, name length, no extra field), the
// name and the data; then one 46-byte central directory header per entry
// (made by 20) with the local header's offset; then the 22-byte end record.
// No data descriptor, extra field, comment or ZIP64 record: an archive that
// would need one is refused before anything is written (kZipLimitError).
// CRC-32 is zlib's crc32 (empty data: 0).
//
// Blocking: the whole write runs on the calling thread. File sources are read
// twice (CRC and length first, then copied) through one 256 KiB buffer, never
// loaded whole; a file's copy is exactly its first-pass length.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace plenwarth {

inline constexpr std::size_t kZipChunkBytes = 262'144;
inline constexpr std::uint64_t kZipMax32 = 0xFFFF'FFFFu;
inline constexpr std::uint64_t kZipMaxEntries = 0xFFFFu;
inline constexpr std::uint64_t kZipMaxNameBytes = 0xFFFFu;
inline constexpr std::string_view kZipLimitError =
    "写证据包失败：超出 ZIP 格式上限（4 GiB / 65535 个条目）";

// Where an entry's data comes from.
struct ZipSource {
    struct Bytes {
        std::string data;
    };
    struct File {
        std::filesystem::path path;
    };
    std::variant<Bytes, File> from;

    static ZipSource bytes(std::string data) { return {Bytes{std::move(data)}}; }
    static ZipSource file(std::filesystem::path path) { return {File{std::move(path)}}; }
};

struct ZipEntry {
    std::string name;  // written as its bytes (UTF-8)
    ZipSource source;
};

// Whether an archive of entries with these (name length, data length) pairs,
// in order, fits the 32-bit sizes and offsets and the 16-bit counts of a
// plain ZIP: at most kZipMaxEntries entries, names of at most
// kZipMaxNameBytes, every data length, local header offset, the central
// directory's offset and its size at most kZipMax32.
bool zip_layout_fits(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& name_and_data);

// Writes the archive to `destination` (created with mode 0600, or truncated).
// Failures, the system's text in place of {}:
//   "读取证据包源文件失败：{}"  a source file cannot be opened or read (the
//                              first pass: the destination is untouched), or
//                              opened again;
//   kZipLimitError             the archive would pass the format's limits
//                              (nothing written);
//   "创建证据包失败：{}"        the destination cannot be created;
//   "写证据包失败：{}"          a write failed, or a source file ended before
//                              its first-pass length.
// A destination left half written after a failure is not removed.
Status zip_store_to_file(const std::filesystem::path& destination,
                         const std::vector<ZipEntry>& entries);

}  // namespace plenwarth
