#pragma once
// Test sandbox: a fresh temporary folder that becomes $HOME for the test's
// duration, so nothing touches the real user's files.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/core/temp_dir.hpp"

namespace plenwarth::test {

// Fixture: HOME points at a fresh temporary folder.
class SandboxTest : public ::testing::Test {
protected:
    SandboxTest() : home_env_("HOME", dir_.path().string()) {}
    const std::filesystem::path& home() const { return dir_.path(); }

private:
    TempDir dir_;
    ScopedEnv home_env_;
};

}  // namespace plenwarth::test
