#include "camera/vision_source.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/core/log_capture.hpp"
#include "support/core/temp_dir.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

OnvifChannel ch(std::string token, std::string source, std::uint32_t w, std::uint32_t h,
                std::string name = "") {
    return OnvifChannel{token, std::move(name), "rtsp://cam/" + token, "H264", std::move(source), w,
                        h};
}

// ---- the registered camera --------------------------------------------------

TEST(VisionSpec, Validate) {
    auto spec = [](std::string code) {
        VisionSourceSpec s;
        s.camera_id = "cam1";
        s.adapter_code = std::move(code);
        return s;
    };
    const std::string unknown3 =
        "不认识的接入方式「GENERIC_RTSP」，已支持的接入方式：generic_"
        "rtsp、generic_onvif_rtsp、hub_uvc";
    struct Case {
        const char* why;
        VisionSourceSpec spec;
        bool dev;
        std::optional<std::string> error;
    };
    std::vector<Case> cases;
    {
        auto s = spec("  generic_rtsp ");
        s.source_ref = "  ";
        s.stream_main = "rtsp://cam/main";
        cases.push_back({"the main-stream address counts as an address", s, false, std::nullopt});
    }
    {
        auto s = spec("generic_rtsp");
        s.stream_sub = "rtsp://cam/sub";
        cases.push_back({"a sub stream alone is no address", s, false,
                         "这台摄像头还没有填写地址（source_ref 为空），请补上摄像头地址"});
    }
    {
        auto s = spec("generic_onvif_rtsp");
        s.nvr_host = "192.168.1.64";
        cases.push_back({"an ONVIF camera with only a recorder host", s, false, std::nullopt});
    }
    {
        auto s = spec("generic_onvif_rtsp");
        s.nvr_host = " ";
        cases.push_back({"an ONVIF camera with neither host nor address", s, false,
                         "这台摄像头既没有填 NVR "
                         "地址、也没有填摄像头地址，无法连接，请补上其中一个"});
    }
    cases.push_back({"a USB camera needs nothing more here", spec("hub_uvc"), false, std::nullopt});
    cases.push_back({"file replay is for development only", spec("file_replay"), false,
                     "文件回放源只供开发自测使用，生产环境不能选——请改用真实摄像头源"});
    cases.push_back(
        {"file replay with development sources on", spec("file_replay"), true, std::nullopt});
    cases.push_back({"a blank code", spec("   "), false,
                     "这台摄像头还没有指定接入方式（adapter_code 为空），请重新登记"});
    cases.push_back({"codes are case-sensitive", spec("GENERIC_RTSP"), false, unknown3});
    cases.push_back({"the list names file replay when it is allowed", spec("GENERIC_RTSP"), true,
                     unknown3 + "、file_replay"});
    for (const auto& c : cases) {
        const auto r = c.spec.validate(c.dev);
        if (c.error)
            EXPECT_EQ(r.has_value() ? std::string("ok") : r.error(), *c.error) << c.why;
        else
            EXPECT_TRUE(r.has_value()) << c.why << ": " << r.error();
    }
}

TEST(VisionSpec, AddressForARole) {
    VisionSourceSpec s;
    s.source_ref = " rtsp://cam/any ";
    s.stream_sub = "   ";
    EXPECT_EQ(s.effective_ref(false), "rtsp://cam/any");
    EXPECT_TRUE(s.is_single_stream());
    s.stream_sub = " rtsp://cam/sub ";
    s.stream_main = "rtsp://cam/main";
    EXPECT_EQ(s.effective_ref(false), "rtsp://cam/sub");
    EXPECT_EQ(s.effective_ref(true), "rtsp://cam/main");
    EXPECT_FALSE(s.is_single_stream());
}

TEST(VisionAdapters, CodesAndLookup) {
    EXPECT_EQ(vision_adapter_codes(false),
              (std::vector<std::string_view>{"generic_rtsp", "generic_onvif_rtsp", "hub_uvc"}));
    EXPECT_EQ(vision_adapter_codes(true).size(), 4u);
    EXPECT_EQ(vision_adapter_codes(true).back(), "file_replay");
    // Every listed code gives an adapter that names itself by it.
    for (bool dev : {false, true})
        for (auto code : vision_adapter_codes(dev)) {
            auto a = vision_adapter_by_code(" " + std::string(code) + "\t", dev);
            ASSERT_TRUE(a) << code;
            EXPECT_EQ(a->code(), code);
        }
    EXPECT_FALSE(vision_adapter_by_code("file_replay", false));
    EXPECT_FALSE(vision_adapter_by_code("Hub_uvc", true));
    EXPECT_EQ(vision_adapter_by_code("generic_onvif_rtsp", false)->capabilities(),
              (AdapterCapabilities{true, true, true}));
    EXPECT_EQ(vision_adapter_by_code("hub_uvc", false)->capabilities(),
              (AdapterCapabilities{false, true, false}));
}

TEST(VisionAdapters, NetworkInputs) {
    using Args = std::vector<std::string>;
    auto rtsp = [](std::string url) {
        return Args{"-rtsp_transport",    "tcp", "-protocol_whitelist",
                    "rtsp,rtsps,tcp,tls", "-i",  std::move(url)};
    };
    VisionSourceSpec cam;
    cam.camera_id = "cam1";
    cam.source_ref = " 10.0.0.9:554/registered ";
    cam.stream_sub = "rtsp://10.0.0.9/sub";
    cam.credentials = RtspCredentials{"admin", "p@ss:w/rd"};
    VisionSourceSpec no_login = cam;
    no_login.credentials.reset();
    VisionSourceSpec web = cam;
    web.source_ref = "http://10.0.0.9/mjpeg";
    const struct {
        const char* why;
        const VisionSourceSpec* spec;
        bool main;
        std::optional<std::string> resolved;
        Result<Args> expected;
    } cases[] = {
        {"a resolved address gets the registered login", &cam, true,
         "rtsp://10.0.0.5:554/Streaming/101",
         rtsp("rtsp://admin:p%40ss%3Aw%2Frd@10.0.0.5:554/Streaming/101")},
        {"a blank resolved address falls back to the registered one", &cam, true, "  ",
         rtsp("rtsp://admin:p%40ss%3Aw%2Frd@10.0.0.9:554/registered")},
        {"the sub role takes the sub-stream address", &no_login, false, std::nullopt,
         rtsp("rtsp://10.0.0.9/sub")},
        {"a resolved address of another scheme never reaches the tool", &no_login, true,
         "http://10.0.0.5/onvif",
         fail("摄像头地址只支持 rtsp:// 或 rtsps:// 开头的网络流地址，请检查配置")},
        {"nor does a registered one", &web, true, std::nullopt,
         fail("摄像头地址只支持 rtsp:// 或 rtsps:// 开头的网络流地址，请检查配置")},
    };
    for (const auto& c : cases) {
        std::optional<std::string_view> resolved;
        if (c.resolved) resolved = *c.resolved;
        EXPECT_EQ(rtsp_input_args(*c.spec, c.main, resolved), c.expected) << c.why;
    }

    // The generic adapter uses the registered addresses; the ONVIF adapter its
    // cached address for the role, of any age, and the registered ones without.
    EXPECT_EQ(GenericRtspAdapter{}.input_args(no_login, false), rtsp("rtsp://10.0.0.9/sub"));
    auto clock = std::make_shared<ManualClock>();
    OnvifAdapter onvif(clock);
    onvif.set_resolved("cam1", true, "rtsp://other:login@10.0.0.5:554/Streaming/101", "H264", 1920,
                       1080);
    clock->advance(24h);
    EXPECT_EQ(onvif.input_args(cam, true),
              rtsp("rtsp://admin:p%40ss%3Aw%2Frd@10.0.0.5:554/Streaming/101"));
    EXPECT_EQ(onvif.input_args(no_login, false), rtsp("rtsp://10.0.0.9/sub"));
}

TEST(VisionAdapters, UsbCameraAt720p30) {
    UsbHubAdapter usb;
    VisionSourceSpec s;
    s.source_ref = "2";
    const std::vector<std::string> args = {"-f",          "v4l2",     "-framerate", "30",
                                           "-video_size", "1280x720", "-i",         "/dev/video2"};
    EXPECT_EQ(usb.input_args(s, true), args);
    EXPECT_EQ(usb.input_args(s, false), args);
    s.source_ref = "";
    EXPECT_EQ(usb.input_args(s, true).error(),
              "未配置摄像头设备，且没有发现可用的 USB 摄像头，请插好摄像头或在配置里填写设备");
}

TEST(VisionAdapters, FileReplayPlaysOnlyLocalFiles) {
    FileReplayAdapter a;
    VisionSourceSpec s;
    s.source_ref = "  /data/clip.mp4 ";
    EXPECT_EQ(a.input_args(s, false).value(),
              (std::vector<std::string>{"-re", "-stream_loop", "-1", "-protocol_whitelist", "file",
                                        "-i", "/data/clip.mp4"}));
    s.source_ref = " ";
    EXPECT_EQ(a.input_args(s, true).error(), "文件回放源还没有指定素材文件路径");
}

// ---- channel choice and numbering ------------------------------------------

TEST(OnvifChannels, GroupsBySourceTokenInOrderOfFirstAppearance) {
    const std::vector<OnvifChannel> list = {ch("a", " VS_2", 1, 1), ch("b", "VS_1", 1, 1),
                                            ch("c", "VS_2 ", 1, 1), ch("d", "", 1, 1),
                                            ch("e", "  ", 1, 1)};
    const auto groups = group_profiles(list);
    std::vector<std::vector<std::string>> tokens;
    for (const auto& g : groups) {
        tokens.emplace_back();
        for (const auto* c : g) tokens.back().push_back(c->token);
    }
    EXPECT_EQ(tokens, (std::vector<std::vector<std::string>>{{"a", "c"}, {"b"}, {"d", "e"}}));
}

TEST(OnvifChannels, ChoiceOfTheRegisteredChannel) {
    const std::vector<OnvifChannel> camera = {
        ch("sub", "VS", 640, 360), ch("main", "VS", 1920, 1080), ch("mid", "VS", 1280, 720)};
    const std::vector<OnvifChannel> equal = {ch("first", "VS", 640, 360),
                                             ch("second", "VS", 640, 360)};
    const std::vector<OnvifChannel> nvr = {
        ch("p1", "VideoSource_1", 1920, 1080), ch("p2", "VideoSource_2", 1920, 1080),
        ch("p3m", "VideoSource_3", 2560, 1440), ch("p3s", "VideoSource_3", 352, 288),
        ch("p4", "VideoSource_4", 1920, 1080)};
    const std::vector<OnvifChannel> tokenless = {ch("m", "", 1920, 1080), ch("s", " ", 640, 360)};
    const std::vector<OnvifChannel> single = {ch("m", "VS_1", 1920, 1080),
                                              ch("s", "VS_1", 640, 360)};
    const std::string out_of_range4 =
        "登记的是第 4 通道，但设备只枚举到 4 个通道（编号 0 到 "
        "3），通道号超出范围——请核对登记的通道号";
    const struct {
        const char* why;
        const std::vector<OnvifChannel>* list;
        std::optional<std::int32_t> n;
        std::optional<std::pair<std::string, std::string>> tokens;  // main, sub
        std::string error;
    } cases[] = {
        {"largest is main, smallest is sub; no number means 0", &camera, std::nullopt,
         std::pair{"main", "sub"}, ""},
        {"equal sizes: the first is both", &equal, 0, std::pair{"first", "first"}, ""},
        {"recorder channel 2 is the third source", &nvr, 2, std::pair{"p3m", "p3s"}, ""},
        {"a channel beyond the sources", &nvr, 4, std::nullopt, out_of_range4},
        {"a negative channel", &nvr, -1, std::nullopt,
         "登记的通道号 -1 不对：通道号不能是负数，请改成 0 或正整数后重新登记"},
        {"without source tokens channel 0 is every profile", &tokenless, 0, std::pair{"m", "s"},
         ""},
        {"without source tokens no other channel is guessed", &tokenless, 1, std::nullopt,
         "设备枚举结果缺少视频源标识（SourceToken），无法确认各通道的对应关系，已"
         "拒绝猜选流——"
         "请核对登记的通道号，或换用手工登记流地址的方式"},
        {"one source cannot be channel 3", &single, 3, std::nullopt,
         "登记的是第 3 通道，但设备只枚举到 1 个视频源，无法确认它就是第 3 通道，"
         "已拒绝使用其它通道的画面——请核对登记的通道号"},
    };
    for (const auto& c : cases) {
        const auto r = select_channel_profiles_detailed(*c.list, c.n);
        if (c.tokens) {
            ASSERT_TRUE(r) << c.why << ": " << r.error();
            EXPECT_EQ(r->first.token, c.tokens->first) << c.why;
            EXPECT_EQ(r->second.token, c.tokens->second) << c.why;
        } else {
            EXPECT_EQ(r ? std::string("chosen") : r.error(), c.error) << c.why;
        }
    }
    EXPECT_EQ(select_channel_profiles_detailed({}, 0).error(),
              "ONVIF 设备没有返回任何通道，请检查设备是否在线、ONVIF 是否已开启");
    // Areas are computed wide: 65536 x 65536 is larger than 65535 x 65535.
    const std::vector<OnvifChannel> huge = {ch("a", "VS", 65535, 65535),
                                            ch("b", "VS", 65536, 65536)};
    EXPECT_EQ(select_channel_profiles_detailed(huge, 0)->first.token, "b");
}

TEST(OnvifChannels, TrailingNumberOfASourceToken) {
    const struct {
        const char* token;
        std::optional<std::int64_t> n;
    } cases[] = {
        {"VideoSource_2", 2},
        {"vs002", 2},
        {" 7 ", 7},
        {"Main", std::nullopt},
        {"", std::nullopt},
        {"a1b", std::nullopt},
        {"x99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(source_token_trailing_number(c.token), c.n) << c.token;
}

TEST(OnvifChannels, NumberingHints) {
    using H = std::optional<std::int64_t>;
    const auto none = std::nullopt;
    const struct {
        const char* why;
        std::vector<H> hints;
        std::vector<bool> flags;  // numbers are always the positions
    } cases[] = {
        {"counted from 0", {0, 1, 2}, {false, false, false}},
        {"counted from 1", {1, 2, 3}, {false, false, false}},
        {"no hints at all", {none, none}, {false, false}},
        {"from 1, one stray", {1, 5}, {false, true}},
        {"from 0, one stray", {0, 3}, {false, true}},
        {"both patterns at once confirm nothing", {0, 2}, {true, true}},
        {"a missing hint is unconfirmed", {none, 1}, {true, false}},
        {"no pattern", {7, 9}, {true, true}},
        {"nothing listed", {}, {}},
    };
    for (const auto& c : cases) {
        const auto got = assign_channel_numbers(c.hints);
        ASSERT_EQ(got.size(), c.flags.size()) << c.why;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, static_cast<std::int32_t>(i)) << c.why;
            EXPECT_EQ(got[i].second, c.flags[i]) << c.why << " #" << i;
        }
    }
}

TEST(OnvifChannels, ChannelListOfARecorder) {
    const std::vector<OnvifChannel> list = {
        ch("1m", "VideoSource_1", 1920, 1080, ""), ch("1s", "VideoSource_1", 640, 360, "  "),
        ch("2s", "VideoSource_2", 640, 360, "sub two"), ch("2m", "VideoSource_2", 1920, 1080, ""),
        ch("3m", "VideoSource_3", 1920, 1080, " main three ")};
    const auto out = map_channel_numbers(list);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "");              // every member blank
    EXPECT_EQ(out[1].name, "sub two");       // main blank: the first non-blank member
    EXPECT_EQ(out[2].name, " main three ");  // taken as stored
    EXPECT_EQ(out[1].main_uri, "rtsp://cam/2m");
    EXPECT_EQ(out[1].sub_uri, "rtsp://cam/2s");
    EXPECT_EQ(out[1].main_width, 1920u);
    EXPECT_EQ(out[1].sub_height, 360u);
    // Hints 1, 2, 3: counted from 1, every number confirmed.
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].channel_no, static_cast<std::int32_t>(i));
        EXPECT_FALSE(out[i].ordinal_fallback);
    }
}

TEST(OnvifChannels, ServiceBase) {
    auto spec = [](std::optional<std::string> host, std::string ref) {
        VisionSourceSpec s;
        s.nvr_host = std::move(host);
        s.source_ref = std::move(ref);
        return s;
    };
    const struct {
        const char* why;
        VisionSourceSpec spec;
        std::optional<std::string> base;
    } cases[] = {
        {"recorder host", spec("192.168.1.64:8000", "rtsp://x/y"), "http://192.168.1.64:8000"},
        {"camera address, login dropped, port kept",
         spec(std::nullopt, "rtsp://admin:p@ss@10.0.0.9:554/Streaming/Channels/101"),
         "http://10.0.0.9:554"},
        {"a blank host falls back to the address", spec("  ", "rtsp://10.0.0.9/x"),
         "http://10.0.0.9"},
        {"an address without scheme", spec(std::nullopt, "10.0.0.9:8000/onvif"),
         "http://10.0.0.9:8000"},
        {"nothing at all", spec(std::nullopt, "  "), std::nullopt},
        {"a scheme and nothing else", spec(std::nullopt, "rtsp:///path"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(OnvifAdapter::service_base(c.spec), c.base) << c.why;
}

// ---- the resolved-stream cache ---------------------------------------------

class ResolvedCache : public ::testing::Test {
protected:
    fs::path cache_file() const { return dir_.path() / "cfg" / "vision-resolved-cache.json"; }
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    test::TempDir dir_;
};

TEST_F(ResolvedCache, StoresWithoutLoginAndSurvivesARestart) {
    {
        auto a = OnvifAdapter::with_persistence(dir_.path() / "cfg", clock_);
        a->set_resolved("cam1", true, "rtsp://admin:pw@10.0.0.5:554/ch1", "H264", 1920, 1080);
        a->set_resolved("cam1", false, "rtsp://10.0.0.5:554/ch2", "", 640, 360);
        EXPECT_EQ(a->resolved_entry("cam1", true)->uri, "rtsp://10.0.0.5:554/ch1");
    }
    ASSERT_TRUE(fs::exists(cache_file()));
    EXPECT_FALSE(fs::exists(dir_.path() / "cfg" / "vision-resolved-cache.json.tmp"));
    struct stat st {};
    ASSERT_EQ(::stat(cache_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = test::read_all(cache_file());
    EXPECT_EQ(text.find("admin"), std::string::npos);
    EXPECT_EQ(text.find("pw@"), std::string::npos);
    EXPECT_NE(text.find("\n  \"cam1|main\": {\n    \"uri\""), std::string::npos) << text;

    auto b = OnvifAdapter::with_persistence(dir_.path() / "cfg", clock_);
    const std::uint64_t now = 1'700'000'000;
    EXPECT_EQ(b->resolved_entry("cam1", true),
              (ResolvedStream{"rtsp://10.0.0.5:554/ch1", "H264", 1920, 1080, now}));
    EXPECT_EQ(b->resolved_entry("cam1", false),
              (ResolvedStream{"rtsp://10.0.0.5:554/ch2", "", 640, 360, now}));
}

TEST_F(ResolvedCache, LoadingIsStrictAndSilent) {
    const std::string good =
        R"({"cam1|main": {"uri": "rtsp://h/1", "codec": "H264", "width": 1920, "height": 1080,
            "resolved_at_unix": 1700000000, "extra": [1]}})";
    const struct {
        const char* why;
        std::string text;
        bool has_entry;
    } cases[] = {
        {"complete entry, unknown key ignored", good, true},
        {"white space after the object", good + " \n\t", true},
        {"a missing key drops the whole file",
         R"({"cam1|main": {"uri": "rtsp://h/1", "codec": "H264", "height": 1080, "resolved_at_unix": 1}})",
         false},
        {"a size as text",
         R"({"cam1|main": {"uri": "u", "codec": "", "width": "1920", "height": 1, "resolved_at_unix": 1}})",
         false},
        {"a negative time",
         R"({"cam1|main": {"uri": "u", "codec": "", "width": 1, "height": 1, "resolved_at_unix": -1}})",
         false},
        {"a size beyond 32 bits",
         R"({"cam1|main": {"uri": "u", "codec": "", "width": 4294967296, "height": 1, "resolved_at_unix": 1}})",
         false},
        {"a fractional size",
         R"({"cam1|main": {"uri": "u", "codec": "", "width": 1.5, "height": 1, "resolved_at_unix": 1}})",
         false},
        {"a null codec",
         R"({"cam1|main": {"uri": "u", "codec": null, "width": 1, "height": 1, "resolved_at_unix": 1}})",
         false},
        {"trailing text", good + " x", false},
        {"not an object", "[]", false},
        {"an entry that is no object", R"({"cam1|main": 5})", false},
        {"not UTF-8",
         "{\"cam1|main\": {\"uri\": \"\xff\", \"codec\": \"\", \"width\": 1, "
         "\"height\": 1, \"resolved_at_unix\": 1}}",
         false},
        {"a comment", "// cache\n{}", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(cache_file().parent_path());
        test::write_all(cache_file(), c.text);
        test::LogCapture logs;
        auto a = OnvifAdapter::with_persistence(cache_file().parent_path(), clock_);
        EXPECT_EQ(a->resolved_entry("cam1", true).has_value(), c.has_entry) << c.why;
        EXPECT_TRUE(logs.lines().empty()) << c.why;
        // A bad file is left as it is until the next write.
        EXPECT_EQ(test::read_all(cache_file()), c.text) << c.why;
    }
}

TEST_F(ResolvedCache, FreshnessFollowsTheClock) {
    auto a = OnvifAdapter::with_persistence(dir_.path() / "cfg", clock_);
    a->set_resolved("cam1", true, "rtsp://h/1", "H264", 1, 1);
    clock_->advance(599s);
    EXPECT_TRUE(a->resolved_entry_fresh("cam1", true));
    clock_->advance(1s);
    EXPECT_FALSE(a->resolved_entry_fresh("cam1", true));
    EXPECT_TRUE(a->resolved_entry("cam1", true));  // stale, still there
    // Stamped in the future (the clock was set back): fresh.
    clock_->set_now(clock_->now() - 3600s);
    EXPECT_TRUE(a->resolved_entry_fresh("cam1", true));
    EXPECT_FALSE(a->resolved_entry_fresh("cam1", false));
}

TEST_F(ResolvedCache, InvalidateDropsOneCameraAndWritesEvenWhenEmpty) {
    auto a = OnvifAdapter::with_persistence(dir_.path() / "cfg", clock_);
    for (const char* cam : {"cam1", "cam10"})
        for (bool main : {true, false}) a->set_resolved(cam, main, "rtsp://h/x", "", 1, 1);
    a->invalidate_resolved("cam1");
    EXPECT_FALSE(a->resolved_entry("cam1", true));
    EXPECT_FALSE(a->resolved_entry("cam1", false));
    EXPECT_TRUE(a->resolved_entry("cam10", true));
    auto reloaded = OnvifAdapter::with_persistence(dir_.path() / "cfg", clock_);
    EXPECT_FALSE(reloaded->resolved_entry("cam1", true));
    EXPECT_TRUE(reloaded->resolved_entry("cam10", false));

    fs::remove(cache_file());
    a->invalidate_resolved("nobody");
    EXPECT_TRUE(fs::exists(cache_file()));
}

TEST_F(ResolvedCache, AdapterWithoutPersistenceNeverWrites) {
    const test::ScopedEnv home("HOME", dir_.path().string());
    auto a = vision_adapter_by_code("generic_onvif_rtsp", false);
    auto* onvif = dynamic_cast<OnvifAdapter*>(a.get());
    ASSERT_NE(onvif, nullptr);
    onvif->set_resolved("cam1", true, "rtsp://h/1", "", 1, 1);
    onvif->invalidate_resolved("cam1");
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(dir_.path())) ++files;
    EXPECT_EQ(files, 0u);
}

TEST_F(ResolvedCache, AFailedWriteWarnsAndKeepsTheMemory) {
    // The configuration "folder" is a file: the folder cannot be made.
    test::write_all(dir_.path() / "cfg", "not a folder");
    auto a = OnvifAdapter::with_persistence(dir_.path() / "cfg", clock_);
    test::LogCapture logs;
    a->set_resolved("cam1", true, "rtsp://admin:pw@h/1", "", 1, 1);
    EXPECT_EQ(a->resolved_entry("cam1", true)->uri, "rtsp://h/1");
    const auto warned = logs.matching("vision onvif: 解析缓存落盘失败（不影响拉流）：");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_TRUE(warned[0].starts_with("warning ")) << warned[0];
    EXPECT_EQ(warned[0].find("pw"), std::string::npos);
}

}  // namespace
}  // namespace plenwarth
