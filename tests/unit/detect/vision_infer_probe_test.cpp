// The probe's `infer` command: one recognition of a snapshot file by the
// engine the packing-video settings select, the heuristic engine and an edge
// box on tests/support/core/tiny_http.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "base/process.hpp"
#include "support/core/build_paths.hpp"
#include "support/core/temp_dir.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth::vision {
namespace {

using nlohmann::json;
using test::TinyReply;
using test::TinyRequest;

// n dark squares on white, 320 x 240.
std::string squares_jpeg(std::uint32_t n) {
    constexpr std::uint32_t w = 320, h = 240;
    std::string rgb(std::size_t(w) * h * 3, '\xf5');
    // Squares are 50 pixels wide and start every 70 pixels from x = 20, so three of them cover
    // 20-69, 90-139 and 160-209. At most four fit: a fifth would run from 300 to 349, past the
    // width of 320.
    for (std::uint32_t i = 0; i < n; ++i)
        for (std::uint32_t y = 40; y < 90; ++y)
            for (std::uint32_t x = 20 + 70 * i; x < 70 + 70 * i; ++x)
                for (int c = 0; c < 3; ++c) rgb[(std::size_t(y) * w + x) * 3 + c] = '\x18';
    return encode_jpeg_rgb(rgb, w, h, 90).value();
}

struct ProbeRun {
    int exit_code = -1;
    json line;
};

ProbeRun probe(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.argv = {(test::binary_dir() / "app/plenwarth_vision_probe").string(), "infer"};
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    // Turns off leak checking in an AddressSanitizer build of the probe, whose leak report would
    // change the exit code the tests compare.
    opts.env_set = {{"ASAN_OPTIONS", "detect_leaks=0"}};
    opts.timeout = std::chrono::seconds{60};
    auto run = run_process(opts);
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // run. EXPECT does not stop the function, hence the separate return.
    EXPECT_TRUE(run) << run.error();
    if (!run) return {};
    // An exit code of -1 stands for a process that gave none. With false as its last argument,
    // parse returns a discarded value instead of throwing, so runs that print no JSON can still
    // have their exit code checked.
    ProbeRun out{run->exit_code.value_or(-1), json::parse(run->out, nullptr, false)};
    return out;
}

TEST(VisionProbeInfer, TheHeuristicEngineOnASnapshotFile) {
    test::TempDir dir;
    const auto three = dir.path() / "three.jpg";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the probe reads it.
    std::ofstream(three, std::ios::binary) << squares_jpeg(3);
    const auto png = dir.path() / "frame.png";
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end.
    std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    struct Row {
        const char* why;
        std::vector<std::string> args;
        int exit_code;
        std::string status, message;
    };
    // The exit code tells whether recognition ran, not whether the count agreed: 3 pieces against
    // 4 expected is still 0 and "ok", while a skipped recognition is 1. The first row names no
    // mode and the second passes " LOCAL ", so the heuristic engine is the default and the mode is
    // matched without regard to case or outer spaces.
    const Row rows[] = {
        {"three pieces as expected",
         {"--context", R"({"check":"count","expected":{"total_qty":3}})", three.string()},
         0,
         "ok",
         "模拟计数：画面里数到约 3 件，与应装 3 件一致（模拟识别，仅供参考）"},
        {"one short",
         {"--mode", " LOCAL ", "--context", R"({"check":"count","expected":{"total_qty":4}})",
          three.string()},
         0,
         "ok",
         "模拟计数：画面里数到约 3 件，应装 4 "
         "件，件数对不上，请人工核对（模拟识别，粘连/遮挡时计数会偏）"},
        {"no plan",
         {three.string()},
         1,
         "not_configured",
         "还没有收到检查计划（订单上下文缺失），本次模拟识别已跳过"},
        {"not a JPEG",
         {"--context", R"({"check":"seal"})", png.string()},
         1,
         "unavailable",
         "快照不是有效的 JPEG 画面，本次模拟识别已跳过"},
    };
    for (const auto& r : rows) {
        const auto out = probe(r.args);
        EXPECT_EQ(out.exit_code, r.exit_code) << r.why;
        EXPECT_EQ(out.line["status"], r.status) << r.why << ": " << out.line.dump();
        EXPECT_EQ(out.line["message"], r.message) << r.why;
        EXPECT_EQ(out.line.contains("raw"), r.status == "ok") << r.why;
        if (r.status == "ok") {
            EXPECT_EQ(out.line["raw"]["detail"], r.message) << r.why;
        }
    }
    // Wrong usage, here no file or an unknown option, exits with 2; a well-formed command whose
    // file does not exist exits with 1.
    EXPECT_EQ(probe({}).exit_code, 2);
    EXPECT_EQ(probe({"--colour", three.string()}).exit_code, 2);
    EXPECT_EQ(probe({(dir.path() / "missing.jpg").string()}).exit_code, 1);
}

TEST(VisionProbeInfer, TheEdgeBoxAnswersOrIsSkipped) {
    test::TempDir dir;
    const auto snapshot = dir.path() / "snap.jpg";
    const auto jpeg = squares_jpeg(1);
    std::ofstream(snapshot, std::ios::binary) << jpeg;
    const json answer{{"verdict", "pass"}, {"confidence", 0.9}, {"detail", "一件"}};
    test::TinyHttpServer box([&](const TinyRequest& req) {
        if (req.target == "/busy/infer") return TinyReply{503, {}, "busy"};
        return TinyReply{200, {{"Content-Type", "application/json"}}, answer.dump()};
    });
    const std::string ctx = R"({"check":"count"})";
    // The endpoint ends in extra slashes on purpose: the request must still arrive at "/infer",
    // not "///infer".
    auto out = probe({"--mode", "edge", "--endpoint", box.base_url() + "//", "--context", ctx,
                      snapshot.string()});
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.line, json({{"status", "ok"}, {"message", "边缘推理已完成"}, {"raw", answer}}));
    const auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/infer");
    // The context travels as a JSON string holding the original text, not as a nested object, and
    // the image must decode to the exact bytes of the snapshot file.
    EXPECT_EQ(json::parse(reqs[0].body),
              json({{"context", ctx}, {"image_base64", base64_encode(jpeg)}}));

    out = probe({"--mode", "edge", "--endpoint", box.base_url() + "/busy", snapshot.string()});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_EQ(out.line,
              json({{"status", "unavailable"},
                    {"message", "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）"}}));
    out = probe({"--mode", "edge", snapshot.string()});
    EXPECT_EQ(out.line["message"], "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）");
    // The two requests are the answered one and the busy one, so this also shows that the 503 was
    // not retried.
    EXPECT_EQ(box.requests().size(), 2u) << "no address, no request";
}

}  // namespace
}  // namespace plenwarth::vision
