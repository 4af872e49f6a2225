#include "camera/vision_discovery/enumerate.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "camera/onvif.hpp"
#include "camera/vision_discovery/scope.hpp"
#include "camera/vision_discovery/worker.hpp"

namespace plenwarth::vision_discovery {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// Longest single wait before the stop token is looked at again.
constexpr milliseconds kStopSlice{50};

milliseconds until(SteadyClock::time_point deadline) {
    auto now = SteadyClock::now();
    if (now >= deadline) return milliseconds{0};
    return std::chrono::duration_cast<milliseconds>(deadline - now);
}

EnumerateFailure failure(JobFailure reason, std::string stage, std::vector<std::uint16_t> tried,
                         std::optional<std::string> code = std::nullopt,
                         std::optional<std::uint16_t> http_status = std::nullopt) {
    EnumerateFailure f;
    f.reason = reason;
    f.detail.stage = std::move(stage);
    f.detail.tried_ports = std::move(tried);
    f.detail.code = std::move(code);
    f.detail.http_status = http_status;
    return f;
}

}  // namespace

std::vector<std::uint16_t> candidate_onvif_ports(std::optional<std::uint16_t> configured,
                                                 std::span<const std::uint16_t> usual) {
    std::vector<std::uint16_t> ports;
    if (configured) ports.push_back(*configured);
    for (auto p : usual)
        if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
    if (ports.size() > 4) ports.resize(4);
    return ports;
}

std::vector<std::uint16_t> candidate_onvif_ports(std::optional<std::uint16_t> configured) {
    return candidate_onvif_ports(configured, kUsualOnvifPorts);
}

bool tcp_connects(const boost::asio::ip::address& address, std::uint16_t port, milliseconds limit,
                  std::stop_token stop) {
    sockaddr_storage sa{};
    socklen_t len = 0;
    if (address.is_v4()) {
        auto* in = reinterpret_cast<sockaddr_in*>(&sa);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        auto bytes = address.to_v4().to_bytes();
        std::memcpy(&in->sin_addr, bytes.data(), bytes.size());
        len = sizeof(sockaddr_in);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        auto v6 = address.to_v6();
        auto bytes = v6.to_bytes();
        std::memcpy(&in6->sin6_addr, bytes.data(), bytes.size());
        in6->sin6_scope_id = static_cast<std::uint32_t>(v6.scope_id());
        len = sizeof(sockaddr_in6);
    }
    int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = false;
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
    if (rc == 0) {
        ok = true;
    } else if (errno == EINPROGRESS) {
        const auto deadline = SteadyClock::now() + limit;
        for (;;) {
            if (stop.stop_requested()) break;
            auto left = until(deadline);
            if (left == milliseconds{0}) break;
            pollfd p{fd, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(std::min(left, kStopSlice).count()));
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            int err = 0;
            socklen_t elen = sizeof err;
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) == 0 && err == 0;
            break;
        }
    }
    ::close(fd);
    return ok;
}

EnumerateFailure listing_failure(const OnvifError& error, std::vector<std::uint16_t> tried) {
    switch (error.kind) {
        case OnvifError::Kind::Unreachable:
            return failure(JobFailure::NvrUnreachable, "enumerate", std::move(tried));
        case OnvifError::Kind::AuthRejected:
            return failure(JobFailure::AuthFailed, "onvif_auth", std::move(tried));
        case OnvifError::Kind::HttpStatus:
            return failure(JobFailure::EnumUnsupported, "enumerate", std::move(tried), std::nullopt,
                           error.status);
        case OnvifError::Kind::Other: break;
    }
    // The device's own text is never passed on.
    return failure(JobFailure::EnumUnsupported, "enumerate", std::move(tried),
                   error.text == "no_stream_uri" ? "no_stream_uri" : "onvif_no_response");
}

EnumerateResult AdapterEnumerator::enumerate(const std::string& /*host*/,
                                             std::optional<std::uint16_t> port,
                                             const std::vector<boost::asio::ip::address>& addresses,
                                             const RtspCredentials& credentials,
                                             std::stop_token stop) const {
    const auto deadline = SteadyClock::now() + limits_.search;
    const std::optional<RtspCredentials> creds = credentials;
    std::vector<std::uint16_t> tried;
    bool connected = false;
    std::optional<std::string> service;

    for (auto p : candidate_onvif_ports(port, limits_.usual_ports)) {
        if (SteadyClock::now() >= deadline || stop.stop_requested()) break;
        tried.push_back(p);
        for (const auto& addr : addresses) {
            if (SteadyClock::now() >= deadline || stop.stop_requested()) break;
            if (!tcp_connects(addr, p, limits_.connect, stop)) continue;
            connected = true;
            std::string url = "http://" + host_for_url(addr.to_string()) + ":" + std::to_string(p);
            auto info = probe_device(url, creds, limits_.probe);
            if (info) {
                service = std::move(url);
                break;
            }
            if (info.error().kind == OnvifError::Kind::AuthRejected)
                return std::unexpected(
                    failure(JobFailure::AuthFailed, "onvif_auth", std::move(tried)));
        }
        if (service) break;
    }
    if (!service) {
        if (!connected)
            return std::unexpected(
                failure(JobFailure::NvrUnreachable, "tcp_connect", std::move(tried)));
        return std::unexpected(
            failure(JobFailure::EnumUnsupported, "onvif_probe", std::move(tried)));
    }

    auto timed_out = [&] {
        return std::unexpected(
            failure(JobFailure::NvrUnreachable, "enumerate", std::move(tried), "enum_timeout"));
    };
    auto left = until(deadline);
    if (left == milliseconds{0}) return timed_out();
    // Each request gets at most the time left; the listing as a whole is
    // waited for until the deadline and then left to end by those limits.
    const auto request_limit = std::min<milliseconds>(left, kOnvifRequestTimeout);
    Worker<std::expected<std::vector<DiscoveredChannel>, OnvifError>> listing(
        [url = *service, creds, request_limit](std::stop_token st) {
            return OnvifAdapter::enumerate_all(url, creds, request_limit, st);
        });
    for (;;) {
        if (stop.stop_requested()) return timed_out();
        auto now = SteadyClock::now();
        if (now >= deadline) return timed_out();
        if (listing.wait_until(std::min(deadline, now + kStopSlice))) break;
    }
    auto got = listing.take();
    if (!got) return std::unexpected(listing_failure(OnvifError::other({}), std::move(tried)));
    if (!*got) return std::unexpected(listing_failure(got->error(), std::move(tried)));
    return std::move(**got);
}

}  // namespace plenwarth::vision_discovery
