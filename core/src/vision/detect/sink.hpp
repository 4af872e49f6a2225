#pragma once
// The detection sink's evidence clips: the clips folder is kept within a
// number of files and a number of bytes, the oldest clips going first.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace plenwarth {

inline constexpr std::size_t kClipsMaxFiles = 500;
inline constexpr std::uintmax_t kClipsMaxBytes = std::uintmax_t{2} << 30;

// Removes the oldest regular files of `dir` (by modification time, then
// name) until it holds at most `max_files` files of at most `max_bytes` in
// all; `keep` (a file just made) is never removed. Returns how many went.
// Errors (an unreadable folder, a file that cannot be removed) are skipped.
std::size_t prune_clips(const std::filesystem::path& dir,
                        const std::optional<std::filesystem::path>& keep = std::nullopt,
                        std::size_t max_files = kClipsMaxFiles,
                        std::uintmax_t max_bytes = kClipsMaxBytes);

}  // namespace plenwarth
