// The packing-video and status actions of the local API, on a station
// serving its WebSocket to paired pages, with the fake back end over HTTPS
// holding the play sessions and packing windows, and real segment files.
#include "localapi/pv_actions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/base64.hpp"
#include "base/crypto.hpp"
#include "base/time.hpp"
#include "fakecloud/fake_pv_play.hpp"
#include "packvideo/dezizidado/handle.hpp"
#include "packvideo/local_play.hpp"
#include "support/core/log_capture.hpp"
#include "support/core/loop_test_util.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"
#include "support/video/segment_files.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::FakePvPlay;

// The station is configured with this id, and sessions the station may play are seeded with it. A
// session under another id, such as "hub-2", has to be refused.
constexpr const char* kHub = "hub-1";
// The credential tests search the captured log for this exact text, so it has to stay a string
// that no ordinary message contains.
constexpr const char* kPw = "S3cret!pw";

// The same seed gives the same bytes on every run, as the output of mt19937 is fixed by the C++
// standard. Varied bytes matter because a wrong offset or two swapped chunks would go unnoticed in
// a file of equal bytes.
std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(gen() & 0xFF);
    return out;
}

// Rounds down, so 12:00:07.9 becomes 12:00:07 and the result never lies ahead of the system clock
// at the call.
UtcTime whole_seconds_now() {
    return std::chrono::floor<std::chrono::seconds>(UtcTime{std::chrono::system_clock::now()});
}

// Fixture for the whole suite. The station is not started by the constructor: a test calls start()
// itself, which leaves it room to pass a clock or to change the fake's tables first. state() and
// handle() dereference station_ and are valid only after that call.
class PvActions : public test::SandboxTest {
protected:
    PvActions() { fake_.set_credentials({.key = "anon-key"}); }

    // Builds a fresh value on each call. The unbinding test relies on this to put the full cloud
    // section back between its cases. The segments folder lies under home(), so recordings stay
    // inside the sandbox.
    HubConfig config() const {
        HubConfig cfg;
        cfg.cloud = fake_.section({.hub_row_id = kHub});
        cfg.dezizidado.segments_dir = segs().string();
        cfg.dezizidado.segment_seconds = 60;
        return cfg;
    }
    // Returns void because ASSERT_TRUE can only be used in such a function, which is why the
    // station goes into a member. Without an argument opts.clock stays null, and the tests that
    // step time pass a ManualClock.
    void start(std::shared_ptr<Clock> clock = nullptr) {
        test::TestStationOptions opts;
        opts.config = config();
        opts.home = home();
        opts.clock = std::move(clock);
        auto s = test::TestStation::start(std::move(opts));
        ASSERT_TRUE(s) << s.error();
        station_ = std::move(*s);
    }
    const std::shared_ptr<HubState>& state() const { return station_->state(); }
    const std::shared_ptr<DeziZidadoHandle>& handle() const { return state()->dezizidado_handle; }

    fs::path segs() const { return home() / "segs"; }
    // Writes a segment starting at `start` under `folder` ("" for the root).
    std::string put_segment(const std::string& folder, UtcTime start, const std::string& bytes) {
        const fs::path dir = folder.empty() ? segs() : segs() / folder;
        fs::create_directories(dir);
        const std::string file = test::segment_file_name(start);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller can ask the station to play the file.
        std::ofstream(dir / file, std::ios::binary) << bytes;
        return folder.empty() ? file : folder + "/" + file;
    }
    // A session "s-<n>" for window "w-1" around `start`.
    void open_window(UtcTime start) {
        // Adds the window row alone; sessions are added by the tests. With `start` at 12:00 the
        // window runs from 11:59 to 12:05, so a 60-second segment beginning at `start` lies wholly
        // inside it.
        play_.add_window("w-1", format_rfc3339(start - 1min), format_rfc3339(start + 5min));
    }

    // A play finishes its session row before its task ends, so tests wait here before they read
    // the row. The wait is bounded: a play that hangs gives false after 20 seconds and fails the
    // assertion around the call.
    bool tasks_idle() const { return state()->tasks.wait_idle(20s); }

    // The order of these members matters. play_ is built on fake_, so fake_ comes first. station_
    // is last and therefore destroyed first, which stops the station while the back end and the
    // environment variable it uses still exist.
    test::FakeCloud fake_;
    FakePvPlay play_{fake_};
    // Points TLS verification at the fake's own CA file, without which the station's HTTPS
    // requests to the fake would fail. It is in place before start() runs because it is set when
    // the fixture is built.
    test::ScopedEnv ca_{"SSL_CERT_FILE", test::FakeCloud::ca_file().string()};
    std::unique_ptr<test::TestStation> station_;
};

// A page that plays: sends the start itself and keeps every binary message,
// whether it comes before or after the answer.
struct Player {
    explicit Player(test::TestStation& station) : page(station.page()) {}

    // Returns the text frame whose id is "play", or null when the connection ends first or the
    // limit is reached. Binary messages met on the way are added to `bytes`, so a later
    // read_until() counts them as already received.
    json start(const json& params) {
        json req{{"id", "play"},
                 {"action", "dezizidado.play.start"},
                 {"token", page->token()},
                 {"params", params}};
        page->ws().send_text(req.dump());
        // The bound keeps a test from looping forever if messages keep coming but the answer does
        // not.
        for (int i = 0; i < 10'000; ++i) {
            auto m = page->ws().recv_message();
            if (!m) return nullptr;
            if (!m->text) {
                bytes += m->payload;
                ++messages;
                continue;
            }
            auto frame = json::parse(m->payload);
            // Text frames with another id, or with none, are dropped here. The page's other
            // traffic therefore cannot be mistaken for the answer.
            if (frame.value("id", "") == "play") return frame;
        }
        return nullptr;
    }
    // Reads binary messages until `total` bytes arrived or nothing more comes.
    void read_until(std::size_t total) {
        // Returns at once when start() has already collected enough or when `total` is 0. Text
        // frames are skipped but still count towards the limit.
        for (int i = 0; i < 10'000 && bytes.size() < total; ++i) {
            auto m = page->ws().recv_message();
            if (!m) return;
            if (!m->text) {
                bytes += m->payload;
                ++messages;
            }
        }
    }

    std::unique_ptr<test::TestPage> page;
    // Payloads in order of arrival, gathered by both start() and read_until(), so the text can be
    // compared directly with the rest of the file.
    std::string bytes;
    std::size_t messages = 0;
};

TEST_F(PvActions, PlaysTheSegmentFromItsOffsetAndClosesTheRow) {
    start();
    const UtcTime t = whole_seconds_now() - 10min;
    // Three full chunks and a remainder, so the last message is a short one. With chunks longer
    // than 1234 bytes, a start at 1000 leaves three chunks and 234 bytes, which the rounded-up
    // division below counts as four messages.
    const std::string content = random_bytes(3 * kPlayChunkBytes + 1234, 7);
    struct Case {
        const char* why;
        std::string folder;
        json offset;  // the start parameters
        // The first byte expected on the wire. The answer reports it under two keys, startBytes
        // and startByte.
        std::size_t from;
    };
    // The start position can come as offsetBytes, rangeStart or range.start. In the fourth case
    // the -5 is passed over and range.start applies, so playing begins at byte 10 and not at 0.
    const Case cases[] = {
        {"the whole file from the root", "", json::object(), 0},
        {"a camera folder's segment", "cam-a", json{{"offsetBytes", 1000}}, 1000},
        {"rangeStart without offsetBytes", "", json{{"rangeStart", 1024}}, 1024},
        {"a negative offset counts as absent", "",
         json{{"offsetBytes", -5}, {"range", {{"start", 10}}}}, 10},
        {"an offset equal to the size sends nothing", "", json{{"offsetBytes", content.size()}},
         content.size()},
    };
    open_window(t);
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string sid = "s-" + std::to_string(++n);
        // A new session for each case, because a finished play leaves its row at "ended" and such
        // a session is refused from then on.
        play_.add_session(sid, kHub, "w-1", "awaiting_hub");
        const std::string name = put_segment(c.folder, t, content);
        // A new page and new counters for each case, so bytes from an earlier play cannot leak
        // into the comparison.
        Player player(*station_);
        json params = c.offset;
        params["sessionId"] = sid;
        params["fileName"] = name;
        const json answer = player.start(params);
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
        const json& d = answer["data"];
        EXPECT_EQ(d["fileName"], name);
        EXPECT_EQ(d["totalBytes"], content.size());
        EXPECT_EQ(d["startBytes"], c.from);
        EXPECT_EQ(d["startByte"], c.from);
        EXPECT_EQ(d["mime"], "video/mp4");
        EXPECT_TRUE(is_uuid_text(d["streamId"].get<std::string>()));
        player.read_until(content.size() - c.from);
        // The last row update may still be under way when the page has its last byte, so the row
        // is read only once the tasks are idle.
        ASSERT_TRUE(tasks_idle());
        EXPECT_EQ(player.bytes, content.substr(c.from));
        // One message per chunk of the file's rest.
        EXPECT_EQ(player.messages,
                  (content.size() - c.from + kPlayChunkBytes - 1) / kPlayChunkBytes);
        const json row = play_.session(sid);
        EXPECT_EQ(row["status"], "ended");
        // The error column holds the reason for the end even when the file was played to its last
        // byte, so a filled column does not by itself mean a failure.
        EXPECT_EQ(row["error"], "播放结束");
        EXPECT_TRUE(parse_rfc3339(row["completed_at"].get<std::string>()));
        EXPECT_EQ(handle()->active_play(), std::nullopt);
    }
    // Each play moved its row connecting -> active -> ended.
    const auto patches = play_.session_patches();
    ASSERT_EQ(patches.size(), 3 * std::size(cases));
    EXPECT_EQ(patches[0], (json{{"status", "connecting"}}));
    EXPECT_EQ(patches[1], (json{{"status", "active"}}));
    EXPECT_EQ(patches[2]["status"], "ended");
    // Requests to the sessions table include the reads too, hence the check of the method.
    for (const auto& r : play_.requests_to(FakePvPlay::kSessions)) {
        if (r.method == "PATCH") {
            // Each update is conditional on the row still being in a live state. A row that has
            // meanwhile ended matches nothing, so a late update cannot bring it back.
            EXPECT_EQ(r.query.at("status"), "in.(awaiting_hub,connecting,active)");
        }
    }
}

TEST_F(PvActions, RefusesInTheTablesOrderAndChangesNothing) {
    start();
    const UtcTime t = whole_seconds_now() - 30min;
    const std::string bytes(10'000, 'v');
    const std::string here = put_segment("", t, bytes);
    // A real file that starts three hours before `here`, far outside the window. It shows that
    // being on disk is not enough to be played.
    const std::string elsewhere = put_segment("", t - 3h, bytes);
    // The name is one minute into the window but no file is written for it, so the refusal has to
    // be about the missing file and not about the window.
    const std::string gone = test::segment_file_name(t + 1min);
    const fs::path stub = segs() / put_segment("", t + 2min, std::string(100, 's'));
    // Dates the 100-byte file back to its own start, 28 minutes ago. Otherwise its write time
    // would be the present, and it would not be the stale stub the case needs.
    test::set_file_time(stub, t + 2min);
    const std::string file_of_stub = stub.filename().string();
    play_.add_window("w-1", format_rfc3339(t - 1min), format_rfc3339(t + 5min));
    // A window with a closing time but no opening. A session points to it, so the refusal comes
    // from the window row itself.
    play_.add_window("w-no-open", std::nullopt, format_rfc3339(t + 5min));
    // This row is in a state that may be played, so the cases using it get past the session checks
    // and fail on the file name, the file or the offset. Its status is compared again at the end.
    play_.add_session("open", kHub, "w-1", "connecting");
    play_.add_session("other-hub", "hub-2", "w-1", "awaiting_hub");
    play_.add_session("ended", kHub, "w-1", "ended");
    // The extra object puts null in place of the status, and such a row is treated like one that
    // has ended.
    play_.add_session("no-status", kHub, "w-1", "active", "stream", json{{"status", nullptr}});
    play_.add_session("download", kHub, "w-1", "awaiting_hub", "download");
    play_.add_session("no-window-id", kHub, std::nullopt, "awaiting_hub");
    // No window "w-9" is ever added, so the session is found but the lookup of its window comes
    // back empty.
    play_.add_session("window-gone", kHub, "w-9", "awaiting_hub");
    play_.add_session("no-opening", kHub, "w-no-open", "awaiting_hub");

    struct Case {
        const char* why;
        std::string session;
        std::string file;
        json extra;
        const char* code;
        const char* message;
    };
    // An empty session or file leaves that parameter out of the request. The last case is the edge
    // of the offset rule: the file has 10,000 bytes and 10,001 is refused, while an offset equal
    // to the size is accepted in the playing test.
    const Case cases[] = {
        {"no session id", "", here, json::object(), "BAD_REQUEST", "缺少 sessionId 或 fileName"},
        {"a file name that is no string", "open", "", json{{"fileName", 5}}, "BAD_REQUEST",
         "缺少 sessionId 或 fileName"},
        {"no such session", "nope", here, json::object(), "unauthorized",
         "这个播放会话不存在或不属于这台电脑"},
        {"another hub's session", "other-hub", here, json::object(), "unauthorized",
         "这个播放会话不存在或不属于这台电脑"},
        {"an ended session", "ended", here, json::object(), "unauthorized", "这个播放会话已经结束"},
        {"a session without status", "no-status", here, json::object(), "unauthorized",
         "这个播放会话已经结束"},
        {"a download session", "download", here, json::object(), "unsupported",
         "这一版先支持在线播放，下载功能随后开放"},
        {"no window id", "no-window-id", here, json::object(), "unauthorized",
         "这个播放会话缺少录像窗口"},
        {"no window row", "window-gone", here, json::object(), "unauthorized",
         "找不到这个打包窗口"},
        {"a window without opening", "no-opening", here, json::object(), "unauthorized",
         "这个打包窗口缺少开始时间，无法播放"},
        {"no segment name", "open", "x.mp4", json::object(), "unauthorized",
         "只能播放这个订单录像窗口内的片段"},
        {"a parent folder", "open", "../x", json::object(), "unauthorized",
         "只能播放这个订单录像窗口内的片段"},
        {"a segment name under a parent folder", "open", "../" + here, json::object(),
         "unauthorized", "只能播放这个订单录像窗口内的片段"},
        {"a leading slash", "open", "/" + here, json::object(), "unauthorized",
         "只能播放这个订单录像窗口内的片段"},
        {"two folders", "open", "a/b/" + here, json::object(), "unauthorized",
         "只能播放这个订单录像窗口内的片段"},
        {"a live segment outside the window", "open", elsewhere, json::object(), "unauthorized",
         "只能播放这个订单录像窗口内的片段"},
        {"a segment that is gone", "open", gone, json::object(), "file_missing",
         "这个片段已经不在这台电脑上了（可能已被清理）"},
        {"a stale stub counts as gone", "open", file_of_stub, json::object(), "file_missing",
         "这个片段已经不在这台电脑上了（可能已被清理）"},
        {"an offset one past the end", "open", here, json{{"offsetBytes", bytes.size() + 1}},
         "BAD_REQUEST", "起播位置超出了这个片段的大小"},
    };
    auto page = station_->page();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Starts from the extra parameters so that a fileName of the wrong type, the number 5,
        // survives: c.file is empty in that case and does not overwrite it.
        json params = c.extra;
        if (!c.session.empty()) params["sessionId"] = c.session;
        if (!c.file.empty()) params["fileName"] = c.file;
        const json r = page->call("dezizidado.play.start", params);
        EXPECT_FALSE(r["ok"].get<bool>()) << r.dump();
        EXPECT_EQ(r["error"]["code"], c.code);
        EXPECT_EQ(r["error"]["message"], c.message);
        // The station has one play slot. A refusal that left it taken would turn the following
        // cases into "busy" answers.
        EXPECT_EQ(handle()->active_play(), std::nullopt);
    }
    // All checks come before the row is moved to "connecting", so a refused start leaves no trace
    // in the cloud.
    EXPECT_TRUE(play_.session_patches().empty());
    EXPECT_EQ(play_.session("open")["status"], "connecting");
}

TEST_F(PvActions, CloudFailuresAndAMissingBindingAreRefused) {
    start();
    const UtcTime t = whole_seconds_now() - 30min;
    const std::string here = put_segment("", t, std::string(10'000, 'v'));
    open_window(t);
    // The line break in the id is there for the log check below: written raw, it would split the
    // message into two lines.
    play_.add_session("s\n1", kHub, "w-1", "awaiting_hub");
    test::LogCapture log;
    auto page = station_->page();
    const json params{{"sessionId", "s\n1"}, {"fileName", here}};

    // The page gets a general message, while the HTTP status of the back end appears in the log
    // line.
    fake_.set_fault(FakePvPlay::kSessionReadRoute, test::Fault{.status = 500});
    json r = page->call("dezizidado.play.start", params);
    EXPECT_EQ(r["error"],
              (json{{"code", "INTERNAL"}, {"message", "读取播放会话失败，请稍后重试"}}));
    // The session id from the page is escaped in the line.
    EXPECT_EQ(log.count("dezizidado: 读取播放会话 s\\n1 失败：Supabase 500"), 1u);
    // The session is read before the window, so this fault has to go before the next one can be
    // reached.
    fake_.clear_faults();

    fake_.set_fault(FakePvPlay::kWindowReadRoute, test::Fault{.status = 503});
    r = page->call("dezizidado.play.start", params);
    EXPECT_EQ(r["error"],
              (json{{"code", "INTERNAL"}, {"message", "读取录像窗口失败，请稍后重试"}}));
    EXPECT_EQ(log.count("dezizidado: 读取录像窗口 w-1 失败：Supabase 503"), 1u);
    fake_.clear_faults();

    // The lambdas capture nothing and so convert to one function pointer type, which lets them
    // share a list. Each takes away one part of the binding; a hub id of blanks counts as missing
    // too.
    for (auto unbind : std::initializer_list<void (*)(HubConfig&)>{
             [](HubConfig& c) { c.cloud.hub_row_id.reset(); },
             [](HubConfig& c) { c.cloud.hub_row_id = "  "; },
             [](HubConfig& c) { c.cloud.supabase_anon_key.clear(); },
             [](HubConfig& c) { c.cloud.organization_id.clear(); },
         }) {
        // Restores the full cloud section before removing one part, so a case fails for its own
        // reason and not for the one before it. The running station picks up the change at the
        // next start request, without a restart.
        state()->config.write([&](HubConfig& c) {
            c.cloud = config().cloud;
            unbind(c);
        });
        r = page->call("dezizidado.play.start", params);
        EXPECT_EQ(r["error"], (json{{"code", "unsupported"},
                                    {"message", "这台电脑还没有完成云端绑定，暂时不能播放录像"}}));
    }
    EXPECT_TRUE(play_.session_patches().empty());
}

TEST_F(PvActions, AnOlderSessionTableWithoutModeStillPlays) {
    // Sits on the same fake as play_, but its sessions table has no mode column. The session is
    // added through this object and the window through play_, and the play needs both.
    FakePvPlay old(fake_, FakePvPlay::Columns::WithoutMode);
    start();
    const UtcTime t = whole_seconds_now() - 30min;
    const std::string content = random_bytes(5000, 3);
    const std::string here = put_segment("", t, content);
    open_window(t);
    old.add_session("s-1", kHub, "w-1", "awaiting_hub", std::nullopt);
    Player player(*station_);
    const json answer = player.start({{"sessionId", "s-1"}, {"fileName", here}});
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    player.read_until(content.size());
    ASSERT_TRUE(tasks_idle());
    EXPECT_EQ(player.bytes, content);
    EXPECT_EQ(old.session("s-1")["status"], "ended");
}

TEST_F(PvActions, AWindowStillOpenReachesTheNewestSegment) {
    start();
    const UtcTime t = whole_seconds_now() - 2min;
    const std::string here = put_segment("", t, std::string(5000, 'v'));
    // No closing time: the window is still open, so a segment that began after the opening ten
    // minutes earlier belongs to it.
    play_.add_window("w-1", format_rfc3339(t - 10min), std::nullopt);
    play_.add_session("s-1", kHub, "w-1", "awaiting_hub", std::nullopt);  // no mode: plays
    Player player(*station_);
    const json answer = player.start({{"sessionId", "s-1"}, {"fileName", here}});
    ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    player.read_until(5000);
    ASSERT_TRUE(tasks_idle());
    EXPECT_EQ(player.bytes.size(), 5000u);
}

// A file longer than the page's queue and the sockets' buffers hold, so a
// page that reads nothing holds its play in a waiting send.
class PvHeldPlay : public PvActions {
protected:
    // On return the "held" play is running and its page has stopped reading. The optional clock
    // decides whether the test steps time itself.
    void start_held(std::shared_ptr<Clock> clock = nullptr) {
        start(std::move(clock));
        const UtcTime t = whole_seconds_now() - 30min;
        const fs::path dir = segs();
        fs::create_directories(dir);
        name_ = test::segment_file_name(t);
        // Sparse: 128 MiB of zeros that take no room.
        const int fd = ::open((dir / name_).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the empty file without writing data. The shift is done in off_t and
        // gives 134,217,728 bytes.
        ASSERT_EQ(::ftruncate(fd, off_t{128} << 20), 0);
        ::close(fd);
        open_window(t);
        play_.add_session("held", kHub, "w-1", "awaiting_hub");
        // Not started here. It serves as the competing session, and later as proof that the
        // station is free again.
        play_.add_session("second", kHub, "w-1", "awaiting_hub");
        // Kept in a member because the page must stay connected after this function returns; a
        // closed page would end the play.
        holder_ = std::make_unique<Player>(*station_);
        const json answer = holder_->start({{"sessionId", "held"}, {"fileName", name_}});
        ASSERT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    }

    std::string name_;
    std::unique_ptr<Player> holder_;
};

TEST_F(PvHeldPlay, OnePlayAtATimeAndAStopFromAnotherPageEndsIt) {
    // Time stands still on this clock, so the one-minute limit on a waiting send cannot end the
    // play before the stop does.
    auto clock = std::make_shared<ManualClock>(whole_seconds_now());
    start_held(clock);
    auto other = station_->page();
    // The session that is already playing is refused as well: a second start neither resumes nor
    // replaces its own play.
    for (const char* sid : {"second", "held"}) {
        SCOPED_TRACE(sid);
        const json r =
            other->call("dezizidado.play.start", {{"sessionId", sid}, {"fileName", name_}});
        EXPECT_EQ(r["error"],
                  (json{{"code", "hub_busy"},
                        {"message", "这台电脑正在给另一个窗口播放录像，请先关掉那边的播放再试"}}));
    }
    // Stopping a session that is not playing is no error. The answer is still a success, with
    // stopped set to false, and the held play goes on.
    EXPECT_EQ(other->call("dezizidado.play.stop", {{"sessionId", "second"}})["data"],
              (json{{"stopped", false}}));
    EXPECT_EQ(other->call("dezizidado.play.stop", json::object())["error"],
              (json{{"code", "BAD_REQUEST"}, {"message", "缺少 sessionId"}}));
    // The play waits for room in the page's full queue; the stop reaches it there.
    ASSERT_TRUE(test::parked(*clock, 1));
    // A stop is matched by session id and not by page, so another page can end the play. It also
    // has to wake the waiting send, as the manual clock never will.
    EXPECT_EQ(other->call("dezizidado.play.stop", {{"sessionId", "held"}})["data"],
              (json{{"stopped", true}}));
    ASSERT_TRUE(tasks_idle());
    EXPECT_EQ(play_.session("held")["status"], "ended");
    EXPECT_EQ(play_.session("held")["error"], "用户已关闭播放");
    EXPECT_EQ(handle()->active_play(), std::nullopt);
    // The station plays again.
    Player next(*station_);
    const json answer = next.start({{"sessionId", "second"}, {"fileName", name_}});
    EXPECT_TRUE(answer["ok"].get<bool>()) << answer.dump();
    // The new page is not read either, so this play would also wait in its send. Cancelling it
    // through the handle lets the tasks become idle.
    EXPECT_TRUE(handle()->play_cancel_session("second"));
    ASSERT_TRUE(tasks_idle());
}

TEST_F(PvHeldPlay, AClosedPageEndsItsPlay) {
    start_held();
    // No manual clock here. The 20-second limit in tasks_idle() is shorter than the minute a
    // waiting send may last, so passing shows that the closed page ended the play and not the time
    // limit.
    holder_->page->ws().drop();
    ASSERT_TRUE(tasks_idle());
    const json row = play_.session("held");
    EXPECT_EQ(row["status"], "ended");
    // Whichever the play noticed first: the stop flag or the closed queue.
    EXPECT_TRUE(row["error"] == "用户已关闭播放" || row["error"] == "观看端已断开") << row.dump();
    EXPECT_EQ(handle()->active_play(), std::nullopt);
}

TEST_F(PvHeldPlay, APageThatTakesNothingForAMinuteFreesTheStation) {
    auto clock = std::make_shared<ManualClock>(whole_seconds_now());
    start_held(clock);
    // The play waits for room with one clock wait: its minute.
    ASSERT_TRUE(test::parked(*clock, 1));
    // The clock has not moved since the wait began, so the limit falls exactly 60 seconds after
    // it: at 59 the play still holds the station, and one second more releases it.
    clock->advance(59s);
    EXPECT_EQ(clock->pending_waits(), 1u);  // not yet
    EXPECT_EQ(handle()->play_session(), "held");
    clock->advance(1s);
    ASSERT_TRUE(tasks_idle());
    // A page that stays connected but reads nothing is recorded with the same reason as one that
    // has gone away.
    EXPECT_EQ(play_.session("held")["error"], "观看端已断开");
    EXPECT_EQ(handle()->active_play(), std::nullopt);
}

TEST_F(PvHeldPlay, ARowTheCloudClosedEndsThePlayWithoutAWrite) {
    auto clock = std::make_shared<ManualClock>(whole_seconds_now());
    start_held(clock);
    ASSERT_TRUE(test::parked(*clock, 1));
    // Changes the row behind the station's back, so the play can learn of it only by reading the
    // row again.
    play_.set_session_status("held", "failed");
    // Five of the sixty seconds pass, so the waiting send is not given up and the play cannot end
    // through that limit.
    clock->advance(5s);
    // Counted before the page reads again. By now the updates to "connecting" and "active" are in,
    // so a closing write by the play would raise the number.
    const auto patches = play_.session_patches().size();
    // The page reads again: the next chunk goes out and the row check follows.
    holder_->read_until(8u << 20);
    ASSERT_TRUE(tasks_idle());
    // The status set by the cloud has to stand; the play must not replace it with "ended".
    EXPECT_EQ(play_.session("held")["status"], "failed");
    EXPECT_EQ(play_.session_patches().size(), patches);
    EXPECT_EQ(handle()->active_play(), std::nullopt);
}

// ---- status ------------------------------------------------------------------

TEST_F(PvActions, StatusHasEveryKeyAndTheHonestyVerdictWins) {
    start();
    auto page = station_->page();
    json d = page->call("dezizidado.status")["data"];
    std::vector<std::string> keys = {"state",
                                     "recording",
                                     "enabled",
                                     "reasonCode",
                                     "cameraAccess",
                                     "pendingSegments",
                                     "detail",
                                     "last_segment_at",
                                     "disk_used_bytes",
                                     "disk_cap_bytes",
                                     "over_cap_protected",
                                     "updated_at",
                                     "discovered_devices",
                                     "cameras",
                                     "rtsp_secret_set",
                                     "inference"};
    // nlohmann's json object iterates its keys in sorted order, so the expected list is sorted to
    // match. Comparing whole lists makes an added key fail as well as a missing one.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> got;
    for (const auto& [k, v] : d.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(d["state"], "stopped");
    EXPECT_EQ(d["recording"], false);
    EXPECT_EQ(d["enabled"], false);
    EXPECT_TRUE(d["cameraAccess"].is_null());
    EXPECT_TRUE(d["reasonCode"].is_null());
    EXPECT_TRUE(d["last_segment_at"].is_null());
    EXPECT_TRUE(d["discovered_devices"].is_array());
    EXPECT_EQ(d["inference"], (json{{"endpoint_configured", false}, {"mode", "local"}}));
    EXPECT_TRUE(d["updated_at"].get<std::string>().ends_with("+00:00"));

    handle()->set_cloud_desired(true);
    // Supplies both a reason code and the count of pending segments. The honesty verdict set next
    // outranks the reason, while the count of 7 still shows.
    handle()->set_report_overlay("recorder_stalled", 7);
    handle()->set_honesty(HonestyVerdict::NoFramesDespitePermission);
    handle()->set_camera_access(CameraAccess::Granted);
    handle()->set_status(RecorderState::Recording, "录像中");
    state()->config.write([](HubConfig& c) {
        // The mode is trimmed and put in lower case, giving "edge". An endpoint of nothing but
        // blanks counts as not configured.
        c.dezizidado.inference_mode = " EDGE ";
        c.dezizidado.inference_endpoint = "   ";
        // The login is stored under the same id as the registered camera, and rtsp_secret_set
        // turns true.
        c.dezizidado.camera_id = "cam-1";
        c.set_rtsp_secret("cam-1", "u", "p");
    });
    d = page->call("dezizidado.status")["data"];
    EXPECT_EQ(d["enabled"], true);
    EXPECT_EQ(d["recording"], true);
    EXPECT_EQ(d["state"], "recording");
    EXPECT_EQ(d["detail"], "录像中");
    EXPECT_EQ(d["reasonCode"], "frames_missing_despite_permission");
    EXPECT_EQ(d["pendingSegments"], 7);
    EXPECT_EQ(d["cameraAccess"], "granted");
    EXPECT_EQ(d["rtsp_secret_set"], true);
    EXPECT_EQ(d["inference"], (json{{"endpoint_configured", false}, {"mode", "edge"}}));

    // With the verdict gone the overlay's reason appears again, so the verdict only covers it and
    // does not erase it.
    handle()->set_honesty(HonestyVerdict::None);
    EXPECT_EQ(page->call("dezizidado.status")["data"]["reasonCode"], "recorder_stalled");
}

TEST_F(PvActions, SnapshotAndTheStatusQueries) {
    start();
    handle()->set_segments_dir(segs());
    auto page = station_->page();
    // A missing picture is a successful answer with null fields and a detail text. Once there is a
    // picture, the detail key is absent.
    EXPECT_EQ(page->call("dezizidado.snapshot")["data"],
              (json{{"captured_at", nullptr},
                    {"detail", "暂无可用画面（录像未启动或刚启动还没生成快照）"},
                    {"image_base64", nullptr}}));
    fs::create_directories(segs());
    // FF D8 and FF D9 are the JPEG start and end markers. The escape \xD8 stops before "jpeg"
    // because j is not a hexadecimal digit.
    std::ofstream(segs() / "snapshot.jpg", std::ios::binary) << std::string("\xFF\xD8jpeg\xFF\xD9");
    // The file's write time becomes captured_at: 1,800,000,000 seconds after the epoch is
    // 2027-01-15 08:00:00 UTC, and the 120 ms appear as ".120".
    test::set_file_time(segs() / "snapshot.jpg",
                        UtcTime{std::chrono::seconds{1'800'000'000} + 120ms});
    EXPECT_EQ(page->call("dezizidado.snapshot")["data"],
              (json{{"captured_at", "2027-01-15T08:00:00.120+00:00"},
                    {"image_base64", base64_encode(std::string("\xFF\xD8jpeg\xFF\xD9"))}}));

    EXPECT_EQ(page->call("vision_detect.status")["data"],
              json::parse(R"({"outbox_pending":0,"paused":[],"saturation":{}})"));
}

// ---- credentials ---------------------------------------------------------------

TEST_F(PvActions, PackingCameraCredentials) {
    start();
    auto page = station_->page();
    test::LogCapture log;
    struct Case {
        const char* why;
        std::optional<std::string> registered;  // before the call
        const char* action;
        json params;
        json answer;  // data, or the error object
        std::optional<std::string> registered_after;
        std::optional<std::string> secret_for;  // an entry stored under this id afterwards
    };
    // Camera ids are trimmed, so "  cam-1 " matches "cam-1" and a registered id of blanks counts
    // as none. Passwords are not: three spaces are accepted and stored as they are, and only an
    // empty one is refused here. With no camera registered the page's id is adopted; with a
    // different one registered the call is refused.
    const Case cases[] = {
        {"set without any camera",
         std::nullopt,
         "dezizidado.set_rtsp_secret",
         {{"password", kPw}},
         {{"code", "BAD_REQUEST"},
          {"message", "还没有指定摄像头（camera_id），请先在打包录像设置里登记摄像头"}},
         std::nullopt,
         std::nullopt},
        {"set with an empty password",
         "cam-1",
         "dezizidado.set_rtsp_secret",
         {{"camera_id", "cam-1"}, {"password", ""}},
         {{"code", "BAD_REQUEST"}, {"message", "还没有填写摄像头密码，凭证未保存"}},
         "cam-1",
         std::nullopt},
        {"set adopts the page's camera",
         std::nullopt,
         "dezizidado.set_rtsp_secret",
         {{"camera_id", "cam-1"}, {"username", ""}, {"password", kPw}},
         {{"camera_id", "cam-1"}, {"rtsp_secret_set", true}},
         "cam-1",
         "cam-1"},
        {"set for the registered camera",
         "cam-1",
         "dezizidado.set_rtsp_secret",
         {{"password", "   "}},
         {{"camera_id", "cam-1"}, {"rtsp_secret_set", true}},
         "cam-1",
         "cam-1"},
        {"set with the registered id in spaces",
         "cam-1",
         "dezizidado.set_rtsp_secret",
         {{"camera_id", "  cam-1 "}, {"password", kPw}},
         {{"camera_id", "cam-1"}, {"rtsp_secret_set", true}},
         "cam-1",
         "cam-1"},
        {"set for another camera",
         "cam-1",
         "dezizidado.set_rtsp_secret",
         {{"camera_id", "cam-2"}, {"password", kPw}},
         {{"code", "BAD_REQUEST"},
          {"message",
           "这台电脑当前登记的摄像头与这台对不上，凭证没有保存；请先在 Plenwarth "
           "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头"}},
         "cam-1",
         std::nullopt},
        {"clear for another camera",
         "cam-1",
         "dezizidado.clear_rtsp_secret",
         {{"camera_id", "cam-2"}},
         {{"code", "BAD_REQUEST"},
          {"message",
           "这台电脑当前登记的摄像头与这台对不上，凭证没有清除；请先在 Plenwarth "
           "里对齐摄像头登记，或改登记到本台电脑当前使用的摄像头"}},
         "cam-1",
         std::nullopt},
        {"clear without any camera",
         std::nullopt,
         "dezizidado.clear_rtsp_secret",
         json::object(),
         {{"code", "BAD_REQUEST"}, {"message", "还没有指定摄像头（camera_id），无法清除凭证"}},
         std::nullopt,
         std::nullopt},
        {"clear without a stored login",
         "cam-1",
         "dezizidado.clear_rtsp_secret",
         json::object(),
         {{"camera_id", "cam-1"}, {"rtsp_secret_set", false}},
         "cam-1",
         std::nullopt},
        {"clear adopts as set does",
         "  ",
         "dezizidado.clear_rtsp_secret",
         {{"camera_id", "cam-3"}},
         {{"camera_id", "cam-3"}, {"rtsp_secret_set", false}},
         "cam-3",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Sets the camera and drops stored logins before each case, so the cases do not depend on
        // their order.
        state()->config.write([&](HubConfig& cfg) {
            cfg.dezizidado.camera_id = c.registered;
            cfg.dezizidado_rtsp_secrets.clear();
        });
        const json r = page->call(c.action, c.params);
        EXPECT_EQ(r["ok"].get<bool>() ? r["data"] : r["error"], c.answer);
        const HubConfig now = state()->config.snapshot();
        // A refusal must leave the registration as it was, and an adopted id must be registered in
        // its trimmed form.
        EXPECT_EQ(now.dezizidado.camera_id, c.registered_after);
        if (c.secret_for) {
            ASSERT_EQ(now.dezizidado_rtsp_secrets.size(), 1u);
            EXPECT_EQ(now.dezizidado_rtsp_secrets[0].camera_id, *c.secret_for);
            EXPECT_EQ(now.dezizidado_rtsp_secrets[0].password,
                      c.params["password"].get<std::string>());
            // What was answered is what was saved.
            auto saved = HubConfig::load_or_init();
            // Loads the configuration from disk again, so a change held only in memory would not
            // pass.
            ASSERT_TRUE(saved) << saved.error();
            EXPECT_EQ(saved->dezizidado_rtsp_secrets, now.dezizidado_rtsp_secrets);
        } else {
            EXPECT_TRUE(now.dezizidado_rtsp_secrets.empty());
        }
    }
    // No password reaches a line.
    EXPECT_EQ(log.count("dezizidado: 已更新网络摄像头凭证（camera cam-1）"), 3u);
    // The one line comes from clearing cam-1 with no login stored, so a clear that finds nothing
    // is logged too. The clear that adopts cam-3 names that camera instead.
    EXPECT_EQ(log.count("dezizidado: 已清除网络摄像头凭证（camera cam-1）"), 1u);
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPw), std::string::npos) << line;
}

TEST_F(PvActions, RecorderCredentialsAndFailedSaves) {
    start();
    auto page = station_->page();
    test::LogCapture log;
    EXPECT_EQ(page->call("vision.set_nvr_rtsp_secret", {{"password", kPw}})["error"],
              (json{{"code", "BAD_REQUEST"},
                    {"message", "还没有填写 NVR 地址（nvr_host），凭证未保存"}}));
    EXPECT_EQ(page->call("vision.set_nvr_rtsp_secret", {{"nvr_host", " h "}})["error"],
              (json{{"code", "BAD_REQUEST"}, {"message", "还没有填写 NVR 密码，凭证未保存"}}));
    // A host that is not a string is treated as missing and gets the same kind of answer, not a
    // type error.
    EXPECT_EQ(page->call("vision.clear_nvr_rtsp_secret", {{"nvr_host", 5}})["error"],
              (json{{"code", "BAD_REQUEST"},
                    {"message", "还没有填写 NVR 地址（nvr_host），无法清除凭证"}}));
    json r =
        page->call("vision.set_nvr_rtsp_secret",
                   {{"nvr_host", "  NVR-Gate.Local\n"}, {"username", "admin"}, {"password", kPw}});
    // The host is trimmed and put in lower case before it is stored, and the answer shows the
    // stored form.
    EXPECT_EQ(r["data"], (json{{"nvr_host", "nvr-gate.local"}, {"nvr_rtsp_secret_set", true}}));
    auto entry = state()->config.read([](const HubConfig& c) { return c.vision_nvr_rtsp_secrets; });
    ASSERT_EQ(entry.size(), 1u);
    // NVR logins use the same entry type as cameras, with the host in the camera_id field.
    EXPECT_EQ(entry[0].camera_id, "nvr-gate.local");
    EXPECT_EQ(entry[0].username, "admin");
    EXPECT_EQ(log.count("vision: 已更新 NVR 分组凭证（host nvr-gate.local）"), 1u);
    // A different spelling of the host still finds the entry, because clearing normalises it the
    // same way as setting does.
    r = page->call("vision.clear_nvr_rtsp_secret", {{"nvr_host", "nvr-GATE.local"}});
    EXPECT_EQ(r["data"], (json{{"nvr_host", "nvr-gate.local"}, {"nvr_rtsp_secret_set", false}}));
    EXPECT_TRUE(
        state()->config.read([](const HubConfig& c) { return c.vision_nvr_rtsp_secrets.empty(); }));

    // The configuration folder cannot be made: the change stays in memory only.
    fs::remove_all(config_dir());
    // Only the parent is made again; a plain file then takes the folder's own name, so creating
    // the folder has to fail.
    fs::create_directories(config_dir().parent_path());
    std::ofstream(config_dir()) << "in the way";
    r = page->call("vision.set_nvr_rtsp_secret", {{"nvr_host", "h"}, {"password", kPw}});
    EXPECT_EQ(r["error"]["code"], "INTERNAL");
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("保存 NVR 凭证失败："));
    r = page->call("vision.clear_nvr_rtsp_secret", {{"nvr_host", "h"}});
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("清除 NVR 凭证失败："));
    r = page->call("dezizidado.set_rtsp_secret", {{"camera_id", "cam\n9"}, {"password", kPw}});
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("保存摄像头凭证失败："));
    // The adopted camera stays registered in memory although the save failed, so answer and state
    // differ here on purpose.
    EXPECT_EQ(state()->config.read([](const HubConfig& c) { return c.dezizidado.camera_id; }),
              "cam\n9");
    // Names no camera and so depends on the one adopted in memory just above. Had that been rolled
    // back, the answer would be about a missing camera and not about a failed save.
    r = page->call("dezizidado.clear_rtsp_secret", json::object());
    EXPECT_TRUE(r["error"]["message"].get<std::string>().starts_with("清除摄像头凭证失败："));
    for (const auto& line : log.lines()) EXPECT_EQ(line.find(kPw), std::string::npos) << line;
    for (const auto& answer : {r.dump()}) EXPECT_EQ(answer.find(kPw), std::string::npos);
}

TEST_F(PvActions, APageCameraIdReachesTheLogEscaped) {
    start();
    auto page = station_->page();
    test::LogCapture log;
    // No camera is registered, so the id is adopted with its line break inside. Written raw, the
    // part after the break would look like a log line of its own.
    const json r = page->call("dezizidado.set_rtsp_secret",
                              {{"camera_id", "cam\nINFO forged"}, {"password", kPw}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    // The whole id has to appear in one line, with the break written as a backslash and an n.
    EXPECT_EQ(log.count("dezizidado: 已更新网络摄像头凭证（camera cam\\nINFO forged）"), 1u);
}

}  // namespace
}  // namespace plenwarth
