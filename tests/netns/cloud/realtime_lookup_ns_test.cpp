// The realtime connection's name lookup against a resolver that never
// answers, inside the test namespaces (tests/support/netns/run_in_netns.sh):
// the lookup is bounded by the connect time-out and given up on a stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cloud/realtime.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/stand_in.hpp"
#include "support/core/temp_dir.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::cloud {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUrl = "wss://slow.test/realtime/v1/websocket?apikey=k&vsn=1.0.0";

// A resolver on 127.0.0.1:53 that takes queries and never answers (the
// namespace's resolver waits 5 s for an answer); it touches `seen` at the
// first query.
test::StandIn silent_resolver(const std::filesystem::path& seen) {
    return test::StandIn({"/usr/bin/python3", "-c",
                          "import socket,sys,time\n"
                          "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                          "s.bind(('127.0.0.1',53))\n"
                          "print('ready 53',flush=True)\n"
                          "s.recvfrom(2048)\n"
                          "open(sys.argv[1],'w').close()\n"
                          "time.sleep(60)\n",
                          seen.string()});
}

TEST(RealtimeLookupNs, AHangingLookupEndsAtTheConnectTimeOutOrOnAStop) {
    PLENWARTH_REQUIRE_NETNS();
    test::TempDir dir;
    const auto seen = dir.path() / "queried";
    {
        auto resolver = silent_resolver(seen);
        ASSERT_TRUE(resolver.ok()) << resolver.error();
        RealtimeOptions opts;
        opts.connect_timeout = 300ms;
        // Before the resolver's own 5 s: the connection's time-out.
        auto ch = RealtimeChannel::open(kUrl, opts);
        ASSERT_FALSE(ch);
        EXPECT_TRUE(ch.error().timed_out) << ch.error().text;
    }
    std::filesystem::remove(seen);
    auto resolver = silent_resolver(seen);
    ASSERT_TRUE(resolver.ok()) << resolver.error();
    // A stop request while the lookup waits ends the open at once.
    std::stop_source stop;
    std::optional<PhxConnectError> err;
    std::jthread opener([&] {
        auto ch = realtime_connector()(kUrl, 15s, stop.get_token());
        if (!ch) err = ch.error();
    });
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(seen); }, 20s));
    stop.request_stop();
    opener.join();
    ASSERT_TRUE(err);
    EXPECT_FALSE(err->timed_out);
    EXPECT_EQ(err->text, "连接已取消");
}

}  // namespace
}  // namespace plenwarth::cloud
