// The LAN retrieval endpoint on loopback, driven by raw TCP clients: the exact
// bytes of every answer, and the limits a silent, slow or surplus client meets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/time.hpp"
#include "packvideo/pv_standalone/lan_retrieval.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth::pv_standalone {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const UtcTime kNow = *parse_rfc3339("2026-03-01T08:00:00Z");
constexpr const char* kToken = "4f1c0a9b7e6d5c4b3a29180716253443f1c0a9b7e6d5c4b3a2918071625344a";

// A connected loopback client whose reads give up after 20 s; `source` is the
// loopback address it connects from.
class RawClient {
public:
    explicit RawClient(std::uint16_t port, int receive_buffer = 0, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        timeval tv{20, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~RawClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool connected() const { return connected_; }
    bool send(std::string_view bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    // Up to `max` bytes (fewer at the end of the stream).
    std::string read_some(std::size_t max) {
        std::string out(max, '\0');
        std::size_t got = 0;
        while (got < max) {
            const ssize_t n = ::recv(fd_, out.data() + got, max - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }
    // Everything until the server closes; `timed_out` when a read waited 20 s.
    struct Rest {
        std::string bytes;
        bool timed_out = false;
    };
    Rest read_to_end() {
        Rest rest;
        char buf[65536];
        // Each turn takes bytes or ends; the receive time-out bounds a wait.
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                rest.bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            rest.timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            return rest;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// Connections that keep every place of the endpoint taken, as an attacker
// would: `per_source` from each of `sources`, each either silent or sending
// one byte and keeping the connection through its refusal. A connection the
// endpoint ends (a reset) is opened again at once from the same source. The
// holders run on a thread of their own until stop(), for at most 60 s and
// 500,000 new connections.
class Holders {
public:
    enum class Kind { Silent, OneByte };

    Holders(std::uint16_t port, const std::vector<std::string>& sources, std::size_t per_source,
            Kind kind)
        : port_(port), kind_(kind) {
        for (const auto& source : sources)
            for (std::size_t i = 0; i < per_source; ++i) conns_.push_back({-1, source, false});
        for (auto& c : conns_) open(c);
        thread_ = std::thread([this] { run(); });
    }
    ~Holders() { stop(); }
    Holders(const Holders&) = delete;
    Holders& operator=(const Holders&) = delete;

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (auto& c : conns_)
            if (c.fd >= 0) ::close(c.fd);
        conns_.clear();
    }
    // Waits until every holder has read the whole refusal to its byte.
    bool wait_all_refused(std::chrono::seconds limit) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return refused_ == conns_.size(); });
    }
    // Connections opened again after the endpoint ended one.
    std::size_t reopened() const { return reopened_; }

private:
    struct Conn {
        int fd;
        std::string source;
        bool refused;  // the refusal was read to its end; the connection is kept
    };

    void open(Conn& c) {
        c.refused = false;
        c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, c.source.c_str(), &from.sin_addr);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port_);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(c.fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            ::connect(c.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            (kind_ == Kind::OneByte && ::send(c.fd, "G", 1, MSG_NOSIGNAL) != 1)) {
            ::close(c.fd);
            c.fd = -1;
        }
    }
    void reopen(Conn& c) {
        {
            std::lock_guard lock(mu_);
            if (c.refused) --refused_;
        }
        if (c.fd >= 0) ::close(c.fd);
        ++reopened_;
        open(c);
    }
    // Each turn waits at most 100 ms; the deadline and the count end it.
    void run() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<pollfd> fds(conns_.size());
        while (!stop_ && reopened_ < 500'000 && std::chrono::steady_clock::now() < until) {
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                if (conns_[i].fd < 0) reopen(conns_[i]);
                fds[i] = {conns_[i].fd, static_cast<short>(conns_[i].refused ? 0 : POLLIN), 0};
            }
            if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (std::size_t i = 0; i < conns_.size(); ++i) {
                auto& c = conns_[i];
                if (fds[i].revents & (POLLERR | POLLHUP)) {
                    reopen(c);
                    continue;
                }
                if (!(fds[i].revents & POLLIN)) continue;
                char sink[512];
                const ssize_t n = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT);
                if (n > 0) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
                if (n < 0) {
                    reopen(c);
                    continue;
                }
                // The end of the refusal: the place stays held while it drains.
                std::lock_guard lock(mu_);
                c.refused = true;
                ++refused_;
                cv_.notify_all();
            }
        }
    }

    std::uint16_t port_;
    Kind kind_;
    std::vector<Conn> conns_;  // the holders' thread's once it runs
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> reopened_{0};
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t refused_ = 0;  // guarded by mu_
    std::thread thread_;
};

// A GET of the job's copy with the right token.
std::string fetch_request(std::string_view job) {
    return "GET /retrieval/" + std::string(job) + " HTTP/1.1\r\nAuthorization: Bearer " + kToken +
           "\r\n\r\n";
}

std::string text_reply(std::string_view status, std::string_view body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string ok_head(std::uint64_t length) {
    return "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " +
           std::to_string(length) + "\r\nConnection: close\r\n\r\n";
}

RetrievalCopy record(const std::string& job, UtcTime expires, std::string file_name = {}) {
    return RetrievalCopy{.job_id = job,
                         .segment_local_id = "seg-" + job,
                         .file_name = file_name.empty() ? job + ".mp4" : file_name,
                         .sha256 = std::string(64, 'a'),
                         .request_token_hash = sha256_hex(kToken),
                         .expires_at = expires,
                         .created_at = kNow - 1h};
}

void write_file(const fs::path& path, std::string_view bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

class LanRetrieval : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(copies_dir(dir_.path())); }

    std::unique_ptr<LanRetrievalServer> start(LanRetrievalOptions opts = {}) {
        opts.data_dir = dir_.path();
        opts.bind_address = "127.0.0.1";
        opts.port = 0;
        opts.clock = clock_;
        auto server = serve_lan_retrieval(std::move(opts));
        port_ = server->wait_bound().value_or(0);
        return server;
    }
    fs::path copy_path(const std::string& name) const { return copies_dir(dir_.path()) / name; }
    // The job "big" with a copy of `size` zero bytes (a sparse file), larger
    // than what the loopback buffers hold.
    bool big_copy(std::uint64_t size) {
        std::ofstream(copy_path("big.mp4"), std::ios::binary).close();
        fs::resize_file(copy_path("big.mp4"), size);
        return save_copies(dir_.path(), {record("big", kNow + 1h)}).has_value();
    }
    // The job "job1" (a 4-byte copy) on a server that waits a minute for a
    // request; none when the record cannot be saved.
    std::unique_ptr<LanRetrievalServer> serve_job1_patiently() {
        write_file(copy_path("job1.mp4"), "clip");
        if (!save_copies(dir_.path(), {record("job1", kNow + 1h)})) return nullptr;
        LanRetrievalOptions opts;
        opts.first_read_limit = 60s;
        return start(opts);
    }
    std::string exchange(std::string_view request, const char* source = nullptr) {
        RawClient c(port_, 0, source);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(request));
        auto rest = c.read_to_end();
        EXPECT_FALSE(rest.timed_out);
        return rest.bytes;
    }

    test::TempDir dir_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(kNow);
    std::uint16_t port_ = 0;
};

TEST_F(LanRetrieval, EveryRequestGetsItsExactAnswer) {
    std::string clip(100'000, '\0');
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>(i * 7 + 3);
    write_file(copy_path("job1.mp4"), clip);
    write_file(copy_path("old.mp4"), clip);
    write_file(copy_path("elsewhere.mp4"), clip);
    write_file(dir_.path() / "outside.mp4", "outside");
    fs::create_symlink(dir_.path() / "outside.mp4", copy_path("linked.mp4"));
    fs::create_directory(copy_path("folder.mp4"));
    ASSERT_TRUE(save_copies(
        dir_.path(), {record("job1", kNow + 1h), record("old", kNow), record("gone", kNow + 1h),
                      record("renamed", kNow + 1h, "elsewhere.mp4"), record("linked", kNow + 1h),
                      record("folder", kNow + 1h)}));
    LanRetrievalOptions opts;
    opts.unauthorized_limit = 1000;  // many rows answer 401, all from 127.0.0.1
    auto server = start(opts);
    ASSERT_NE(port_, 0);

    const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n";
    const std::string ok = ok_head(clip.size()) + clip;
    const std::string e405 = text_reply("405 Method Not Allowed", "method not allowed");
    const std::string e404 = text_reply("404 Not Found", "not found");
    const std::string e401 = text_reply("401 Unauthorized", "invalid request token");
    const std::string expired = text_reply("410 Gone", "copy expired");
    const std::string missing = text_reply("410 Gone", "copy file missing");
    struct Case {
        const char* why;
        std::string request;
        std::string answer;
    };
    const Case cases[] = {
        {"the right token", "GET /retrieval/job1 HTTP/1.1\r\n" + auth + "\r\n", ok},
        {"lines ended by LF alone",
         "GET /retrieval/job1 HTTP/1.1\n" + auth.substr(0, auth.size() - 2) + "\n\n", ok},
        {"HEAD", "HEAD /retrieval/job1 HTTP/1.1\r\n" + auth + "\r\n", e405},
        {"the method in lower case", "get /retrieval/job1 HTTP/1.1\r\n" + auth + "\r\n", e405},
        {"an empty request line", "\r\n" + auth + "\r\n", e405},
        {"no trailing slash", "GET /retrieval HTTP/1.1\r\n" + auth + "\r\n", e404},
        {"another path", "GET /job1 HTTP/1.1\r\n" + auth + "\r\n", e404},
        {"no path", "GET\r\n" + auth + "\r\n", e404},
        {"an empty job id", "GET /retrieval/ HTTP/1.1\r\n" + auth + "\r\n", e401},
        {"a query after the job id", "GET /retrieval/job1?x=1 HTTP/1.1\r\n" + auth + "\r\n", ok},
        {"more path after the job id", "GET /retrieval/job1/extra HTTP/1.1\r\n" + auth + "\r\n",
         ok},
        {"an escaped job id is not decoded", "GET /retrieval/job%31 HTTP/1.1\r\n" + auth + "\r\n",
         e401},
        {"a job id of another case", "GET /retrieval/JOB1 HTTP/1.1\r\n" + auth + "\r\n", e401},
        {"an unknown job", "GET /retrieval/job2 HTTP/1.1\r\n" + auth + "\r\n", e401},
        {"no authorization", "GET /retrieval/job1 HTTP/1.1\r\nHost: x\r\n\r\n", e401},
        {"an empty bearer token", "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: Bearer \r\n\r\n",
         e401},
        {"a wrong token", "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n", e401},
        {"the token with one digit less",
         "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken).substr(1) +
             "\r\n\r\n",
         e401},
        {"the scheme word in lower case",
         "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: bearer " + std::string(kToken) +
             "\r\n\r\n",
         e401},
        {"the header name in capitals",
         "GET /retrieval/job1 HTTP/1.1\r\nAUTHORIZATION: Bearer " + std::string(kToken) +
             "\r\n\r\n",
         ok},
        {"white space around the value",
         "GET /retrieval/job1 HTTP/1.1\r\nauthorization:   Bearer " + std::string(kToken) +
             " \t\r\n\r\n",
         ok},
        {"a space before the colon",
         "GET /retrieval/job1 HTTP/1.1\r\nAuthorization : Bearer " + std::string(kToken) +
             "\r\n\r\n",
         e401},
        {"two authorization lines, the first not Bearer",
         "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: Basic eDp5\r\n" + auth + "\r\n", e401},
        {"two authorization lines, the first right",
         "GET /retrieval/job1 HTTP/1.1\r\n" + auth + "Authorization: Bearer x\r\n\r\n", ok},
        {"the header scan goes past the empty line",
         "GET /retrieval/job1 HTTP/1.1\r\nHost: x\r\n\r\n" + auth, ok},
        {"a Range header is ignored",
         "GET /retrieval/job1 HTTP/1.1\r\nRange: bytes=10-20\r\n" + auth + "\r\n", ok},
        {"expired, the right token", "GET /retrieval/old HTTP/1.1\r\n" + auth + "\r\n", expired},
        {"expired, a wrong token", "GET /retrieval/old HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n",
         e401},
        {"the copy file deleted", "GET /retrieval/gone HTTP/1.1\r\n" + auth + "\r\n", missing},
        {"a record naming another file", "GET /retrieval/renamed HTTP/1.1\r\n" + auth + "\r\n",
         missing},
        {"a copy that is a symbolic link", "GET /retrieval/linked HTTP/1.1\r\n" + auth + "\r\n",
         missing},
        {"a copy that is a folder", "GET /retrieval/folder HTTP/1.1\r\n" + auth + "\r\n", missing},
    };
    for (const auto& c : cases) EXPECT_EQ(exchange(c.request), c.answer) << c.why;
}

TEST_F(LanRetrieval, TokensAreFreshLowercaseHex) {
    const auto a = generate_lan_access_token();
    const auto b = generate_lan_access_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        EXPECT_EQ(t.size(), 64u);
        EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    }
}

TEST_F(LanRetrieval, ARecordsFileThatCannotBeReadAnswersUnauthorized) {
    write_file(copy_path("job1.mp4"), "clip");
    write_file(dir_.path() / "standalone-retrievals.json", "{not json");
    auto server = start();
    EXPECT_EQ(exchange(fetch_request("job1")),
              text_reply("401 Unauthorized", "invalid request token"));
}

TEST_F(LanRetrieval, ASilentClientIsClosedWithoutAReply) {
    write_file(copy_path("job1.mp4"), "clip");
    ASSERT_TRUE(save_copies(dir_.path(), {record("job1", kNow + 1h)}));
    LanRetrievalOptions opts;
    opts.first_read_limit = 200ms;
    auto server = start(opts);
    RawClient silent(port_);
    ASSERT_TRUE(silent.connected());
    const auto rest = silent.read_to_end();
    EXPECT_FALSE(rest.timed_out);
    EXPECT_EQ(rest.bytes, "");
    // The listener goes on serving.
    EXPECT_EQ(exchange(fetch_request("job1")), ok_head(4) + "clip");
}

// A client that stops reading holds its connection only for the stall limit,
// and one that takes a trickle only for the reply's total time (its size at
// the floor rate plus the grace).
TEST_F(LanRetrieval, AStalledOrSlowReaderIsDropped) {
    constexpr std::uint64_t kSize = 64u << 20;
    ASSERT_TRUE(big_copy(kSize));
    struct Case {
        const char* why;
        std::chrono::milliseconds stall;
        std::uint64_t floor_rate;
        std::chrono::milliseconds grace;
    };
    const Case cases[] = {
        {"the stall limit", 300ms, 16u << 10, 60s},
        {"the reply's total time", 120s, 1ull << 40, 300ms},
    };
    for (const auto& c : cases) {
        LanRetrievalOptions opts;
        opts.stall_limit = c.stall;
        opts.reply_floor_rate = c.floor_rate;
        opts.reply_grace = c.grace;
        auto server = start(opts);
        RawClient slow(port_, 4096);
        ASSERT_TRUE(slow.connected()) << c.why;
        ASSERT_TRUE(slow.send(fetch_request("big"))) << c.why;
        // The copy is on its way; then the client takes nothing more.
        ASSERT_EQ(slow.read_some(ok_head(kSize).size()), ok_head(kSize)) << c.why;
        ASSERT_TRUE(server->wait_open_connections(0, 20s)) << c.why;
        const auto rest = slow.read_to_end();
        EXPECT_FALSE(rest.timed_out) << c.why;
        EXPECT_LT(rest.bytes.size(), kSize) << c.why;
    }
}

// A copy that shrinks while it is sent ends the connection short of its
// Content-Length instead of sending forever.
TEST_F(LanRetrieval, ACopyThatEndsEarlyClosesTheConnection) {
    constexpr std::uint64_t kSize = 64u << 20;
    ASSERT_TRUE(big_copy(kSize));
    auto server = start();
    RawClient reader(port_, 4096);
    ASSERT_TRUE(reader.connected());
    ASSERT_TRUE(reader.send(fetch_request("big")));
    const std::string head = reader.read_some(ok_head(kSize).size());
    ASSERT_EQ(head, ok_head(kSize));
    fs::resize_file(copy_path("big.mp4"), 1u << 20);
    const auto rest = reader.read_to_end();
    EXPECT_FALSE(rest.timed_out);
    EXPECT_LT(rest.bytes.size(), kSize);
    EXPECT_TRUE(server->wait_open_connections(0, 20s));
}

// Every place taken by connections that are being served: one more is closed
// without a reply, and the places come free after.
TEST_F(LanRetrieval, AConnectionOverTheLimitIsClosedWithoutAReply) {
    constexpr std::uint64_t kSize = 64u << 20;
    ASSERT_TRUE(big_copy(kSize));
    LanRetrievalOptions opts;
    opts.max_connections = 3;
    auto server = start(opts);
    // Readers that take the head and then stall hold their places.
    std::vector<std::unique_ptr<RawClient>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<RawClient>(port_, 4096));
        ASSERT_TRUE(held.back()->connected());
        ASSERT_TRUE(held.back()->send(fetch_request("big")));
        ASSERT_EQ(held.back()->read_some(ok_head(kSize).size()), ok_head(kSize));
    }
    ASSERT_TRUE(server->wait_open_connections(3, 20s));
    RawClient surplus(port_);
    ASSERT_TRUE(surplus.connected());
    const auto refused = surplus.read_to_end();
    EXPECT_FALSE(refused.timed_out);
    EXPECT_EQ(refused.bytes, "");
    ASSERT_TRUE(server->wait_open_connections(3, 20s));
    held.clear();
    ASSERT_TRUE(server->wait_open_connections(0, 20s));
    RawClient after(port_, 4096);
    ASSERT_TRUE(after.connected());
    ASSERT_TRUE(after.send(fetch_request("big")));
    EXPECT_EQ(after.read_some(ok_head(kSize).size()), ok_head(kSize));
}

// Silent connections from many hosts, every place taken: each newcomer takes
// the place of the oldest connection that has sent nothing, so downloads
// from a ninth host go through and the held ones that do speak are served.
TEST_F(LanRetrieval, ASilentCrowdGivesWayToNewcomers) {
    auto server = serve_job1_patiently();
    ASSERT_TRUE(server);
    const LanRetrievalOptions opts;
    ASSERT_EQ(opts.max_connections, 64u);
    ASSERT_EQ(opts.max_per_source, 8u);
    std::vector<std::unique_ptr<RawClient>> silent;
    std::vector<std::string> sources;
    const auto hold_silent = [&](const std::string& source) {
        silent.push_back(std::make_unique<RawClient>(port_, 0, source.c_str()));
        sources.push_back(source);
        return silent.back()->connected() && server->wait_open_connections(64, 20s);
    };
    for (int host = 0; host < 8; ++host) {
        const std::string source = "127.0.0." + std::to_string(10 + host);
        for (int i = 0; i < 8; ++i) {
            silent.push_back(std::make_unique<RawClient>(port_, 0, source.c_str()));
            sources.push_back(source);
            ASSERT_TRUE(silent.back()->connected());
            ASSERT_TRUE(server->wait_open_connections(silent.size(), 20s));
        }
    }
    const std::string request = fetch_request("job1");
    constexpr int kDownloads = 5;
    for (int i = 0; i < kDownloads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(exchange(request, "127.0.0.30"), ok_head(4) + "clip");
        // The oldest silent one went, without a word.
        const auto gone = silent[static_cast<std::size_t>(i)]->read_to_end();
        EXPECT_FALSE(gone.timed_out);
        EXPECT_EQ(gone.bytes, "");
        ASSERT_TRUE(server->wait_open_connections(63, 20s));
        // Its host fills the place again: every place is taken once more.
        ASSERT_TRUE(hold_silent(sources[static_cast<std::size_t>(i)]));
    }
    // A held one that speaks now is served.
    ASSERT_TRUE(silent.back()->send(request));
    EXPECT_EQ(silent.back()->read_to_end().bytes, ok_head(4) + "clip");
}

// Every place held by hosts that open a connection again as soon as the
// endpoint ends one: a newcomer takes the place of a connection that has not
// sent a whole request, whether it is still silent or sent a byte and now
// drains its refusal: of the host whose connections were closed the most in
// the last minute, then of the host that holds the most places, then the
// oldest. So the downloads of another host all go through: against eight
// hosts of eight connections that send one byte, and against silent holders
// (eight of eight, or 64 of one place each) when that host sends its request
// 50 ms after connecting (while the holders' new connections keep coming).
TEST_F(LanRetrieval, HoldersOfEveryPlaceCannotKeepAnotherHostOut) {
    write_file(copy_path("job1.mp4"), "clip");
    ASSERT_TRUE(save_copies(dir_.path(), {record("job1", kNow + 1h)}));
    const LanRetrievalOptions defaults;
    ASSERT_EQ(defaults.max_connections, 64u);
    ASSERT_EQ(defaults.max_per_source, 8u);
    std::vector<std::string> eight, many;
    for (int host = 0; host < 8; ++host) eight.push_back("127.0.0." + std::to_string(10 + host));
    for (int host = 1; host <= 64; ++host) many.push_back("127.0.1." + std::to_string(host));
    struct Case {
        const char* why;
        const std::vector<std::string>& sources;
        std::size_t per_source;
        Holders::Kind kind;
        std::chrono::milliseconds pause;  // between the other host's connect and its request
    };
    const Case cases[] = {
        {"eight holders that send one byte", eight, 8, Holders::Kind::OneByte, 0ms},
        {"eight silent holders, the request 50 ms after the connect", eight, 8,
         Holders::Kind::Silent, 50ms},
        {"64 silent holders of one place, the request 50 ms after the connect", many, 1,
         Holders::Kind::Silent, 50ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Waits long enough that no holder's place comes free by itself.
        LanRetrievalOptions opts;
        opts.first_read_limit = 60s;
        opts.drain_limit = 60s;
        auto server = start(opts);
        Holders holders(port_, c.sources, c.per_source, c.kind);
        ASSERT_TRUE(server->wait_open_connections(64, 20s));
        if (c.kind == Holders::Kind::OneByte) ASSERT_TRUE(holders.wait_all_refused(20s));
        constexpr int kDownloads = 10;
        int served = 0;
        for (int i = 0; i < kDownloads; ++i) {
            RawClient ninth(port_, 0, "127.0.0.30");
            ASSERT_TRUE(ninth.connected());
            if (c.pause > 0ms) std::this_thread::sleep_for(c.pause);
            const bool sent = ninth.send(fetch_request("job1"));
            const int send_errno = errno;
            const auto rest = ninth.read_to_end();
            if (sent && rest.bytes == ok_head(4) + "clip")
                ++served;
            else
                ADD_FAILURE() << "download " << i << ": "
                              << (sent ? "sent" : std::strerror(send_errno))
                              << (rest.timed_out ? ", the answer timed out" : "") << ", got \""
                              << rest.bytes << "\"";
        }
        EXPECT_EQ(served, kDownloads);
        EXPECT_GT(holders.reopened(), 0u) << "holders gave way and came back";
    }
}

// A client whose request is longer than the one read the endpoint makes
// (header lines sent after the first piece, a request padded past 8 KiB)
// still gets the whole copy: the bytes it sends after the read must not turn
// the close into a reset that drops the reply's tail.
TEST_F(LanRetrieval, AClientThatSendsMoreThanTheReadGetsTheWholeCopy) {
    constexpr std::size_t kSize = 3u << 20;
    std::string clip(kSize, '\0');
    for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = static_cast<char>((i * 131) >> 3);
    write_file(copy_path("job1.mp4"), clip);
    ASSERT_TRUE(save_copies(dir_.path(), {record("job1", kNow + 1h)}));
    auto server = start();
    const std::string first =
        "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n";
    struct Case {
        const char* why;
        std::string first_write;
        std::vector<std::string> later_writes;  // after the reply's head arrived
    };
    const Case cases[] = {
        {"header lines one write at a time",
         first,
         {"Host: station\r\n", "User-Agent: fetcher\r\n", "Accept: */*\r\n", "\r\n"}},
        {"a request padded past 8 KiB",
         first + "X-Pad: " + std::string(20'000, 'p') + "\r\n\r\n",
         {}},
    };
    for (const auto& c : cases) {
        RawClient client(port_, 4096);
        ASSERT_TRUE(client.connected()) << c.why;
        ASSERT_TRUE(client.send(c.first_write)) << c.why;
        ASSERT_EQ(client.read_some(ok_head(kSize).size()), ok_head(kSize)) << c.why;
        for (const auto& more : c.later_writes) ASSERT_TRUE(client.send(more)) << c.why;
        const auto rest = client.read_to_end();
        EXPECT_FALSE(rest.timed_out) << c.why;
        EXPECT_EQ(rest.bytes.size(), kSize) << c.why;
        EXPECT_EQ(sha256_hex(rest.bytes), sha256_hex(clip)) << c.why;
    }
}

// Idle connections from one host take its own places only: a download from
// another host goes through.
TEST_F(LanRetrieval, OneSourceCannotTakeEveryPlace) {
    auto server = serve_job1_patiently();
    ASSERT_TRUE(server);
    const LanRetrievalOptions opts;
    ASSERT_EQ(opts.max_per_source, 8u);
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 64; ++i) {
        idle.push_back(std::make_unique<RawClient>(port_, 0, "127.0.0.2"));
        ASSERT_TRUE(idle.back()->connected());
    }
    // The ninth and later were closed at once; eight stay held.
    ASSERT_TRUE(idle.back()->read_to_end().bytes.empty());
    ASSERT_TRUE(server->wait_open_connections(8, 20s));
    EXPECT_EQ(exchange(fetch_request("job1"), "127.0.0.3"), ok_head(4) + "clip");
}

// Repeated 401 answers shut their source out for the rest of the minute;
// other sources are served, and the source is again once the minute is over.
TEST_F(LanRetrieval, GuessesFromOneSourceAreSlowed) {
    write_file(copy_path("job1.mp4"), "clip");
    ASSERT_TRUE(save_copies(dir_.path(), {record("job1", kNow + 1h)}));
    auto server = start();
    const std::string wrong = "GET /retrieval/job1 HTTP/1.1\r\nAuthorization: Bearer x\r\n\r\n";
    const std::string e401 = text_reply("401 Unauthorized", "invalid request token");
    for (int i = 0; i < 10; ++i) ASSERT_EQ(exchange(wrong, "127.0.0.2"), e401) << i;
    EXPECT_EQ(exchange(fetch_request("job1"), "127.0.0.2"), "");
    EXPECT_EQ(exchange(fetch_request("job1"), "127.0.0.3"), ok_head(4) + "clip");
    clock_->advance(59s);
    EXPECT_EQ(exchange(fetch_request("job1"), "127.0.0.2"), "");
    clock_->advance(1s);
    EXPECT_EQ(exchange(fetch_request("job1"), "127.0.0.2"), ok_head(4) + "clip");
}

TEST_F(LanRetrieval, ATakenPortEndsTheListener) {
    test::LogCapture log;
    auto first = start();
    ASSERT_NE(port_, 0);
    EXPECT_EQ(log.count("info standalone LAN 调取端点已监听 :" + std::to_string(port_)), 1u);
    LanRetrievalOptions opts;
    opts.data_dir = dir_.path();
    opts.bind_address = "127.0.0.1";
    opts.port = port_;
    auto second = serve_lan_retrieval(opts);
    EXPECT_EQ(second->wait_bound(), std::nullopt);
    EXPECT_TRUE(second->finished());
    EXPECT_FALSE(first->finished());
    EXPECT_EQ(log.count("warning standalone LAN 调取端点监听失败（端口 " + std::to_string(port_) +
                        "）："),
              1u);
}

}  // namespace
}  // namespace plenwarth::pv_standalone
