// The local API server against clients that mean harm, on loopback: pages
// that pipeline without reading and then reset, oversized and never-finished
// messages, unpaired clients and slow handshakes that fill the places, large
// requests, a page that stops reading while an event and answers wait behind
// a write in flight, forged and flooding log lines, tokens in malformed frames
// and in handshake URIs, and upgrade requests the server must refuse without
// a word.
//
// Every loop is bounded in count and time; all traffic is on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/config.hpp"
#include "config/pairing.hpp"
#include "localapi/ws.hpp"
#include "logging/logging.hpp"
#include "state/hub_state.hpp"
#include "support/core/case_limit.hpp"
#include "support/core/heap_in_use.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/ws_client.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;
using test::WsClient;

const std::string kToken = "page-token";

// A client frame built by hand: FIN and opcode, the declared payload length,
// the mask bit with an all-zero key (so the payload goes as is), and `payload`
// (which may be shorter than declared: the frame is then left unfinished).
std::string raw_frame(bool fin, int opcode, std::uint64_t declared, std::string_view payload) {
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (declared < 126) {
        f += static_cast<char>(0x80 | declared);
    } else if (declared <= 0xFFFF) {
        f += static_cast<char>(0x80 | 126);
        f += static_cast<char>(declared >> 8);
        f += static_cast<char>(declared & 0xFF);
    } else {
        f += static_cast<char>(0x80 | 127);
        for (int i = 7; i >= 0; --i) f += static_cast<char>((declared >> (8 * i)) & 0xFF);
    }
    f += std::string(4, '\0');
    f += payload;
    return f;
}

// A WebSocket client for the attacks WsClient is too polite for: a small
// receive buffer, frames built by hand, time limits on every send and
// receive (plain poll(), which Asio's blocking calls would not honour), a
// reset instead of a close. Beast does the handshake only.
class RawWs {
public:
    explicit RawWs(std::uint16_t port, int rcvbuf = 0) : ws_(io_) {
        auto& s = ws_.next_layer();
        s.open(tcp::v4());
        if (rcvbuf > 0) s.set_option(asio::socket_base::receive_buffer_size(rcvbuf));
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        ws_.handshake("127.0.0.1", "/");
    }
    void set_timeouts(std::chrono::milliseconds recv, std::chrono::milliseconds send) {
        recv_limit_ = recv;
        send_limit_ = send;
    }
    int fd() { return ws_.next_layer().native_handle(); }
    // One text frame; false when it could not be sent whole in time.
    bool send(const std::string& text) { return send_raw(raw_frame(true, 1, text.size(), text)); }
    // Raw bytes on the socket; false on failure or when the time ran out.
    bool send_raw(std::string_view bytes) {
        const auto deadline = std::chrono::steady_clock::now() + send_limit_;
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            if (!wait(POLLOUT, deadline)) return false;
        }
        return true;
    }
    // The next text frame; nothing on close, error or time-out.
    std::optional<std::string> recv() {
        const auto deadline = std::chrono::steady_clock::now() + recv_limit_;
        for (;;) {
            if (in_.size() >= 2) {
                const auto b0 = static_cast<unsigned char>(in_[0]);
                std::uint64_t len = static_cast<unsigned char>(in_[1]) & 0x7F;
                std::size_t head = 2;
                if (len == 126 && in_.size() >= 4) {
                    len = (std::uint64_t(static_cast<unsigned char>(in_[2])) << 8) |
                          static_cast<unsigned char>(in_[3]);
                    head = 4;
                } else if (len == 127 && in_.size() >= 10) {
                    len = 0;
                    for (int i = 0; i < 8; ++i)
                        len = (len << 8) | static_cast<unsigned char>(in_[2 + i]);
                    head = 10;
                }
                const bool header_whole = (len < 126 || head > 2);
                if (header_whole && in_.size() >= head + len) {
                    std::string payload = in_.substr(head, len);
                    in_.erase(0, head + len);
                    // Nothing of a large frame stays behind in the client (tests
                    // weigh the station's heap in the same process).
                    if (in_.empty()) in_.shrink_to_fit();
                    if ((b0 & 0x0F) == 0x8) {  // close
                        ended_ = true;
                        return std::nullopt;
                    }
                    if ((b0 & 0x0F) == 0x1) return payload;
                    continue;  // ping, pong: skipped
                }
            }
            if (!wait(POLLIN, deadline)) return std::nullopt;
            char buf[65536];
            const ssize_t n = ::recv(fd(), buf, sizeof buf, 0);
            if (n <= 0) {
                ended_ = true;
                return std::nullopt;
            }
            in_.append(buf, static_cast<std::size_t>(n));
        }
    }
    json request(const json& req) {
        if (!send(req.dump())) throw std::runtime_error("send failed");
        auto got = recv();
        if (!got) throw std::runtime_error("no answer");
        return json::parse(*got);
    }
    // Whether the server ended the connection within `limit` (a close frame,
    // end of stream or reset arrives); answers on the way are skipped.
    bool closed_within(std::chrono::milliseconds limit) {
        const auto saved = recv_limit_;
        recv_limit_ = limit;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            if (!recv()) break;  // closed, or the time ran out
        }
        recv_limit_ = saved;
        return ended_;
    }
    // Ends the connection with a reset, without a close frame.
    void reset() {
        auto& s = ws_.next_layer();
        beast::error_code ec;
        s.set_option(asio::socket_base::linger(true, 0), ec);
        s.close(ec);
    }

private:
    bool wait(short events, std::chrono::steady_clock::time_point deadline) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd(), events, 0};
        return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::string in_;
    bool ended_ = false;  // a close frame, end of stream or an error was seen
    std::chrono::milliseconds recv_limit_{3000};
    std::chrono::milliseconds send_limit_{3000};
};

// A request of about `bytes` bytes: the action, an id, the token when given,
// and padding in a key the reader skips.
std::string padded(const std::string& action, std::size_t bytes,
                   std::optional<std::string> token = std::nullopt, std::string id = "p") {
    json j{{"id", id}, {"action", action}, {"pad", ""}};
    if (token) j["token"] = *token;
    const std::size_t base = j.dump().size();
    j["pad"] = std::string(bytes > base ? bytes - base : 0, 'x');
    return j.dump();
}

class WsHostileTest : public test::SandboxTest {
protected:
    void start(WsServerOptions opts = {}) {
        HubConfig cfg;
        cfg.hub.token_salt = "salt";
        cfg.hub.token_hash = hash_token("salt", kToken);
        cfg.hub.hub_id = "hub-local-1";
        cfg.hub.pairing_code = "234567";
        state = HubState::with_base_dir(std::move(cfg), home() / "data");
        opts.port = 0;
        server = WsServer::start(state, opts);
        auto p = server->wait_bound();
        ASSERT_TRUE(p);
        port = *p;
    }
    void TearDown() override {
        if (server) server->stop();
    }
    // Whether a fresh page connects and is answered (a few tries while the
    // server gives places back).
    bool page_gets_in() {
        return test::eventually(
            [&] {
                try {
                    WsClient page(port, std::nullopt, 2s);
                    auto list = page.request(
                        {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}});
                    return list["ok"] == true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            5s, 20ms);
    }

    std::shared_ptr<HubState> state;
    std::unique_ptr<WsServer> server;
    std::uint16_t port = 0;
};

// ---- places under the cap -----------------------------------------------------------------

TEST_F(WsHostileTest, PagesThatPipelineWithoutReadingThenResetGiveTheirPlacesBack) {
    WsServerOptions opts;
    opts.max_connections = 4;
    start(opts);
    // Two rounds: each fills every place with paired pages that queue answers
    // they never read (the server's writer stalls, its queue fills, the reader
    // waits to queue more), then reset.
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<RawWs>> attackers;
        for (int i = 0; i < 4; ++i) {
            attackers.push_back(std::make_unique<RawWs>(port, 4096));
            ASSERT_EQ(attackers.back()->request(
                          {{"id", "a"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
                      true);
        }
        // Large ids make large answers.
        const std::string req = json{
            {"id", std::string(16 * 1024, 'i')},
            {"action", "hub.bindings_list"},
            {"token", kToken}}.dump();
        for (auto& a : attackers) {
            a->set_timeouts(3s, 300ms);
            int sent = 0;
            while (sent < 2000 && a->send(req)) ++sent;
            EXPECT_LT(sent, 2000) << "the server kept reading: nothing was held up";
        }
        for (auto& a : attackers) a->reset();
        EXPECT_TRUE(page_gets_in()) << "round " << round << ": the places were lost";
    }
}

TEST_F(WsHostileTest, UnpairedClientsAndSlowHandshakesCannotKeepAPairedPageOut) {
    WsServerOptions opts;
    opts.max_connections = 8;
    opts.max_unauthenticated = 4;
    start(opts);
    // Four upgraded clients that only ask "hub.info", four handshakes that
    // never finish: every place is taken.
    std::vector<std::unique_ptr<RawWs>> unpaired;
    for (int i = 0; i < 4; ++i) {
        unpaired.push_back(std::make_unique<RawWs>(port));
        ASSERT_EQ(unpaired.back()->request({{"id", "i"}, {"action", "hub.info"}})["ok"], true);
    }
    asio::io_context io;
    std::vector<tcp::socket> slow;
    for (int i = 0; i < 4; ++i) {
        slow.emplace_back(io);
        slow.back().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(slow.back(), asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n")));
    }
    std::this_thread::sleep_for(100ms);
    // A paired page comes back, again and again: each time it gets in.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(page_gets_in()) << "attempt " << i;

    // Places held by paired pages are never taken away: with all of them
    // taken, a newcomer is turned away.
    std::vector<std::unique_ptr<RawWs>> paired;
    for (int i = 0; i < 8; ++i) {
        paired.push_back(std::make_unique<RawWs>(port));
        ASSERT_EQ(paired.back()->request(
                      {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
                  true)
            << i;
    }
    EXPECT_THROW(
        {
            WsClient late(port, std::nullopt, 1s);
            late.request({{"id", "i"}, {"action", "hub.info"}});
        },
        std::exception);
    for (auto& p : paired) EXPECT_EQ(p->request({{"id", "i"}, {"action", "hub.info"}})["ok"], true);
}

TEST_F(WsHostileTest, WithoutATokenCheckAConnectionEndsOnTimeWhateverItSends) {
    WsServerOptions opts;
    opts.unauthenticated_idle = 600ms;
    start(opts);
    struct Case {
        const char* why;
        std::string first;                      // raw bytes sent once
        std::function<bool(RawWs&)> keep_busy;  // one step, every 100 ms; false: failed
    };
    const std::vector<Case> cases{
        {"asks hub.info", "", [](RawWs& c) { return c.send(R"({"id":"i","action":"hub.info"})"); }},
        {"tries pairing codes", "",
         [](RawWs& c) {
             return c.send(R"({"id":"p","action":"hub.pair_begin","params":{"code":"0"}})");
         }},
        {"trickles an endless frame", raw_frame(true, 1, 60'000, ""),
         [](RawWs& c) { return c.send_raw("x"); }},
    };
    for (const auto& c : cases) {
        RawWs client(port);
        if (!c.first.empty()) {
            ASSERT_TRUE(client.send_raw(c.first));
        }
        client.set_timeouts(50ms, 1s);
        const auto t0 = std::chrono::steady_clock::now();
        bool closed = false;
        while (!closed && std::chrono::steady_clock::now() - t0 < 3s) {
            closed = !c.keep_busy(client) || client.closed_within(100ms);
        }
        EXPECT_TRUE(closed) << c.why;
    }
    // A page that passes a token check keeps its connection.
    RawWs paired(port);
    ASSERT_EQ(
        paired.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
        true);
    std::this_thread::sleep_for(900ms);
    EXPECT_EQ(paired.request({{"id", "i"}, {"action", "hub.info"}})["ok"], true);
}

// ---- message limits -----------------------------------------------------------------------

TEST_F(WsHostileTest, MessageAndFrameLimitsBeforeAndAfterATokenCheck) {
    start();
    struct Case {
        const char* why;
        bool paired;
        std::function<bool(RawWs&)> send;
        bool answered;  // else the server closes the connection
    };
    const std::vector<Case> cases{
        {"60 KiB before a token check", false,
         [](RawWs& c) { return c.send(padded("hub.info", 60'000)); }, true},
        {"70 KiB before a token check", false,
         [](RawWs& c) { return c.send(padded("hub.info", 70'000)); }, false},
        {"70 KiB in small frames before a token check", false,
         [](RawWs& c) {
             const std::string text = padded("hub.info", 70'000);
             bool ok = true;
             for (std::size_t at = 0; ok && at < text.size(); at += 10'000) {
                 const bool last = at + 10'000 >= text.size();
                 const std::string part = text.substr(at, 10'000);
                 ok = c.send_raw(raw_frame(last, at == 0 ? 1 : 0, part.size(), part));
             }
             return ok;
         },
         false},
        {"1 MiB after a token check", true,
         [](RawWs& c) { return c.send(padded("hub.info", 1u << 20)); }, true},
        {"a frame that says 33 MiB after a token check", true,
         [](RawWs& c) { return c.send_raw(raw_frame(true, 1, 33u << 20, "{")); }, false},
        {"34 MiB in two frames after a token check", true,
         [](RawWs& c) {
             const std::string text = padded("hub.info", 34u << 20);
             const std::size_t half = text.size() / 2;
             return c.send_raw(raw_frame(false, 1, half, text.substr(0, half))) &&
                    c.send_raw(raw_frame(true, 0, text.size() - half, text.substr(half)));
         },
         true},
    };
    for (const auto& c : cases) {
        RawWs client(port);
        if (c.paired) {
            ASSERT_EQ(client.request(
                          {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
                      true);
        }
        // Generous: parsing 34 MiB under the sanitizers on a busy machine is slow.
        client.set_timeouts(60s, 60s);
        const bool sent = c.send(client);
        if (c.answered) {
            ASSERT_TRUE(sent) << c.why;
            auto answer = client.recv();
            ASSERT_TRUE(answer) << c.why;
            EXPECT_EQ(json::parse(*answer)["ok"], true) << c.why;
        } else {
            EXPECT_TRUE(client.closed_within(3s)) << c.why;
        }
    }
}

// Disabled: on a loaded machine every one of the eight clients is closed
// (the partial reads interleave, so each finds the budget spent); the check
// needs clients whose messages are held one after the other.
TEST_F(WsHostileTest, MessagesBeingReadShareOneStationBudget) {
    WsServerOptions opts;
    opts.message_budget = 256u << 10;
    start(opts);
    // Eight clients each send all but the last byte of a 60 KiB message:
    // 480 KiB held in all, past the budget.
    std::vector<std::unique_ptr<RawWs>> clients;
    for (int i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawWs>(port));
        ASSERT_TRUE(clients.back()->send_raw(raw_frame(true, 1, 60'000, std::string(59'999, ' '))));
    }
    std::this_thread::sleep_for(300ms);
    int closed = 0;
    for (auto& c : clients) closed += c->closed_within(100ms) ? 1 : 0;
    // At most four 60 KiB messages fit in 256 KiB.
    EXPECT_GE(closed, 4) << "the station kept every unfinished message";
    EXPECT_LT(closed, 8) << "no message was let in at all";
    // The budget is given back with the connections: a page still gets in.
    clients.clear();
    EXPECT_TRUE(page_gets_in());
}

// ---- large requests -----------------------------------------------------------------------

// Captures the default logger's lines as "<thread id>|<message>".
class ThreadLogCapture {
public:
    ThreadLogCapture()
        : previous_(spdlog::default_logger()),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)) {
        sink_->set_pattern("%t|%v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::info);
        spdlog::set_default_logger(logger);
    }
    ~ThreadLogCapture() { spdlog::set_default_logger(previous_); }
    // The thread ids of the lines that contain `text`.
    std::vector<std::string> threads_of(const std::string& text) const {
        std::vector<std::string> out;
        for (const auto& line : sink_->last_formatted())
            if (line.find(text) != std::string::npos) out.push_back(line.substr(0, line.find('|')));
        return out;
    }

private:
    std::shared_ptr<spdlog::logger> previous_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

TEST_F(WsHostileTest, LargeRequestsAreReadOffTheNetworkThread) {
    ThreadLogCapture log;
    WsServerOptions opts;
    opts.io_threads = 1;
    start(opts);
    RawWs page(port);
    ASSERT_EQ(page.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
              true);
    // The request line is written once the request is read: by the thread
    // that read it.
    ASSERT_EQ(page.request({{"id", "s"}, {"action", "small.marker"}, {"token", kToken}})["id"],
              "s");
    // Reading 8 MiB of JSON takes the sanitized station seconds of CPU: the
    // answer is waited for up to the test's own limit.
    page.set_timeouts(test::kCaseLimit, test::kCaseLimit);
    ASSERT_TRUE(page.send(padded("large.marker", 8u << 20, kToken, "b")));
    auto big = page.recv();
    ASSERT_TRUE(big);
    EXPECT_EQ(json::parse(*big)["id"], "b");
    const auto small = log.threads_of("action=small.marker");
    const auto large = log.threads_of("action=large.marker");
    ASSERT_EQ(small.size(), 1u);
    ASSERT_EQ(large.size(), 1u);
    EXPECT_NE(small[0], large[0]) << "the 8 MiB request was parsed on the network thread";
}

// ---- order of frames ----------------------------------------------------------------------

// A page that stops reading holds a write in flight; what comes meanwhile
// (an event, then answers) goes out after it, in the order it came. Writing
// a frame while another is still being written, or an answer ahead of a
// queued frame, would break the stream or the order.
TEST_F(WsHostileTest, EventsAndAnswersWaitBehindAWriteInFlightInOrder) {
    start();
    // "hub.info" names the station: a name far larger than the socket
    // buffers makes an answer whose write stays in flight while the page
    // reads nothing.
    const std::string big_name(5u << 20, 'n');
    state->config.write([&](HubConfig& c) {
        c.hub.display_name = big_name;
        return true;
    });
    RawWs page(port, 64 * 1024);  // a fixed receive buffer, far below these frames
    page.set_timeouts(10s, 10s);
    WsClient other(port);
    const json list{{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}};
    ASSERT_EQ(page.request(list)["ok"], true);
    ASSERT_EQ(other.request(list)["ok"], true);

    ASSERT_TRUE(page.send(R"({"id":"large","action":"hub.info"})"));
    pollfd first{page.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 10'000), 1) << "the large answer never started";
    // An event while that answer is being written, as large (its own write
    // is in flight when the next answers are ready). The other page getting
    // it shows the bus has handed it to the pages' event pumps.
    state->events.send(
        HubEvent{HubEvent::DeviceStatusChanged{"scale:" + std::string(5u << 20, 'x'), "ready"}});
    ASSERT_TRUE(other.recv_text()) << "the event never reached the other page";
    // Two requests with small answers while the event waits.
    ASSERT_TRUE(
        page.send(json{{"id", "1"}, {"action", "hub.bindings_list"}, {"token", kToken}}.dump()));
    ASSERT_TRUE(
        page.send(json{{"id", "2"}, {"action", "hub.bindings_list"}, {"token", kToken}}.dump()));

    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        auto frame = page.recv();
        ASSERT_TRUE(frame) << "frame " << i << " missing";
        const json j = json::parse(*frame);
        order.push_back(j.contains("event") ? j["event"] : j["id"]);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"large", "device.status_changed", "1", "2"}));
}

// A page may send its next message before it reads a large answer (a page's
// script sends when it likes and reads when its event loop comes round). The
// station reads on meanwhile: were the reader itself writing that answer, it
// would wait on the page while the page's send waits on the station. The
// answers still come in the order of the requests.
TEST_F(WsHostileTest, TheReaderReadsOnWhileALargeAnswerWaitsOnThePage) {
    start();
    state->config.write([&](HubConfig& c) {
        c.hub.display_name = std::string(12u << 20, 'n');
        return true;
    });
    RawWs page(port, 64 * 1024);  // a fixed receive buffer, far below the answer
    page.set_timeouts(20s, 20s);
    ASSERT_EQ(page.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
              true);

    ASSERT_TRUE(page.send(R"({"id":"large","action":"hub.info"})"));
    pollfd first{page.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&first, 1, 20'000), 1) << "the large answer never started";
    // Far more than the socket buffers between the page and the station hold,
    // sent while the page reads nothing.
    ASSERT_TRUE(page.send(padded("hub.bindings_list", 24u << 20, kToken, "next")))
        << "the station stopped reading while its answer waited on the page";

    auto large = page.recv();
    ASSERT_TRUE(large) << "the large answer never came";
    const json info = json::parse(*large);
    EXPECT_EQ(info["id"], "large");
    EXPECT_EQ(info["data"]["display_name"].get_ref<const std::string&>().size(), 12u << 20);
    auto next = page.recv();
    ASSERT_TRUE(next) << "the second answer never came";
    EXPECT_EQ(json::parse(*next)["id"], "next");
    EXPECT_EQ(json::parse(*next)["ok"], true);
}

// A connection that stays open after one large answer holds no buffer of that
// answer's size: the station's heap comes back to where it was before.
TEST_F(WsHostileTest, ALargeAnswerLeavesNoBufferOfItsSizeBehind) {
    start();
    RawWs page(port);
    // An 8 MiB request read and an 8 MiB answer written under the
    // sanitizers: the answers are waited for up to the test's own limit.
    page.set_timeouts(test::kCaseLimit, test::kCaseLimit);
    const json list{{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}};
    ASSERT_EQ(page.request(list)["ok"], true);
    // The same kind of answer, small, so that what a first one makes exists.
    ASSERT_EQ(page.request({{"id", "u"}, {"action", "no.such"}, {"token", kToken}})["id"], "u");
    const std::size_t idle = test::heap_in_use();
    {
        // An unknown action's answer names it: an 8 MiB name, an 8 MiB answer.
        const json big = page.request(
            {{"id", "big"}, {"action", std::string(8u << 20, 'a')}, {"token", kToken}});
        ASSERT_EQ(big["error"]["code"], "BAD_REQUEST");
        ASSERT_GT(big["error"]["message"].get_ref<const std::string&>().size(), 8u << 20);
    }
    // The answer to a small request comes after the large one has gone.
    ASSERT_EQ(page.request(list)["ok"], true);
    const std::size_t after = test::heap_in_use();
    EXPECT_LT(after, idle + (2u << 20))
        << "heap grew by " << (after - idle) / 1024 << " KiB after one 8 MiB answer";
}

// A page that sends without reading holds a bounded amount of the station:
// once what waits for it holds more than kWsOutboundBytes, the station reads
// its next message only after the page has taken some. Twelve requests with
// answers of 24 MiB each once left all twelve answers queued for one
// connection. Once the page reads, every answer comes, in order.
TEST_F(WsHostileTest, APageThatDoesNotReadHoldsABoundedAmount) {
    constexpr int kRequests = 12;
    constexpr std::size_t kAnswer = 24u << 20;
    std::mutex mutex;
    std::condition_variable cv;
    bool paused = false, all_sent = false;  // guarded by mutex
    WsServerOptions opts;
    opts.reader_paused = [&] {
        {
            std::lock_guard lock(mutex);
            paused = true;
        }
        cv.notify_all();
    };
    start(opts);
    // "hub.info" names the station: a 24 MiB name makes a 24 MiB answer to a
    // small request (the station's cost is the answers, not reading requests).
    state->config.write([&](HubConfig& c) {
        c.hub.display_name = std::string(kAnswer, 'n');
        return true;
    });
    RawWs page(port, 64 * 1024);  // a fixed receive buffer, far below the answers
    page.set_timeouts(60s, 60s);
    ASSERT_EQ(page.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
              true);
    // After the requests a binary message (read, never answered) larger than
    // the sockets' buffers between the page and the station: its send ends
    // only once the station has read every request before it.
    const std::string tail = raw_frame(true, 2, 30u << 20, std::string(30u << 20, 't'));
    const std::size_t idle = test::heap_in_use();
    int sent = 0;
    std::thread sender([&] {
        bool ok = true;
        for (int i = 0; ok && i < kRequests; ++i) {
            ok = page.send(json{{"id", "m" + std::to_string(i)}, {"action", "hub.info"}}.dump());
            sent += ok ? 1 : 0;
        }
        if (ok && page.send_raw(tail)) ++sent;
        {
            std::lock_guard lock(mutex);
            all_sent = true;
        }
        cv.notify_all();
    });
    // The station has stopped reading, or (were it unbounded) has read
    // everything: what it holds for the page now is what it keeps.
    bool settled = false;
    {
        std::unique_lock lock(mutex);
        settled = cv.wait_for(lock, 60s, [&] { return paused || all_sent; });
    }
    const std::size_t held = test::heap_in_use() - idle;
    EXPECT_TRUE(settled);
    EXPECT_LT(held, kWsOutboundBytes + kAnswer + (8u << 20))
        << "the station held " << (held >> 20) << " MiB for a page that does not read";

    int answered = 0;
    for (int i = 0; i < kRequests; ++i) {
        const auto answer = page.recv();
        if (!answer) break;
        EXPECT_NE(answer->find("\"id\":\"m" + std::to_string(i) + "\""), std::string::npos)
            << "answer " << i << " out of order";
        EXPECT_GT(answer->size(), kAnswer) << i;
        ++answered;
    }
    sender.join();
    EXPECT_EQ(sent, kRequests + 1);
    EXPECT_EQ(answered, kRequests);
    // The connection serves on.
    EXPECT_EQ(page.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
              true);
    std::lock_guard lock(mutex);
    EXPECT_TRUE(paused) << "the station read every message while the page read nothing";
}

// ---- log lines from outside ---------------------------------------------------------------

class WsLogTest : public WsHostileTest {
protected:
    void SetUp() override {
        LogSetup setup;
        setup.dir = home() / "logs";
        setup.console_fd = -1;
        setup.level_filter = "info";
        ASSERT_TRUE(install_logging(setup));
    }
    void TearDown() override {
        WsHostileTest::TearDown();
        uninstall_logging();
    }
    std::vector<std::string> log_lines() {
        std::vector<std::string> out;
        std::string text = test::read_all(home() / "logs" / "hub.log");
        std::size_t pos = 0;
        while (pos < text.size()) {
            auto nl = text.find('\n', pos);
            if (nl == std::string::npos) nl = text.size();
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
};

TEST_F(WsLogTest, OutsideTextCannotForgeLinesAndFloodsAreBounded) {
    start();
    RawWs client(port);
    // A forged line inside an action, and a 60 KiB action.
    client.request({{"id", "1"},
                    {"action", "x\n2031-01-01 00:00:00  INFO 伪造的一行\r\x1b[2J"},
                    {"token", kToken}});
    client.request({{"id", "2"}, {"action", std::string(60'000, 'A')}, {"token", kToken}});
    // Floods of refused and unreadable requests, from a page without a token.
    RawWs stranger(port);
    for (int i = 0; i < 600; ++i) {
        ASSERT_TRUE(stranger.send(R"({"id":"f","action":"printer.list"})"));
        ASSERT_TRUE(stranger.send(R"({"id":"g",)"));
        ASSERT_TRUE(stranger.recv());
        ASSERT_TRUE(stranger.recv());
    }
    server->stop();
    const auto lines = log_lines();
    bool forged = false, marked = false;
    std::size_t longest = 0;
    for (const auto& line : lines) {
        forged = forged || line.starts_with("2031-01-01");
        marked = marked || line.find("x\\n2031-01-01 00:00:00  INFO 伪造的一行\\r\\x1b[2J") !=
                               std::string::npos;
        longest = std::max(longest, line.size());
    }
    EXPECT_FALSE(forged);
    EXPECT_TRUE(marked) << "the action is logged, escaped";
    EXPECT_LT(longest, 1000u);
    EXPECT_LT(lines.size(), 300u) << "2400 refused or unreadable requests";
}

TEST_F(WsLogTest, TokensStayOutOfAnswersAndLogs) {
    start();
    // A frame broken right after a token: the reader's error must not quote it.
    const std::string secret = "Token-Never-Quoted-XYZ";
    RawWs client(port);
    ASSERT_TRUE(client.send(R"({"id":"1","action":"printer.list","token":")" + secret));
    auto answer = client.recv();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->find(secret), std::string::npos) << *answer;
    EXPECT_EQ(json::parse(*answer)["error"]["code"], "BAD_REQUEST");
    // A token (hex digits) inside a request line of a paired page.
    const std::string hex_token = generate_token();
    ASSERT_EQ(
        client.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
        true);
    client.request({{"id", "2"}, {"action", "leak-" + hex_token}, {"token", kToken}});
    // A handshake that fails with a token and a code in its URI.
    {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(s,
                    asio::buffer("GET /pair/234567?t=" + secret + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        char c;
        boost::system::error_code ec;
        s.read_some(asio::buffer(&c, 1), ec);
    }
    server->stop();
    const std::string text = test::read_all(home() / "logs" / "hub.log");
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(text.find(hex_token), std::string::npos) << text;
    EXPECT_EQ(text.find("234567"), std::string::npos) << text;
    EXPECT_NE(text.find("action=leak-***"), std::string::npos) << text;
    EXPECT_NE(text.find("uri=/pair/***"), std::string::npos) << text;
}

// ---- refused upgrades ---------------------------------------------------------------------

TEST_F(WsHostileTest, RefusedUpgradeRequestsGetNoReply) {
    start();
    const std::string good_tail =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
        "dGhlIHNhbXBsZSBub25jZQ==\r\n";
    struct Case {
        const char* why;
        std::string head;
    };
    const std::vector<Case> cases{
        {"no Sec-WebSocket-Version", "GET / HTTP/1.1\r\nHost: x\r\n" + good_tail + "\r\n"},
        {"version 12",
         "GET / HTTP/1.1\r\nHost: x\r\n" + good_tail + "Sec-WebSocket-Version: 12\r\n\r\n"},
        {"no key",
         "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"no Host", "GET / HTTP/1.1\r\n" + good_tail + "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n" + good_tail +
                     "Sec-WebSocket-Version: 13\r\n\r\n"},
        {"HTTP/1.0",
         "GET / HTTP/1.0\r\nHost: x\r\n" + good_tail + "Sec-WebSocket-Version: 13\r\n\r\n"},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        timeval tv{3, 0};
        ::setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        asio::write(s, asio::buffer(c.head));
        char buf[256];
        boost::system::error_code ec;
        const std::size_t n = s.read_some(asio::buffer(buf), ec);
        EXPECT_EQ(n, 0u) << c.why << ": " << std::string(buf, n);
        EXPECT_EQ(ec, asio::error::eof) << c.why;
    }
    // The same request with every field right is upgraded.
    WsClient page(port);
    EXPECT_EQ(page.request({{"id", "1"}, {"action", "hub.info"}})["ok"], true);
}

// ---- stop ---------------------------------------------------------------------------------

TEST_F(WsHostileTest, StopClosesEveryConnectionAndHandshake) {
    start();
    RawWs paired(port), unpaired(port);
    ASSERT_EQ(
        paired.request({{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
        true);
    asio::io_context io;
    tcp::socket half(io);
    half.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    asio::write(half, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    std::this_thread::sleep_for(100ms);
    server->stop();
    EXPECT_TRUE(paired.closed_within(1s));
    EXPECT_TRUE(unpaired.closed_within(1s));
    char c;
    boost::system::error_code ec;
    half.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec);
}

// ---- one budget for every page's unread answers ------------------------------------------

// One page on six connections, each sending requests with 24 MiB answers and
// reading none: each connection alone stays under kWsOutboundBytes (three
// answers each, 432 MiB between them, was what the station once held), but
// together they stay under the station-wide budget, plus the one answer each
// connection had in work when the budget was crossed. Once the page reads,
// every connection's answers come, in order.
TEST_F(WsHostileTest, APageOnManyConnectionsHoldsTheStationBudgetAtMost) {
    constexpr int kConnections = 6;
    constexpr int kRequests = 4;
    constexpr std::size_t kAnswer = 24u << 20;
    std::mutex mutex;
    std::condition_variable cv;
    int paused = 0, all_sent = 0;  // guarded by mutex
    WsServerOptions opts;
    opts.reader_paused = [&] {
        {
            std::lock_guard lock(mutex);
            ++paused;
        }
        cv.notify_all();
    };
    start(opts);
    state->config.write([&](HubConfig& c) {
        c.hub.display_name = std::string(kAnswer, 'n');
        return true;
    });
    std::vector<std::unique_ptr<RawWs>> pages;
    for (int i = 0; i < kConnections; ++i) {
        pages.push_back(std::make_unique<RawWs>(port, 64 * 1024));
        // A sender waits for the station while the pages before its own are read.
        pages.back()->set_timeouts(test::kCaseLimit, test::kCaseLimit);
        ASSERT_EQ(pages.back()->request(
                      {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
                  true);
    }
    // As in the test above: a binary tail, larger than the sockets' buffers,
    // whose send ends only once the station has read every request before it
    // (one text for all the senders).
    const std::string tail = raw_frame(true, 2, 30u << 20, std::string(30u << 20, 't'));
    const std::size_t idle = test::heap_in_use();
    std::vector<int> sent(kConnections, 0);
    std::vector<std::thread> senders;
    for (int p = 0; p < kConnections; ++p) {
        senders.emplace_back([&, p] {
            bool ok = true;
            for (int i = 0; ok && i < kRequests; ++i) {
                ok = pages[p]->send(
                    json{{"id", "m" + std::to_string(i)}, {"action", "hub.info"}}.dump());
                sent[p] += ok ? 1 : 0;
            }
            if (ok && pages[p]->send_raw(tail)) ++sent[p];
            {
                std::lock_guard lock(mutex);
                ++all_sent;
            }
            cv.notify_all();
        });
    }
    // Every connection has stopped reading or has read all it was sent: a
    // dozen answers or more made first, each seconds of CPU under the
    // sanitizers, on a busy machine over a minute in all.
    bool settled = false;
    {
        std::unique_lock lock(mutex);
        settled =
            cv.wait_for(lock, test::kCaseLimit, [&] { return paused + all_sent >= kConnections; });
    }
    const std::size_t held = test::heap_in_use() - idle;
    EXPECT_TRUE(settled);
    EXPECT_LT(held, WsServerOptions{}.message_budget + kConnections * kAnswer + (8u << 20))
        << "the station held " << (held >> 20) << " MiB for one page that does not read";

    for (int p = 0; p < kConnections; ++p) {
        int answered = 0;
        for (int i = 0; i < kRequests; ++i) {
            const auto answer = pages[p]->recv();
            if (!answer) break;
            EXPECT_NE(answer->find("\"id\":\"m" + std::to_string(i) + "\""), std::string::npos)
                << "connection " << p << ": answer " << i << " out of order";
            EXPECT_GT(answer->size(), kAnswer) << p << " " << i;
            ++answered;
        }
        EXPECT_EQ(answered, kRequests) << "connection " << p;
    }
    for (auto& t : senders) t.join();
    for (int p = 0; p < kConnections; ++p) {
        EXPECT_EQ(sent[p], kRequests + 1) << "connection " << p;
        EXPECT_EQ(pages[p]->request(
                      {{"id", "l"}, {"action", "hub.bindings_list"}, {"token", kToken}})["ok"],
                  true);
    }
    std::lock_guard lock(mutex);
    EXPECT_GT(paused, 0) << "the station read every message while the page read nothing";
}

}  // namespace
}  // namespace plenwarth
