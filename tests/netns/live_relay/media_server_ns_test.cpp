// The media-server stand-in as the station uses it: RTSP publishers and
// readers per path, the control API's routes, path hooks, pulled sources and
// the faults its environment asks for.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "support/core/temp_dir.hpp"
#include "support/live/relay_harness.hpp"

namespace plenwarth::test {
namespace {

using namespace std::chrono_literals;

// What one control API call came to. An HTTP answer of any status, 404 and 500 included, leaves
// error empty; a call that got no answer has status 0 and the client's error kind.
struct Reply {
    long status = 0;  // 0: no answer
    std::string body;
    std::optional<HttpError::Kind> error;
};

// Each call uses a client of its own, goes past any proxy and blocks until the answer or the
// timeout. A failed call is returned, not reported to gtest, so a test can expect it.
Reply api(std::string method, std::string route, std::string body = {},
          std::chrono::milliseconds timeout = 3s) {
    HttpRequest req;
    req.method = std::move(method);
    req.url = relay::api_url(route);
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.emplace_back("Content-Type", "application/json");
    req.timeout = timeout;
    req.no_proxy = true;
    auto res = HttpClient().send(req);
    if (!res) return {0, {}, res.error().kind};
    return {res->status, res->body, std::nullopt};
}

std::string live_path(std::string_view id = relay::kSessionId) { return "live/" + std::string(id); }
std::string cam_path(std::string_view id = relay::kCameraId) { return "cam/" + std::string(id); }
// The path's slash is encoded so that the whole name is one segment of an API route: "live/x"
// becomes "live%2Fx". Only the first slash is replaced, and there must be one, since replace
// throws when find returns npos.
std::string escaped(std::string_view path) {
    std::string out(path);
    out.replace(out.find('/'), 1, "%2F");
    return out;
}

// What `ffmpeg -c copy` reads from `url` in `seconds` of stream time: its
// distinct presentation times and their usual spacing.
struct ReadBack {
    std::size_t frames = 0;
    double median_spacing_ms = 0;
};

// ffmpeg copies the stream into its framemd5 listing, one text line per packet, and the figures
// come from the time column of that text. A run that fails gives zeros, which callers see as no
// frames. The process gets 20 s beyond the stream time for connecting and waiting for a picture.
ReadBack read_back(const std::string& url, int seconds) {
    ProcessOptions opts;
    opts.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error",    "-rtsp_transport",
                 "tcp",    "-i",           url,         "-t",       std::to_string(seconds),
                 "-c",     "copy",         "-f",        "framemd5", "-"};
    opts.timeout = std::chrono::seconds{seconds + 20};
    auto r = run_process(opts);
    if (!r || !r->success()) return {};
    // Milliseconds per timestamp tick. With 1/90000 a tick is 0.0111 ms, so frames 3000 ticks
    // apart are 33.33 ms apart. It stays 0 without a readable header, and the median is then 0
    // too.
    double tick_ms = 0;  // from the "#tb 0: 1/90000" header
    // The set drops repeated times and sorts the rest, so packets listed out of presentation order
    // still give true spacings.
    std::set<long long> pts;
    std::istringstream lines(r->out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("#tb 0:", 0) == 0) {
            long long num = 0, den = 0;
            if (std::sscanf(line.c_str(), "#tb 0: %lld/%lld", &num, &den) == 2 && den > 0)
                tick_ms = 1000.0 * static_cast<double>(num) / static_cast<double>(den);
            continue;
        }
        // The remaining header lines start with '#' too and carry no packet.
        if (line.empty() || line.front() == '#') continue;
        // A packet line begins with stream index, decoding time and presentation time, and the
        // third field is kept. stoll skips the padding blanks. The stream index is not looked at,
        // so the figures suit a source with a single stream.
        std::istringstream fields(line);
        std::string stream, dts, p;
        std::getline(fields, stream, ',');
        std::getline(fields, dts, ',');
        std::getline(fields, p, ',');
        pts.insert(std::stoll(p));
    }
    ReadBack out{pts.size(), 0};
    std::vector<long long> spacing;
    // The first test keeps std::next away from the end of an empty set. N times give N-1 spacings,
    // so a single frame leaves the list empty and the median 0.
    for (auto it = pts.begin(); it != pts.end() && std::next(it) != pts.end(); ++it)
        spacing.push_back(*std::next(it) - *it);
    if (!spacing.empty()) {
        // The median keeps the usual spacing when some frames are lost: 3000, 3000, 6000, 3000
        // still gives 3000. For an even number of spacings this takes the upper of the two middle
        // ones.
        std::nth_element(spacing.begin(), spacing.begin() + spacing.size() / 2, spacing.end());
        out.median_spacing_ms = tick_ms * static_cast<double>(spacing[spacing.size() / 2]);
    }
    return out;
}

std::size_t frames_read_back(const std::string& url, int seconds) {
    return read_back(url, seconds).frames;
}

// A program that could not be run comes back as a default-made result, without the reason, so
// callers judge by exit and output alone.
ProcessResult run(std::vector<std::string> argv, std::chrono::seconds timeout = 20s) {
    ProcessOptions opts;
    opts.argv = std::move(argv);
    opts.timeout = timeout;
    auto r = run_process(opts);
    return r ? *r : ProcessResult{};
}

// A listening socket on 127.0.0.1:`port` for the test's scope.
struct HeldPort {
    // -1 means the port is not held. The constructor reports nothing itself, so a test has to
    // check this before relying on the port.
    int fd = -1;
    explicit HeldPort(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Address reuse lets the bind succeed while connections of an earlier server on this port
        // are still in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    // The object owns its descriptor, and a copy would close it a second time; the busy-port test
    // therefore builds it in place with emplace.
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
};

TEST(MediaServerStandIn, ForkPublisherIsReadBackAtThirtyFramesASecond) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::ServerWithCamera rig(dir.path(), cam_path());
    ASSERT_TRUE(rig.publishing) << rig.server.log();

    // The frames keep the camera's spacing of 1/30 s. Their count allows for
    // frames lost on a heavily loaded machine (95 of 120 were seen once while
    // the whole suite ran), never for more than four seconds hold.
    const auto got_back = read_back(relay::rtsp_url(cam_path()), 4);
    // The bounds are 31.3 to 35.3 ms around 33.3, so a stream at 25 frames a second, 40 ms apart,
    // would fail. At the full rate four seconds hold 120 frames.
    EXPECT_NEAR(got_back.median_spacing_ms, 1000.0 / 30, 2.0);
    EXPECT_GE(got_back.frames, 80u);
    EXPECT_LE(got_back.frames, 130u);

    const auto got = api("GET", "paths/get/" + escaped(cam_path()));
    ASSERT_EQ(got.status, 200);
    const auto path = nlohmann::json::parse(got.body);
    EXPECT_EQ(path["ready"], true);
    EXPECT_GT(path["bytesReceived"].get<std::uint64_t>(), 0u);
    EXPECT_TRUE(path["readers"].is_array());
}

// The three publisher paths miss in different ways: a name that is no full id, a wrong prefix, and
// an id written in capital hex digits. The reader's path has the right form and is refused for
// want of a publisher.
TEST(MediaServerStandIn, RefusesPublishersAndReadersThePathsDoNotTake) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    // Publishers on paths no pattern takes.
    for (const std::string& path :
         std::vector<std::string>{"cam/abc", "other/" + std::string(relay::kCameraId),
                                  "cam/0F0E0D0C-0B0A-4909-8807-060504030201"}) {
        relay::ForkPublisher camera(path, {320, 180, 15});
        const auto end = camera.wait_exit(20s);
        ASSERT_TRUE(end) << path;
        EXPECT_FALSE(end->success()) << path;
        // The 404 in ffmpeg's error text shows that the server turned the path down, which a
        // failing exit alone would not tell from a lost connection.
        EXPECT_NE(camera.errors().find("404"), std::string::npos) << path;
    }
    // A reader of a path without a publisher.
    const auto read = run({"ffmpeg", "-hide_banner", "-rtsp_transport", "tcp", "-i",
                           relay::rtsp_url(cam_path()), "-t", "1", "-f", "null", "-"});
    EXPECT_FALSE(read.success());
    EXPECT_NE(read.err.find("404 Not Found"), std::string::npos) << read.err;
}

// The station starts a publisher as soon as the API answers its health
// probe: the RTSP listener is open by then.
TEST(MediaServerStandIn, ItsRtspListenerIsOpenOnceItsApiAnswers) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    const auto config = dir.path() / "mediamtx.yml";
    std::ofstream(config) << relay::station_config_text();
    // The server is spawned directly, so the API poll below is the one wait between its start and
    // the RTSP connect.
    auto child = Child::spawn({.argv = {relay::mediamtx_program().string(), config.string()}});
    ASSERT_TRUE(child) << child.error();
    bool healthy = false;
    // Up to 400 tries, each with a 200 ms limit and a 10 ms pause after a miss. While connections
    // are refused at once this is little more than 4 s; no answer and any status but 200 both
    // count as not yet.
    for (int i = 0; i < 400 && !healthy; ++i) {
        healthy = api("GET", "config/global/get", {}, 200ms).status == 200;
        if (!healthy) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(healthy) << "the API never answered";
    // There is one connect and no retry, since a retry would hide a listener that opens after the
    // API.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(relay::kRtspPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
        << "RTSP refused while the API answered: " << std::strerror(errno);
    ::close(fd);
}

// The rows run in order against one server and build on each other. The two malformed adds must
// leave no path behind, or the good add after them would get the 400 of an existing path; the
// deletes then take the server back to where it began.
TEST(MediaServerStandIn, ApiAnswersTheRoutesTheStationUses) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    const std::string add = "config/paths/add/" + escaped(live_path());
    const std::string get = "paths/get/" + escaped(live_path());
    const std::string del = "config/paths/delete/" + escaped(live_path());
    struct Row {
        const char* what;
        std::string method, route, body;
        long status;
    } rows[] = {
        {"health", "GET", "config/global/get", "", 200},
        {"missing path", "GET", get, "", 404},
        {"unknown member", "POST", add, R"({"source":"publisher","bogus":1})", 400},
        {"wrong type", "POST", add, R"({"source":"publisher","runOnReadyRestart":"yes"})", 400},
        {"add", "POST", add,
         R"({"source":"publisher","runOnReady":"true","runOnReadyRestart":true})", 200},
        {"existing path", "POST", add, R"({"source":"publisher"})", 400},
        {"added path", "GET", get, "", 200},
        {"delete", "DELETE", del, "", 200},
        {"deleted path", "GET", get, "", 404},
        {"delete again", "DELETE", del, "", 404},
        {"unknown route", "GET", "nothing/here", "", 404},
    };
    for (const auto& row : rows) {
        const auto reply = api(row.method, row.route, row.body);
        EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body;
        // The comparison is by text, as equal literals need not share a pointer. At this row the
        // path exists and nothing publishes into it, so it is found but not ready, with no bytes
        // and an empty array of readers.
        if (std::string_view(row.what) == "added path") {
            const auto path = nlohmann::json::parse(reply.body);
            EXPECT_EQ(path["name"], live_path());
            EXPECT_EQ(path["ready"], false);
            EXPECT_EQ(path["bytesReceived"], 0);
            EXPECT_EQ(path["readers"], nlohmann::json::array());
            const auto list = nlohmann::json::parse(api("GET", "paths/list").body);
            ASSERT_TRUE(list["items"].is_array());
            // The size is asserted before the first item is read, because indexing an empty
            // constant array is undefined.
            ASSERT_EQ(list["items"].size(), 1u);
            EXPECT_EQ(list["items"][0]["name"], live_path());
        }
    }
}

TEST(MediaServerStandIn, HookRunsInWordsWhileReadyAndRestartsAfterEachExit) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    const auto words = dir.path() / "words";
    // Each run appends one line: the number of arguments, then each argument closed by '|', as
    // printf repeats its format for all of them. The exit status 3 is picked so that it can be
    // recognised in the server's log.
    std::ofstream(dir.path() / "hook.sh") << "printf '%s|' \"$#\" \"$@\" >> '" << words.string()
                                          << "'\necho >> '" << words.string() << "'\nexit 3\n";
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    // The command mixes double quotes, single quotes, a bare word and a quoted URL. They have to
    // reach the script as four arguments with the quotes removed.
    const std::string hook =
        "/bin/sh " + (dir.path() / "hook.sh").string() +
        R"( "two words" 'single quoted' plain "https://relay/whip?token=s3cret")";
    const nlohmann::json body = {
        {"source", "publisher"}, {"runOnReady", hook}, {"runOnReadyRestart", true}};
    // The path and its hook are added before the camera starts, so the hook is in place when the
    // path becomes ready.
    ASSERT_EQ(api("POST", "config/paths/add/" + escaped(live_path()), body.dump()).status, 200);
    relay::ForkPublisher camera(live_path(), {320, 180, 15});

    const std::string prefix = "[path " + live_path() + "] runOnAvailable command ";
    // Two exits in the log mean that the hook was run again after its first exit.
    ASSERT_TRUE(server.wait_log(prefix + "exited (exit status 3)", 20s, 2)) << server.log();
    // Each exit follows its start, so both start lines are due by now and a second is enough.
    EXPECT_TRUE(server.wait_log(prefix + "started", 1s, 2));
    std::ifstream in(words);
    std::string first;
    std::getline(in, first);
    // The leading 4 is the argument count: a split inside "two words" would make it 5, and kept
    // quotes would show in the text.
    EXPECT_EQ(first, "4|two words|single quoted|plain|https://relay/whip?token=s3cret|");
    // The log names the path, never the command or its token.
    EXPECT_EQ(server.log().find("s3cret"), std::string::npos);
    EXPECT_EQ(server.log().find("hook.sh"), std::string::npos);
}

TEST(MediaServerStandIn, HookThatCannotStartIsLoggedAsForkExec) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    // The program does not exist, so the start itself fails and there is no exit status to log.
    // The text waited for ends at the program's path and leaves the system's reason open.
    const nlohmann::json body = {{"source", "publisher"},
                                 {"runOnReady", "/nonexistent/ffmpeg-stream -i x"},
                                 {"runOnReadyRestart", true}};
    ASSERT_EQ(api("POST", "config/paths/add/" + escaped(live_path()), body.dump()).status, 200);
    relay::ForkPublisher camera(live_path(), {320, 180, 15});
    EXPECT_TRUE(
        server.wait_log("[path " + live_path() +
                        "] runOnAvailable command failed: fork/exec /nonexistent/ffmpeg-stream"))
        << server.log();
}

TEST(MediaServerStandIn, PulledSourceIsRetriedEachSecondUntilItDelivers) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    // The server pulls from itself: the live path's source is the camera path on its own RTSP
    // port, where nobody publishes yet.
    const nlohmann::json body = {{"source", relay::rtsp_url(cam_path())},
                                 {"sourceProtocol", "tcp"}};
    ASSERT_EQ(api("POST", "config/paths/add/" + escaped(live_path()), body.dump()).status, 200);
    const std::string source = "[path " + live_path() + "] [RTSP source] ";
    // The camera must start after this wait. Two retry lines with no publisher show that the pull
    // goes on trying beyond its first failure.
    ASSERT_TRUE(server.wait_log("retrying in 1s", 20s, 2)) << server.log();
    relay::ForkPublisher camera(cam_path(), {320, 180, 15});
    ASSERT_TRUE(server.wait_log(source + "ready")) << server.log();
    const auto path = nlohmann::json::parse(api("GET", "paths/get/" + escaped(live_path())).body);
    EXPECT_EQ(path["ready"], true);
    EXPECT_GT(path["bytesReceived"].get<std::uint64_t>(), 0u);
    // The pull is a reader of the camera's path.
    const auto cam = nlohmann::json::parse(api("GET", "paths/get/" + escaped(cam_path())).body);
    // Nothing else in this test reads the camera's path, so the count is exactly the pull.
    EXPECT_EQ(cam["readers"].size(), 1u);
}

// Each row starts a server that must end by itself with exit code 1, be it for a port already
// taken or for the fault set in its environment.
TEST(MediaServerStandIn, ExitsAtOnceOnABusyPortOrWhenAskedTo) {
    PLENWARTH_REQUIRE_RELAY_NS();
    const auto version = run({relay::mediamtx_program().string(), "--version"});
    EXPECT_TRUE(version.success());
    struct Row {
        const char* what;
        std::uint16_t held;  // 0: none
        std::vector<std::pair<std::string, std::string>> env;
    } rows[] = {
        {"API port held", relay::kApiPort, {}},
        {"RTSP port held", relay::kRtspPort, {}},
        {"exit fault", 0, {{"PLENWARTH_STANDIN_MTX", "exit"}}},
    };
    for (const auto& row : rows) {
        TempDir dir;
        // Declared before the server, so it is destroyed after it and the port stays taken for the
        // server's whole life.
        std::optional<HeldPort> held;
        if (row.held) {
            held.emplace(row.held);
            // Without this check a port the test failed to take would make the row prove nothing
            // about the one it means to hold.
            ASSERT_GE(held->fd, 0) << row.what;
        }
        relay::MediaServer server(dir.path(), {relay::station_config_text(), row.env});
        const auto end = server.wait_exit(10s);
        ASSERT_TRUE(end) << row.what;
        EXPECT_EQ(end->exit_code, 1) << row.what << "\n" << server.log();
    }
}

// Each fault has a block of its own, so the first server is gone before the second one needs the
// same ports.
TEST(MediaServerStandIn, ApiFaultsFromItsEnvironment) {
    PLENWARTH_REQUIRE_RELAY_NS();
    {
        TempDir dir;
        relay::MediaServer server(
            dir.path(), {relay::station_config_text(), {{"PLENWARTH_STANDIN_MTX", "api_500"}}});
        // ready() holds although the API answers 500, so readiness here does not mean a healthy
        // API.
        ASSERT_TRUE(server.ready()) << server.log();
        EXPECT_EQ(api("GET", "config/global/get").status, 500);
        EXPECT_EQ(api("GET", "paths/list").status, 500);
    }
    {
        TempDir dir;
        relay::MediaServer server(
            dir.path(), {relay::station_config_text(), {{"PLENWARTH_STANDIN_MTX", "api_silent"}}});
        ASSERT_TRUE(server.ready()) << server.log();
        // The silent server uses up the whole timeout, so it is kept to 700 ms instead of the
        // default 3 s.
        const auto reply = api("GET", "config/global/get", {}, 700ms);
        EXPECT_EQ(reply.status, 0);
        // The kind matters as well as the status: a server that is not there also gives status 0,
        // but as a refused connection and not as a timeout.
        EXPECT_EQ(reply.error, HttpError::Kind::Timeout);
    }
}

// The hook is one that could run, so its absence from the log comes from the fault and not from a
// bad command.
TEST(MediaServerStandIn, HooksOffLeavesAReadyPathWithoutItsCommand) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(
        dir.path(), {relay::station_config_text(), {{"PLENWARTH_STANDIN_MTX", "hooks_off"}}});
    ASSERT_TRUE(server.ready()) << server.log();
    const nlohmann::json body = {
        {"source", "publisher"}, {"runOnReady", "/bin/true"}, {"runOnReadyRestart", true}};
    ASSERT_EQ(api("POST", "config/paths/add/" + escaped(live_path()), body.dump()).status, 200);
    relay::ForkPublisher camera(live_path(), {320, 180, 15});
    // The path has to be publishing first; before that no hook would be due and the check at the
    // end would pass for the wrong reason.
    ASSERT_TRUE(server.wait_log(relay::publishing_line(live_path()))) << server.log();
    // Two seconds of its picture read back: a hook would have started long before.
    EXPECT_GT(frames_read_back(relay::rtsp_url(live_path()), 2), 0u);
    // The start, exit and failure lines of a hook all contain this word, so its absence covers
    // every one of them.
    EXPECT_EQ(server.log().find("runOnAvailable"), std::string::npos) << server.log();
}

TEST(MediaServerStandIn, PkillInTheTestsNamespaceEndsItsServer) {
    PLENWARTH_REQUIRE_RELAY_NS();
    TempDir dir;
    relay::MediaServer server(dir.path());
    ASSERT_TRUE(server.ready()) << server.log();
    const auto pkill = run({"pkill", "-x", "mediamtx"});
    EXPECT_EQ(pkill.exit_code, 0);
    const auto end = server.wait_exit(10s);
    ASSERT_TRUE(end);
    // pkill sends SIGTERM by default. An exit code of 0 shows that the server takes it as a
    // request to end in order.
    EXPECT_EQ(end->exit_code, 0);
}

}  // namespace
}  // namespace plenwarth::test
