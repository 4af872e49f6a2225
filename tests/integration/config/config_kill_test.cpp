// config.toml survives a saver killed at any moment: after every SIGKILL the
// file loads in full and stays owner-only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "base/atomic_file.hpp"
#include "config/config.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The display name the saver writes in its n-th save: its length varies so
// that a torn write would show, and it ends with a marker.
std::string name_for(std::uint64_t n) {
    return "save-" + std::to_string(n) + "-" + std::string(n % 20'000, 'x') + "-end";
}

bool name_intact(const std::string& s) {
    if (!s.starts_with("save-") || !s.ends_with("-end")) return false;
    auto dash = s.find('-', 5);
    if (dash == std::string::npos) return false;
    std::uint64_t n = std::stoull(s.substr(5, dash - 5));
    return s == name_for(n);
}

class ConfigKillTest : public test::SandboxTest {};

TEST_F(ConfigKillTest, KilledSaverNeverLeavesAPartialFile) {
    auto initial = HubConfig::load_or_init();
    ASSERT_TRUE(initial) << initial.error();
    const std::string hub_id = initial->hub.hub_id;
    const fs::path file = config_path();

    std::mt19937 rng(std::random_device{}());
    std::uniform_int_distribution<int> delay_us(0, 30'000);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int rounds = 0, changed = 0;
    std::string last_name;
    for (; rounds < 150 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            HubConfig cfg = initial->clone();
            // Bounded, though the parent kills it long before.
            const std::uint64_t first = std::uint64_t(rounds) * 1'000'000;
            for (std::uint64_t n = first; n < first + 100'000; ++n) {
                cfg.hub.display_name = name_for(n);
                if (!cfg.save()) ::_exit(3);
                if (n == first && ::write(ready[1], "s", 1) != 1) ::_exit(4);
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        // Kill at a random moment after the saver's first save, while it goes on saving.
        pollfd pfd{ready[0], POLLIN, 0};
        bool saving = ::poll(&pfd, 1, 10'000) == 1;
        ::close(ready[0]);
        if (saving) std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "saver ended by itself: " << status;

        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << "round " << rounds;
        EXPECT_EQ(st.st_mode & 077, 0u) << "round " << rounds << ": readable by others";
        auto text = read_file(file);
        ASSERT_TRUE(text) << text.error().message();
        ASSERT_FALSE(text->empty()) << "round " << rounds;
        auto cfg = HubConfig::from_toml(*text);
        ASSERT_TRUE(cfg) << "round " << rounds << ": " << cfg.error();
        EXPECT_EQ(cfg->hub.hub_id, hub_id);
        if (cfg->hub.display_name) {
            ASSERT_TRUE(name_intact(*cfg->hub.display_name)) << "round " << rounds;
            if (*cfg->hub.display_name != last_name) ++changed;
            last_name = *cfg->hub.display_name;
        }
        // Whatever a killed save left beside the file is owner-only as well.
        for (const auto& e : fs::directory_iterator(file.parent_path())) {
            struct stat s {};
            ASSERT_EQ(::stat(e.path().c_str(), &s), 0);
            EXPECT_EQ(s.st_mode & 077, 0u) << e.path();
        }
        auto loaded = HubConfig::load_or_init();
        ASSERT_TRUE(loaded) << loaded.error();
    }
    EXPECT_GE(rounds, 20);
    // The savers really were saving when they were killed.
    EXPECT_GE(changed, rounds / 4) << "rounds " << rounds;
}

}  // namespace
}  // namespace plenwarth
