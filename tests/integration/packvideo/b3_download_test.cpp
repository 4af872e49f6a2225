// One evidence download end to end: real segments (a test pattern, named and
// dated as the recorder does), the real video tool or the fake one, and a
// small loopback relay that plays the viewer's side of the channel.
#include "packvideo/cloud/b3_download.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/process.hpp"
#include "base/time.hpp"
#include "fakecloud/fake_b3_evidence.hpp"
#include "fakecloud/fake_cloud.hpp"
#include "fakecloud/fake_machine_api.hpp"
#include "fakecloud/fake_relay.hpp"
#include "packvideo/cloud/b3_runtime.hpp"
#include "packvideo/cloud/b3_window.hpp"
#include "support/core/fake_tool.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/temp_dir.hpp"
#include "support/video/pattern_segments.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The viewer's side of the relay for one station connection: it joins (or
// sends a chosen first frame), keeps every frame, answers the end frame with
// end_ack when told, and ends when the station goes.
class ViewerRelay {
public:
    // The defaults give a well-behaved viewer: it joins, takes the frames and acknowledges the
    // end. Tests override fields to break that. With `first_text` set to nullopt the relay accepts
    // the connection and then stays silent.
    struct Script {
        std::optional<std::string> first_text = R"({"type":"peer_joined"})";
        bool ack = true;
        bool close_after_first = false;  // a close frame right after the first text
    };
    // Port 0 lets the system choose a free port, which url() reads back. The acceptor is listening
    // before thread_ starts, so a station may connect even if serve() has not reached its accept
    // yet.
    explicit ViewerRelay(Script script)
        : script_(std::move(script)),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          thread_([this] { serve(); }) {}
    // Once a station has connected, serve() ends by itself when that connection ends, so the
    // acceptor is left alone and the join waits for the station to go.
    ~ViewerRelay() {
        {
            std::lock_guard lock(mu_);
            if (!connected_) {
                beast::error_code ec;
                acceptor_.close(ec);  // unblocks the accept
            }
        }
        thread_.join();
    }
    std::string url() const {
        return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    // Waits (bounded) for the station's connection, or for its end.
    bool wait_connected() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 60s, [&] { return connected_; });
    }
    // The end of run_download() means that the station has finished, not that this thread has read
    // all that was sent. Wait here before taking texts() and bytes() as the complete delivery.
    bool wait_done() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 120s, [&] { return done_; });
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mu_);
        return texts_;
    }
    std::string bytes() const {
        std::lock_guard lock(mu_);
        return bytes_;
    }
    std::string target() const {
        std::lock_guard lock(mu_);
        return target_;
    }

private:
    void serve() {
        beast::error_code ec;
        asio::ip::tcp::socket sock(io_);
        acceptor_.accept(sock, ec);
        if (!ec) {
            beast::websocket::stream<asio::ip::tcp::socket> ws(std::move(sock));
            beast::flat_buffer buf;
            beast::http::request<beast::http::string_body> req;
            // The upgrade request is read by hand because its target, which carries the token,
            // must be kept for target(). accept(req) then completes the handshake from the request
            // already read.
            beast::http::read(ws.next_layer(), buf, req, ec);
            if (!ec) ws.accept(req, ec);
            {
                std::lock_guard lock(mu_);
                target_ = std::string(req.target());
                connected_ = true;
            }
            cv_.notify_all();
            if (!ec && script_.first_text) ws.write(asio::buffer(*script_.first_text), ec);
            if (!ec && script_.close_after_first)
                ws.close(beast::websocket::close_code::normal, ec);
            // Beast refuses messages above 16 MiB by default; the higher limit keeps a larger
            // frame from ending the connection.
            ws.read_message_max(64u << 20);
            // Bounded by the station: it ends the connection after its end frame.
            for (int i = 0; i < 1'000'000 && !ec; ++i) {
                beast::flat_buffer msg;
                ws.read(msg, ec);
                if (ec) break;
                std::string data = beast::buffers_to_string(msg.data());
                const bool text = ws.got_text();
                {
                    std::lock_guard lock(mu_);
                    if (text)
                        texts_.push_back(data);
                    else
                        bytes_ += data;
                }
                // `text` is tested first, so video bytes are never parsed as JSON. The loop goes
                // on after the answer, which leaves it to the station to close.
                if (text && json::parse(data, nullptr, false).value("type", "") == "end" &&
                    script_.ack) {
                    ws.text(true);
                    ws.write(asio::buffer(std::string(R"({"type":"end_ack"})")), ec);
                }
            }
        }
        {
            // connected_ is set here too, so a failed accept releases wait_connected() instead of
            // letting it run to its 60 s bound.
            std::lock_guard lock(mu_);
            connected_ = true;
            done_ = true;
        }
        cv_.notify_all();
    }

    Script script_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;  // guarded by mu_, as below
    bool done_ = false;
    std::string target_;
    std::vector<std::string> texts_;
    std::string bytes_;
    // Declared last because members are built in this order and serve() uses the ones above from
    // its first step.
    std::thread thread_;
};

// One call of the report callback. A missing number is not the same as zero: a failed report
// leaves both counts out, while the first active report must say 0 transferred bytes.
struct Report {
    std::string id, status;
    std::optional<std::string> error;
    std::optional<std::uint64_t> total, transferred;
    bool operator==(const Report&) const = default;
};

// Prepares closed segments on disk and an empty temporary folder, and collects reports in memory.
// Most tests call b3_download_one() directly through run_download(); the lane test alone goes
// through a fake cloud.
class B3Download : public test::SandboxTest {
protected:
    B3Download() {
        // Segments starting a minute ago, 2 s apart, each closed.
        t0_ = std::chrono::floor<std::chrono::seconds>(clock_->now()) - 60s;
        // The starts fall at t0_, t0_ + 2 s and t0_ + 4 s, and each segment closes 2 s later, so
        // the recording runs unbroken from t0_ to t0_ + 6 s.
        for (int i = 0; i < 3; ++i) {
            const UtcTime start = t0_ + std::chrono::seconds{2 * i};
            test::write_segment_file(segs() / "cam1", start, test::pattern_segments()[i],
                                     start + 2s);
        }
        // Must exist from the start: fs::is_empty() throws on a missing folder, and the tests call
        // it on temp().
        fs::create_directories(temp());
    }
    fs::path segs() const { return home() / "segs"; }
    fs::path temp() const { return home() / "tmp"; }

    // A good claim, which some tests then spoil. The range from 1 s to 4.5 s starts inside the
    // first segment and ends inside the third, so the cut is 3.5 s long and draws on all three
    // files.
    ClaimedSession claim(std::string kind, const std::string& relay_url) const {
        ClaimedSession s;
        s.session_id = "sess-1";
        s.mode = "download";
        s.download_kind = std::move(kind);
        s.window_id = "w-1";
        s.range_start_at = format_rfc3339(t0_ + 1s);
        s.range_end_at = format_rfc3339(t0_ + 4500ms);
        s.shipment_no = "SH1";
        s.watermark.text = "仅供取证";
        // The token holds a space so that a test can see it percent-encoded in the request target.
        s.relay = RelayInfo{relay_url, "tok en", "2099-01-01T00:00:00Z"};
        return s;
    }
    // Built anew for each download, so a test that has replaced handle_ gets its new one.
    B3DownloadDeps deps() {
        B3DownloadDeps d;
        d.handle = handle_;
        d.segments_dir = segs();
        d.segment_seconds = 2;
        d.temp_base = temp();
        // One attempt makes an unreachable relay fail straight away, without a pause before
        // another try.
        d.relay_limits.attempts = 1;
        d.report = [this](std::string id, std::string status, std::optional<std::string> error,
                          std::optional<std::uint64_t> total,
                          std::optional<std::uint64_t> transferred) -> asio::awaitable<void> {
            std::lock_guard lock(mu_);
            reports_.push_back(
                {std::move(id), std::move(status), std::move(error), total, transferred});
            co_return;
        };
        return d;
    }
    // Runs one download to its end on a runtime of the test's.
    void run_download(ClaimedSession s) {
        // The mark has to be there first, since the tests check afterwards that the download has
        // removed it.
        handle_->b3_try_mark(s.session_id);
        asio::io_context io;
        auto done = asio::co_spawn(io, b3_download_one(deps(), std::move(s)), asio::use_future);
        // Returns when the context has no work left. done.get() then rethrows whatever the
        // coroutine threw, so an exception fails the test instead of being lost.
        io.run();
        done.get();
    }
    std::vector<Report> reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }
    // No download folder is left in the temporary directory (its last
    // holder may be a blocking-pool thread finishing a moment later).
    bool no_temporaries() {
        return test::eventually([&] { return fs::is_empty(temp()); });
    }

    std::shared_ptr<Clock> clock_ = system_clock();
    std::shared_ptr<DeziZidadoHandle> handle_ = DeziZidadoHandle::create(clock_);
    UtcTime t0_;
    test::ScopedEnv tool_{"TREVOLAN_FFMPEG", "/usr/bin/ffmpeg"};
    std::mutex mu_;
    std::vector<Report> reports_;
};

TEST_F(B3Download, EvidenceArchiveReachesTheViewer) {
    ViewerRelay relay({});
    // The two slashes added to the address must vanish: the target below has a single "/relay",
    // with the token's space as %20.
    run_download(claim("evidence", relay.url() + "//"));
    ASSERT_TRUE(relay.wait_done());
    EXPECT_EQ(relay.target(), "/relay?token=tok%20en");
    const auto texts = relay.texts();
    ASSERT_EQ(texts.size(), 2u);
    const json meta = json::parse(texts[0]);
    const std::string bytes = relay.bytes();
    // The raw text is compared, so key order, spacing and extra keys count too. The file name is
    // taken from the message itself and checked on its own below; total_bytes must match what
    // really arrived.
    EXPECT_EQ(texts[0], json({{"file_name", meta["file_name"]},
                              {"mime_type", "video/mp4"},
                              {"total_bytes", bytes.size()},
                              {"type", "meta"}})
                            .dump());
    EXPECT_TRUE(meta["file_name"].get<std::string>().starts_with("dezi-zidado-evidence-SH1-"));
    EXPECT_TRUE(meta["file_name"].get<std::string>().ends_with(".zip"));
    EXPECT_EQ(texts[1], R"({"reason":"eof","type":"end"})");

    const auto all = reports();
    // Progress reports may lie between the first and the last, so the test asks for a minimum and
    // compares the two ends.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.front(), (Report{"sess-1", "active", std::nullopt, bytes.size(), 0}));
    EXPECT_EQ(all.back(), (Report{"sess-1", "ended", std::nullopt, std::nullopt, bytes.size()}));
    EXPECT_FALSE(handle_->b3_is_active("sess-1"));
    EXPECT_TRUE(no_temporaries());

    // What the viewer got is a sound archive holding the cut and the manifest.
    test::write_all(home() / "got.zip", bytes);
    auto t = run_process({.argv = {"unzip", "-t", (home() / "got.zip").string()}, .timeout = 60s});
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->success()) << t->out;
    auto py = run_process(
        {.argv = {"/usr/bin/python3", "-c",
                  "import sys, zipfile, json\n"
                  "z = zipfile.ZipFile(sys.argv[1])\n"
                  "print(len(z.namelist()), json.loads(z.read('timeline.json'))['session_id'])\n",
                  (home() / "got.zip").string()},
         .timeout = 60s});
    ASSERT_TRUE(py);
    EXPECT_EQ(py->out, "2 sess-1\n");
}

TEST_F(B3Download, WindowCutWithoutAcknowledgement) {
    ViewerRelay relay({.ack = false});
    // Starts at the present time because the fixture dated the segments from the system clock. The
    // handle is created again so that it works with the manual clock as well.
    auto clock = std::make_shared<ManualClock>(clock_->now());
    clock_ = clock;
    handle_ = DeziZidadoHandle::create(clock_);
    // run_download() blocks the test's thread until the session ends, so another thread has to
    // move the clock. The two texts are meta and end. Twelve steps of 5 s cover the 60 s wait.
    std::thread driver([&] {
        // The 60 s wait for the acknowledgement, once the end frame is out.
        test::eventually([&] { return relay.texts().size() == 2; }, 120s);
        test::advance_until(*clock, 5s, [&] { return !handle_->b3_is_active("sess-1"); });
    });
    run_download(claim("window", relay.url()));
    driver.join();
    const auto all = reports();
    ASSERT_FALSE(all.empty());
    EXPECT_EQ(all.back(), (Report{"sess-1", "failed", std::string(kB3NoAck)}));
    // The cut itself arrived: an MP4 of the asked span.
    test::write_all(home() / "got.mp4", relay.bytes());
    auto probe =
        run_process({.argv = {"/usr/bin/ffprobe", "-v", "error", "-show_entries", "format=duration",
                              "-of", "default=nw=1:nk=1", (home() / "got.mp4").string()},
                     .timeout = 60s});
    ASSERT_TRUE(probe);
    // 4.5 s - 1 s = 3.5 s. Empty output from the probe becomes "0", so the check fails instead of
    // std::stod throwing.
    EXPECT_NEAR(std::stod(probe->out.empty() ? "0" : probe->out), 3.5, 0.2);
    EXPECT_TRUE(no_temporaries());
}

TEST_F(B3Download, RefusalsBeforeAnyConnection) {
    const auto tools = home() / "tools";
    fs::create_directories(tools);
    // Succeeds on `-version` and answers other calls with a filter list that lacks scale2ref, so
    // it is refused for its filters and not for failing to run.
    const auto no_scale2ref =
        test::make_fake_tool(tools, "ffmpeg-old",
                             "[ \"$1\" = -version ] && exit 0\n"
                             "printf ' ... drawtext V->V\\n ... overlay VV->V\\n ... format V->V\\n"
                             " ... colorchannelmixer V->V\\n'\n");
    struct Case {
        const char* why;
        std::function<void(ClaimedSession&)> edit;
        std::optional<std::string> tool;
        std::string error;
    };
    const Case cases[] = {
        {"session id that is no path component", [](ClaimedSession& s) { s.session_id = "../x"; },
         std::nullopt, std::string(kB3BadSessionId)},
        {"unusable range checked before the relay",
         [](ClaimedSession& s) {
             // Two faults at once: the range is empty and the relay is missing. The window error
             // must win, which pins the order of the two checks.
             s.range_end_at = s.range_start_at;
             s.relay.reset();
         },
         std::nullopt, std::string(kB3WindowIncomplete)},
        {"no relay", [](ClaimedSession& s) { s.relay.reset(); }, std::nullopt,
         std::string(kB3NoRelay)},
        {"nothing recorded then",
         [](ClaimedSession& s) {
             s.range_start_at = "2001-01-01T00:00:00Z";
             s.range_end_at = "2001-01-01T00:01:00Z";
         },
         std::nullopt, std::string(kB3RecordingGone)},
        {"a tool without scale2ref", [](ClaimedSession&) {}, no_scale2ref.string(),
         std::string(kB3NoWatermarkFilters)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            std::lock_guard lock(mu_);
            reports_.clear();
        }
        std::optional<test::ScopedEnv> tool;
        if (c.tool) tool.emplace("TREVOLAN_FFMPEG", *c.tool);
        // Connecting here fails with an error of its own, as UnreachableRelay shows. Any other
        // error therefore means that the refusal came before the connection.
        auto s = claim("window", "ws://127.0.0.1:9");
        c.edit(s);
        const std::string id = s.session_id;
        run_download(std::move(s));
        EXPECT_EQ(reports(), (std::vector<Report>{{id, "failed", c.error}}));
        EXPECT_FALSE(handle_->b3_is_active(id));
        EXPECT_TRUE(fs::is_empty(temp()));
    }
}

TEST_F(B3Download, UnreachableRelay) {
    test::LogCapture log;
    run_download(claim("window", "ws://127.0.0.1:9"));
    EXPECT_EQ(reports(),
              (std::vector<Report>{{"sess-1", "failed", std::string(kB3RelayUnreachable)}}));
    EXPECT_EQ(log.count("dezizidado: 批三 download sess-1 连中继失败：连接远程中转失败："), 1u);
    // "tok" begins both the raw and the percent-encoded token, so one search covers either form.
    EXPECT_EQ(log.count("tok"), 0u);
}

TEST_F(B3Download, ViewerTimeoutAndViewerGoneStopTheBundle) {
    struct Case {
        const char* why;
        std::string first;
        bool close;
        std::string error;
    };
    const Case cases[] = {
        {"peer_timeout", R"({"code":"peer_timeout","type":"error"})", false,
         std::string(kB3ViewerNeverCame)},
        {"peer_gone before joining is ignored, a close is not", R"({"type":"peer_gone"})", true,
         std::string(kB3ViewerGone)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        {
            std::lock_guard lock(mu_);
            reports_.clear();
        }
        // A slow tool: the bundle is still running when the viewer decides.
        const auto tools = home() / "tools";
        fs::create_directories(tools);
        // Calls with `-version`, or with `-filters` or `-i` as the second argument, are answered
        // or passed to the real program. Any other call sleeps for 60 s and stands for a long cut.
        const auto slow =
            test::make_fake_tool(tools, "ffmpeg-slow",
                                 "case \"$1\" in -version) exit 0;; esac\n"
                                 "case \"$2\" in -filters) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                 "case \"$2\" in -i) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                 "exec sleep 60\n");
        test::ScopedEnv tool("TREVOLAN_FFMPEG", slow.string());
        ViewerRelay relay({.first_text = c.first, .ack = true, .close_after_first = c.close});
        auto started = std::chrono::steady_clock::now();
        run_download(claim("window", relay.url()));
        // This is real time. The tool sleeps for 60 s, so an end within 50 s shows that the
        // session did not wait for it to finish.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << "the tool was not stopped";
        EXPECT_EQ(reports(), (std::vector<Report>{{"sess-1", "failed", c.error}}));
        EXPECT_TRUE(no_temporaries());
    }
}

// A viewer that never joins: 600 s after the bundle started the session
// fails, and the still running tool is stopped with it.
TEST_F(B3Download, ViewerThatNeverJoinsEndsAtTheDeadline) {
    auto clock = std::make_shared<ManualClock>(clock_->now());
    clock_ = clock;
    handle_ = DeziZidadoHandle::create(clock_);
    const auto tools = home() / "tools";
    fs::create_directories(tools);
    const auto slow =
        test::make_fake_tool(tools, "ffmpeg-slow",
                             "case \"$1\" in -version) exit 0;; esac\n"
                             "case \"$2\" in -filters|-i) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                             "exec sleep 60\n");
    test::ScopedEnv tool("TREVOLAN_FFMPEG", slow.string());
    ViewerRelay relay({.first_text = std::nullopt});
    // Time moves only after both waits are registered. An advance made earlier would not count
    // towards a wait begun later, and the session would miss its deadline.
    std::thread driver([&] {
        // The session waits for the bundle and the viewer (two clock waits).
        if (relay.wait_connected() && test::parked(*clock, 2)) clock->advance(kB3BundleDeadline);
    });
    const auto started = std::chrono::steady_clock::now();
    run_download(claim("window", relay.url()));
    driver.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 50s) << "the tool was not stopped";
    EXPECT_EQ(reports(), (std::vector<Report>{{"sess-1", "failed", std::string(kB3WaitTimedOut)}}));
    EXPECT_TRUE(no_temporaries());
}

// The station's own lane: a claimed evidence download handed over as the
// claim round does, served on the sessions' runtime, reported to the fake
// cloud and delivered through the fake relay to a viewer.
TEST_F(B3Download, EvidenceThroughTheLaneAndTheFakeRelay) {
    test::FakeCloud cloud;
    test::FakeB3Evidence evidence{cloud};
    // Becomes the archive's third entry beside the cut and the manifest, under the name
    // snapshots/a.jpg that the end of the test reads.
    evidence.add_snapshot("k1", "org/w-1/a.jpg", "JPEG-1");
    test::ScopedEnv ca{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    cloud.set_credentials({.key = "anon-key", .hub_row_id = "hub-1"});
    CloudSection section = cloud.section({.hub_row_id = "hub-1", .api_base = true});
    const auto api = cloud::MachineApi::from_cloud(section, std::nullopt);
    ASSERT_TRUE(api);
    test::FakeRelay relay;
    relay.add_session({.hub_token = "hub-tok", .viewer_token = "view-tok"});
    test::RelayViewer viewer(relay.url(), "view-tok");

    const B3DownloadLane lane = b3_download_lane(*api, handle_, segs(), 2);
    lane.watchdog({});  // nothing to do yet
    auto s = claim("evidence", relay.url());
    s.relay->hub_token = "hub-tok";
    lane.hand_over(std::move(s));
    // The lane must be busy as soon as hand_over() returns, because the claim round reads this to
    // decide whether to ask for another download.
    EXPECT_TRUE(lane.busy());
    ASSERT_TRUE(viewer.wait_text(R"({"reason":"eof","type":"end"})", 0, 120s));
    viewer.send_text(R"({"type":"end_ack"})");
    // The final status follows the acknowledgement, so the requests are read only once the runtime
    // is idle.
    ASSERT_TRUE(b3_wait_idle(60s));
    EXPECT_FALSE(lane.busy());
    EXPECT_FALSE(handle_->b3_is_active("sess-1"));

    const std::string bytes = viewer.bytes();
    std::vector<std::string> bodies;
    for (const auto& r : cloud.machine_api().requests("/api/wms/dezi-zidado/sessions/status"))
        bodies.push_back(r.body);
    ASSERT_GE(bodies.size(), 2u);
    EXPECT_EQ(bodies.front(), json({{"sessionId", "sess-1"},
                                    {"status", "active"},
                                    {"totalBytes", bytes.size()},
                                    {"transferredBytes", 0}})
                                  .dump());
    EXPECT_EQ(
        bodies.back(),
        json({{"sessionId", "sess-1"}, {"status", "ended"}, {"transferredBytes", bytes.size()}})
            .dump());
    test::write_all(home() / "got.zip", bytes);
    auto py =
        run_process({.argv = {"/usr/bin/python3", "-c",
                              "import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1])\n"
                              "assert z.testzip() is None\n"
                              "print(len(z.namelist()), z.read('snapshots/a.jpg').decode())\n",
                              (home() / "got.zip").string()},
                     .timeout = 60s});
    ASSERT_TRUE(py);
    EXPECT_EQ(py->out, "3 JPEG-1\n") << py->err;
}

TEST(B3ProbeDuration, DurationOrDerived) {
    test::TempDir dir;
    const UtcTime t0{std::chrono::seconds{1'800'000'000}};
    const auto printing = test::make_fake_tool(
        dir.path(), "prints", "echo '  Duration: 00:01:02.50, start: 0.000000' >&2\n");
    const auto silent = test::make_fake_tool(dir.path(), "silent", "echo 'no marker' >&2\n");
    const auto tiny =
        test::make_fake_tool(dir.path(), "tiny", "echo '  Duration: 00:00:00.04, start' >&2\n");
    // The fakes print the same whatever file they are given, so these paths need not exist. The
    // times give the fallbacks: 61.5 s from start to next start, 50 s from start to modification
    // time.
    const SegmentFile seg{"a", dir.path() / "a.mp4", 9999, t0, t0 + 50s};
    const SegmentFile next{"b", dir.path() / "b.mp4", 9999, t0 + 61500ms, t0 + 120s};
    struct Case {
        const char* why;
        fs::path tool;
        const SegmentFile* next;
        double want;
    };
    const Case cases[] = {
        {"printed duration", printing, nullptr, 62.5},
        {"no Duration: the next start", silent, &next, 61.5},
        {"no Duration, no next: the modification time", silent, nullptr, 50},
        {"0.04 s is no duration", tiny, &next, 61.5},
        {"a tool that cannot start", dir.path() / "missing", nullptr, 50},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(probe_duration_secs(c.tool, seg, c.next, 60), c.want) << c.why;
    // Never longer than two segment lengths.
    const SegmentFile far{"c", dir.path() / "c.mp4", 9999, t0 + 500s, t0 + 600s};
    // The next segment starts 500 s later, so the derived length would be 500 s; the cap of 2 x 60
    // s brings it to 120 s.
    EXPECT_DOUBLE_EQ(probe_duration_secs(silent, seg, &far, 60), 120);
}

}  // namespace
}  // namespace plenwarth
