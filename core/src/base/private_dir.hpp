#pragma once
// Private working folders for temporary files: a fresh folder with an
// unpredictable name and mode 0700, whose files are created exclusively with
// mode 0600. No other user can read, plant or swap anything in it.
//
//   auto dir = PrivateDir::create("pv-b3-");          // /tmp/pv-b3-Ab3xQ9
//   auto fd = create_private_file(dir->path() / "a");  // O_EXCL, 0600
//
// The folder and everything in it are removed when the PrivateDir is
// destroyed (or remove() is called); failures of that removal are ignored.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace plenwarth {

class PrivateDir {
public:
    // Creates "<base>/<prefix>XXXXXX" (six random letters and digits) with
    // mkdir, which refuses a name already taken, then sets mode 0700 whatever
    // the process mask. `base` empty: the system temporary directory ($TMPDIR
    // or /tmp). The error is the system's description.
    static Result<PrivateDir> create(std::string_view prefix,
                                     const std::filesystem::path& base = {});

    PrivateDir(PrivateDir&& other) noexcept;
    PrivateDir& operator=(PrivateDir&& other) noexcept;
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    ~PrivateDir();

    // Empty after remove() or a move.
    const std::filesystem::path& path() const { return path_; }
    // Removes the folder with its contents now.
    void remove();
    // Gives up ownership: the folder stays and is the caller's.
    std::filesystem::path release();

private:
    explicit PrivateDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// Opens `path` for writing, created exclusively (O_EXCL, no link followed)
// with mode 0600; the descriptor is the caller's to close. The error is the
// system's description.
Result<int> create_private_file(const std::filesystem::path& path);

// Writes `data` to a new private file (create_private_file) and closes it.
Status write_private_file(const std::filesystem::path& path, std::string_view data);

}  // namespace plenwarth
