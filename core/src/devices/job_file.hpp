#pragma once
// Print job files handed to the spooler: each lives in its own private folder
// (0700, unpredictable name) under the temporary directory and is created
// exclusively with mode 0600. Folder and file are removed with the JobFile.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/private_dir.hpp"
#include "base/result.hpp"

namespace plenwarth {

class JobFile {
public:
    // Creates "<base>/trevolan-hub-XXXXXX/<file_name>" (a new folder with a
    // random name, mode 0700; the file with O_CREAT|O_EXCL, mode 0600), open
    // for writing. `base` empty:
    // the system temporary directory ($TMPDIR or /tmp). The error is the
    // system's description.
    static Result<JobFile> create(std::string_view file_name,
                                  const std::filesystem::path& base = {});

    JobFile(JobFile&& other) noexcept;
    JobFile& operator=(JobFile&&) = delete;
    JobFile(const JobFile&) = delete;
    ~JobFile();

    const std::filesystem::path& path() const { return path_; }
    // Appends bytes. The error is the system's description.
    Status write(std::string_view data);
    // Flushes and closes the file (the path stays until destruction).
    Status close();
    // Removes the file and its folder now; failures are ignored.
    void remove();

private:
    JobFile(PrivateDir dir, std::filesystem::path path, int fd)
        : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
    PrivateDir dir_;
    std::filesystem::path path_;
    int fd_ = -1;
};

// Nanoseconds since the Unix epoch (0 before it), for job file names.
std::string job_file_stamp();

}  // namespace plenwarth
