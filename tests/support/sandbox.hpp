#pragma once
// Test sandbox: a fresh temporary folder that becomes $HOME for the test's
// duration, so nothing touches the real user's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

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

// Fixture: HOME points at a fresh temporary folder.
class SandboxTest : public ::testing::Test {
protected:
    SandboxTest() : home_env_("HOME", dir_.path().string()) {}
    const std::filesystem::path& home() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv home_env_;
};

std::string read_all(const std::filesystem::path& p);
void write_all(const std::filesystem::path& p, std::string_view data);

}  // namespace plenwarth::test
