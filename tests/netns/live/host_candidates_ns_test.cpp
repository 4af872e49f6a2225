// The station's WebRTC peer and the test viewer gather host candidates only:
// a whole session inside the test's network namespaces sends nothing to the
// SSDP group (a gateway search for a router-mapped candidate), on loopback
// or on the station's link.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "base/owned_fd.hpp"
#include "live/frame_ring.hpp"
#include "live/webrtc_peer.hpp"
#include "support/live/h264_pattern.hpp"
#include "support/live/webrtc_viewer.hpp"
#include "support/netns/netns.hpp"

namespace plenwarth::live {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSsdpGroup = "239.255.255.250";
constexpr std::uint16_t kSsdpPort = 1900;

// Binds `s` to the SSDP port and joins it to the group on lo and veth0,
// where a gateway search of the station would arrive (a sender's own
// multicast comes back to the joined sockets of its host).
void listen_ssdp(const OwnedFd& s) {
    ASSERT_GE(s.fd, 0) << errno;
    const int on = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(kSsdpPort);
    at.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(s.fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0) << errno;
    for (const char* link : {"lo", "veth0"}) {
        ip_mreqn join{};
        ::inet_pton(AF_INET, kSsdpGroup, &join.imr_multiaddr);
        join.imr_ifindex = static_cast<int>(::if_nametoindex(link));
        ASSERT_EQ(::setsockopt(s.fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join), 0)
            << link << ": " << errno;
    }
}

// The datagrams queued on `s`, without waiting (a multicast send on this
// host is queued at the joined sockets before the send returns).
std::vector<std::string> queued(const OwnedFd& s) {
    std::vector<std::string> got;
    char buf[2048];
    for (int i = 0; i < 256; ++i) {
        const auto n = ::recv(s.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0) break;
        got.emplace_back(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TEST(HostCandidates, ALiveSessionSendsNoGatewaySearch) {
    PLENWARTH_REQUIRE_NETNS();
    const OwnedFd listener(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_NO_FATAL_FAILURE(listen_ssdp(listener));
    ASSERT_EQ(queued(listener), std::vector<std::string>{});

    auto ring = std::make_shared<FrameRing>();
    for (const auto& u : test::h264_pattern_units(30, 30)) ring->push(u);
    PeerSettings settings;
    settings.local_ip_probe_address = "127.0.0.1";
    settings.offer_wait = 30s;  // the first offer of a process makes its certificate first
    settings.connect_deadline = 10s;
    settings.resolver = [](std::string_view, std::uint16_t) {
        return std::optional<std::string>();
    };
    auto peer = PeerThread::start(30, ring_frame_source(ring), settings);
    ASSERT_TRUE(peer);
    test::WebrtcViewer viewer;
    const auto offer = viewer.offer();
    ASSERT_FALSE(offer.empty());
    ASSERT_TRUE((*peer)->commands().send(PeerOffer{offer}));
    for (const auto& c : viewer.candidates(5s)) (*peer)->commands().send(PeerCandidate{c});
    // The answer comes once the peer's gathering is done, the first frame
    // once the connection stands.
    std::string answer;
    bool connected = false;
    for (int i = 0; i < 1000 && !connected; ++i) {
        auto got = (*peer)->events().recv_for(10s);
        auto* e = std::get_if<PeerEvent>(&got);
        ASSERT_TRUE(e) << "the peer's events stopped";
        ASSERT_FALSE(std::holds_alternative<PeerFailed>(*e)) << std::get<PeerFailed>(*e).sentence;
        if (auto* a = std::get_if<PeerAnswer>(e)) {
            answer = a->sdp;
            ASSERT_TRUE(viewer.accept_answer(answer)) << answer;
        }
        connected = std::holds_alternative<PeerConnected>(*e);
    }
    ASSERT_TRUE(connected);
    EXPECT_GE(viewer.wait_decoded(1, 10s), 1u)
        << "a frame decodes (more may have by the time it is counted)";
    EXPECT_TRUE((*peer)->close_and_join(3s));
    viewer.stop();

    const auto sent = queued(listener);
    EXPECT_TRUE(sent.empty()) << sent.size() << " datagrams to the group, the first:\n"
                              << sent.front();
    EXPECT_EQ(answer.find(" srflx "), std::string::npos) << answer;
}

}  // namespace
}  // namespace plenwarth::live
