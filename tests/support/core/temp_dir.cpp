/*
 * Each class here changes something in its constructor and undoes it in its destructor: a folder,
 * an environment variable or the time zone. The environment belongs to the whole process, so
 * scopes over the same variable must end in reverse order.
 */
#include "support/core/temp_dir.hpp"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plenwarth::test {

TempDir::TempDir() {
    // mkdtemp writes the chosen name over the six X in place, so it needs a writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "plenwarth-test-XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    if (!made) throw std::runtime_error("mkdtemp failed");
    path_ = made;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A folder left without owner rights could not be listed and emptied; the error code keeps
    // both calls from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    // Copied before setenv, which may invalidate the pointer.
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedZone::ScopedZone(const char* zone) {
    env_.emplace("TZ", zone);
    ::tzset();
}

ScopedZone::~ScopedZone() {
    env_.reset();  // the old TZ first, then the library reads it
    ::tzset();
}

// A file that cannot be opened reads as an empty string.
std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_all(const std::filesystem::path& p, std::string_view data) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

}  // namespace plenwarth::test
