#pragma once
// Whole-file writes that never leave a partial or empty file behind.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"

namespace plenwarth {

// Writes `data` to a new sibling of `path` (created exclusively with `mode`),
// flushes it to disk, renames it over `path` and flushes the folder. Readers see
// the old text or the new text in full, also when the process dies midway.
// The error is the system's description of the failed step. The folder must exist.
Status write_file_atomic(const std::filesystem::path& path, std::string_view data,
                         unsigned mode = 0600);

// Removes the temporary siblings a save leaves when the process is killed
// between creating and renaming one, when they are older than `min_age`: a
// younger one may belong to another instance saving right now. Those of
// write_file_atomic() (".<name>.tmp-<12 hex digits>" in `dir`) and the fixed
// siblings of the state files saved through write_file_via() ("<name>.toml.new",
// "<name>.json.new", "<name>.jsonl.new"; bindings.toml.new holds token hashes)
// and of the JSON-Lines queues' rewrites and compactions ("<name>.jsonl.tmp").
// Only regular files of exactly those forms are touched; failures are silent.
// Returns the names removed.
std::vector<std::string> sweep_temp_siblings(const std::filesystem::path& dir,
                                             std::chrono::seconds min_age);

// Where a whole-file write through a named sibling failed.
enum class WriteStep { Write, Rename };
struct WriteError {
    WriteStep step;
    std::string text;  // the system's description
};

// Whether a whole-file write waits for the disk. `None` keeps the write
// atomic (readers see the old file or the new one) but a power cut may lose
// it: for files rewritten on every small event whose loss the reader already
// survives.
enum class FileSync { Full, None };

// As write_file_atomic, but through the fixed sibling `tmp`, for files whose
// format names their temporary file: `tmp` is created or truncated (never
// followed through a symbolic link), set to `mode`, filled, flushed (unless
// `sync` is None) and renamed over `path`. On failure `path` is unchanged and
// the error tells the step. Two writers of the same `tmp` must be kept apart
// by the caller.
std::expected<void, WriteError> write_file_via(const std::filesystem::path& path,
                                               const std::filesystem::path& tmp,
                                               std::string_view data, unsigned mode = 0600,
                                               FileSync sync = FileSync::Full);

// The streamed form of write_file_via, for contents too large to hold in
// memory: the text is appended piece by piece to `tmp` (created or truncated,
// never followed through a link, set to `mode`), and commit() flushes it and
// renames it over `path`. A writer dropped before commit() removes `tmp`, and
// `path` is unchanged.
class ReplaceVia {
public:
    ReplaceVia(std::filesystem::path path, std::filesystem::path tmp, unsigned mode = 0600);
    ~ReplaceVia();
    ReplaceVia(const ReplaceVia&) = delete;
    ReplaceVia& operator=(const ReplaceVia&) = delete;

    // Appends `text`; after a failure every later call fails the same way.
    std::expected<void, WriteError> append(std::string_view text);
    // Writes what is buffered and flushes it to disk, leaving `tmp` where it
    // is: so that commit() has only what was appended since to flush.
    std::expected<void, WriteError> sync();
    // Writes what is buffered, flushes, renames over `path`, flushes the folder.
    std::expected<void, WriteError> commit();

private:
    std::expected<void, WriteError> drain();
    std::filesystem::path path_;
    std::filesystem::path tmp_;
    int fd_ = -1;
    int error_ = 0;
    std::string buffer_;
};

// Reads a whole file. The error code tells "not found" (std::errc::no_such_file_or_directory)
// from every other failure.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path);

// Removes a file (or an empty folder) when it is there; a failure is ignored:
// for leftovers whose removal only tidies up.
void remove_quietly(const std::filesystem::path& path);

// Creates the folder and its parents (mode 0700 for the ones it creates).
Status create_dirs(const std::filesystem::path& dir, unsigned mode = 0700);

}  // namespace plenwarth
