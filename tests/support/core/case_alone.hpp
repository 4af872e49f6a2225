#pragma once
// A case that needs a process of its own (it checks what a process does once:
// a module loaded with its first use, a table frozen at its first read): the
// test program runs again with that one case, a DISABLED_ one that the
// program run whole skips, and the calling case passes when it passed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace plenwarth::test {

// Runs this program with `--gtest_filter=<name>` (disabled cases included),
// the variables `env` set and `env_unset` removed; fails the calling test,
// with the run's output, unless that one case ran and passed within `limit`
// (then killed).
inline void run_case_alone(const std::string& name,
                           std::vector<std::pair<std::string, std::string>> env = {},
                           std::vector<std::string> env_unset = {},
                           std::chrono::milliseconds limit = std::chrono::seconds{120}) {
    ProcessOptions opts;
    opts.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                 "--gtest_also_run_disabled_tests", "--gtest_filter=" + name};
    opts.env_set = std::move(env);
    opts.env_unset = std::move(env_unset);
    opts.merge_stderr = true;
    opts.timeout = limit;
    auto run = run_process(opts);
    ASSERT_TRUE(run) << run.error();
    EXPECT_FALSE(run->timed_out) << name << " ran past " << limit.count() << " ms:\n" << run->out;
    EXPECT_TRUE(run->success()) << run->out;
    EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

}  // namespace plenwarth::test
