/*
 * Checks that a throw in a guarded thread, a pool job or a group task is caught there and logged
 * as one panic line. The fixture installs logging into a temporary folder before the test and
 * uninstalls it afterwards. Each throwing body runs in all three places, and the log file is then
 * read back and its matching lines counted.
 */
#include "base/panic.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <stdexcept>
#include <thread>

#include "base/elastic_pool.hpp"
#include "base/task_group.hpp"
#include "logging/logging.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

// The station's log in a folder of the test's own.
class PanicLine : public ::testing::Test {
protected:
    void SetUp() override {
        LogSetup setup;
        setup.dir = dir_.path();
        setup.console_fd = -1;
        ASSERT_TRUE(install_logging(setup));
    }
    void TearDown() override { uninstall_logging(); }
    std::string log() {
        // Lines still buffered in the logger would be absent from the file read next.
        spdlog::default_logger()->flush();
        return test::read_all(dir_.path() / "hub.log");
    }

private:
    test::TempDir dir_;
};

TEST_F(PanicLine, AThrowEndsOnlyItsThreadOrTaskAndIsLogged) {
    struct Case {
        const char* why;
        std::function<void()> body;
        std::string message;
    };
    const std::vector<Case> cases{
        {"exception", [] { throw std::runtime_error("boom"); }, "boom"},
        {"thrown text", [] { throw std::string("加载失败"); }, "加载失败"},
        {"something else", [] { throw 7; }, "（非字符串 panic payload）"},
    };
    for (const auto& c : cases) {
        // A plain thread.
        std::thread([&] { guard_thread(c.body); }).join();
        // A pool job, and the pool goes on with the next one.
        {
            ElasticPool pool(1, 1);
            bool next_ran = false;
            pool.post([&] { c.body(); });
            pool.post([&] { next_ran = true; });
            pool.join();
            EXPECT_TRUE(next_ran) << c.why;
        }
        // A detached task of a group.
        TaskGroup group;
        group.spawn([&] { c.body(); });
        // The task runs detached, so the log must not be read before it has ended.
        group.wait_idle(std::chrono::seconds(10));
        const std::string text = log();
        std::size_t lines = 0;
        // The log grows over the loop; including the message keeps one row's lines out of
        // another's count, so each row expects three.
        const std::string line = " ERROR panic: " + c.message + "（位置 ";
        // Moving one past the match start keeps find from returning the same line forever.
        for (std::size_t at = 0; (at = text.find(line, at)) != std::string::npos; ++at) ++lines;
        EXPECT_EQ(lines, 3U) << c.why << "\n" << text;
    }
    EXPECT_NE(log().find("panic_test.cpp:"), std::string::npos) << "the guard's place is named";
}

}  // namespace
}  // namespace plenwarth
