// The relay channel's send limits against a loopback WebSocket peer that
// reads the raw bytes only when the test says so: a slow link, then a stuck
// one, on the manual clock.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.hpp"
#include "packvideo/cloud/b3_relay.hpp"
#include "support/core/loop_test_util.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Accepts one WebSocket connection on 127.0.0.1, then reads nothing unless
// asked; its receive buffer is kept small so the sender's frame backs up.
class SlowPeer {
public:
    SlowPeer() {
        acceptor_.open(tcp::v4());
        acceptor_.set_option(asio::socket_base::receive_buffer_size(16 << 10));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        thread_ = std::thread([this] {
            boost::system::error_code ec;
            acceptor_.accept(socket_, ec);
            if (!ec) ws_.accept(ec);
            accepted_.set_value(!ec);
        });
    }
    ~SlowPeer() {
        boost::system::error_code ec;
        socket_.close(ec);
        acceptor_.close(ec);
        if (thread_.joinable()) thread_.join();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    bool wait_accepted() {
        return accepted_future_.wait_for(20s) == std::future_status::ready &&
               accepted_future_.get();
    }
    // Reads `n` bytes of the raw stream, then waits (bounded) until the sender
    // has put more on the wire and the kernel has had time to acknowledge it.
    bool read(std::size_t n) {
        std::string buf(64 << 10, '\0');
        for (std::size_t got = 0; got < n;) {
            boost::system::error_code ec;
            const auto k =
                socket_.read_some(asio::buffer(buf.data(), std::min(buf.size(), n - got)), ec);
            if (ec) return false;
            got += k;
        }
        const bool more = test::eventually([&] {
            int waiting = 0;
            return ::ioctl(socket_.native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
        });
        std::this_thread::sleep_for(300ms);  // a delayed acknowledgement goes out
        return more;
    }

private:
    asio::io_context ctx_;
    tcp::acceptor acceptor_{ctx_};
    tcp::socket socket_{ctx_};
    websocket::stream<tcp::socket&> ws_{socket_};
    std::promise<bool> accepted_;
    std::future<bool> accepted_future_ = accepted_.get_future();
    std::thread thread_;
};

// Runs an io_context on a thread of its own until destroyed.
struct Runner {
    asio::io_context ctx;
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(ctx);
    std::thread thread{[this] { ctx.run(); }};
    ~Runner() {
        guard.reset();
        ctx.stop();
        thread.join();
    }
};

TEST(RelaySend, ASlowLinkKeepsTheSendAStuckOneEndsIt) {
    SlowPeer peer;
    auto clock = std::make_shared<ManualClock>();
    // More than the socket buffers of both ends hold.
    const std::string frame(32u << 20, 'v');
    std::atomic<bool> done{false};
    // Last: its thread ends (and the send's frame goes) before what it uses.
    Runner runner;
    auto& ctx = runner.ctx;
    auto sent = asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<Status> {
            auto conn = co_await RelayConn::connect(peer.url(), "t", clock);
            if (!conn) co_return fail("connect: " + conn.error());
            auto st = co_await (*conn)->send_binary(frame.data(), frame.size());
            done = true;
            co_return st;
        },
        asio::use_future);
    ASSERT_TRUE(peer.wait_accepted());
    ASSERT_TRUE(test::parked(*clock)) << "the send's limit is armed";

    // About 4 KB/s: every minute a quarter of a MiB moves. The send goes on.
    for (int minute = 0; minute < 3; ++minute) {
        ASSERT_TRUE(peer.read(256u << 10)) << minute;
        clock->advance(61s);
        ASSERT_TRUE(test::parked(*clock)) << "re-armed after minute " << minute;
        EXPECT_FALSE(done) << minute;
    }
    // Nothing moves any more: a stall span later (two at most, as one may
    // still see the last acknowledgement) the send fails.
    ASSERT_TRUE(test::advance_until(
        *clock, 61s, [&] { return done.load(); }, 3, 2s));
    const Status st = sent.get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "发送停滞");
}

}  // namespace
}  // namespace plenwarth
