#pragma once
// Private temporary folders and scoped environment variables for tests and
// benchmarks (no test framework inside).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth::test {

// A private temporary folder, removed on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Sets the time zone (TZ) for the scope; the C library reads TZ again on
// tzset(), which both ends call. Children started meanwhile inherit it.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone);
    ~ScopedZone();
    ScopedZone(const ScopedZone&) = delete;
    ScopedZone& operator=(const ScopedZone&) = delete;

private:
    std::optional<ScopedEnv> env_;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, std::string_view data);

}  // namespace plenwarth::test
