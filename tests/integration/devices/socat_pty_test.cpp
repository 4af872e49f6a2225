// The virtual serial cable the device tests stand on: ready once socat says
// it moves bytes, and stopped with a bound however socat takes its SIGTERM.
// The real socat, and stand-ins on PATH for the two ways a start can go wrong
// (a SIGTERM caught and never acted on; a socat that made its links but is
// not moving bytes yet).
#include "support/devices/socat_pty.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/core/fake_tool.hpp"
#include "support/core/process_gone.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;

TEST(SocatPty, MovesBytesBothWaysAndAPulledCableHangsUpBothEnds) {
    TempDir dir;
    SocatPty pty(dir.path());
    ASSERT_TRUE(pty.ready()) << pty.error();
    FarEnd station(pty.station_path());
    FarEnd scale(pty.scale_path());
    ASSERT_TRUE(station.ok() && scale.ok());
    ASSERT_TRUE(scale.write("ST,GS,+  1.234kg\r\n"));
    EXPECT_EQ(station.read_until('\n', 10s), "ST,GS,+  1.234kg\r\n");
    ASSERT_TRUE(station.write("P\r\n"));
    EXPECT_EQ(scale.read_until('\n', 10s), "P\r\n");

    const pid_t pid = pty.pid();
    EXPECT_TRUE(pty.unplug()) << "socat in its transfer loop ends of its SIGTERM";
    EXPECT_TRUE(wait_process_gone(pid, 1s));
    EXPECT_EQ(pty.pid(), -1);
    EXPECT_EQ(scale.read_until('\n', 5s), std::nullopt) << "the device's end hung up";
    EXPECT_FALSE(pty.unplug()) << "nothing left to stop";
}

// A stand-in "socat" on PATH: it makes the two links its arguments name,
// says on standard error what the real one says at "-d -d" (`loop_line`
// false: it says nothing), and sleeps with SIGTERM ignored.
class SocatStandIn : public ::testing::Test {
protected:
    void install(bool loop_line) {
        std::string body =
            "trap '' TERM\n"
            "for a in \"$@\"; do case \"$a\" in *link=*) : > \"${a##*link=}\";; esac; done\n"
            "echo \"socat[$$] N PTY is /dev/pts/98\" >&2\n";
        if (loop_line)
            body +=
                "echo \"socat[$$] N starting data transfer loop with FDs [5,5] and [7,7]\" >&2\n";
        body += "exec sleep 120\n";
        make_fake_tool(tools_.path(), "socat", body);
    }
    TempDir tools_;
    TempDir dir_;
    ScopedEnv path_{"PATH", tools_.path().string() + ":" + std::getenv("PATH")};
};

TEST_F(SocatStandIn, ASigtermThatIsCaughtAndNeverActedOnCostsAShortWaitNotTheTest) {
    install(true);
    SocatPty pty(dir_.path());
    ASSERT_TRUE(pty.ready()) << pty.error();
    const pid_t pid = pty.pid();
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(pty.unplug()) << "it outlived its SIGTERM and was killed";
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_TRUE(wait_process_gone(pid, 1s)) << "killed and reaped";
}

TEST_F(SocatStandIn, LinksWithoutTheTransferLoopAreNotReady) {
    install(false);
    SocatPty pty(dir_.path(), 500ms);
    EXPECT_FALSE(pty.ready());
    EXPECT_NE(pty.error().find("did not say \"starting data transfer loop\" within 500 ms"),
              std::string::npos)
        << pty.error();
    EXPECT_NE(pty.error().find("N PTY is /dev/pts/98"), std::string::npos) << "what it said";
    const pid_t pid = pty.pid();
    pty.unplug();
    EXPECT_TRUE(wait_process_gone(pid, 1s));
}

TEST(SocatPtyMissing, NoSocatOnPathSaysSo) {
    TempDir empty;
    TempDir dir;
    ScopedEnv path("PATH", empty.path().string());
    SocatPty pty(dir.path());
    EXPECT_FALSE(pty.ready());
    EXPECT_NE(pty.error().find("socat"), std::string::npos) << pty.error();
}

}  // namespace
}  // namespace plenwarth::test
