/*
 * Checks the choice between the local and the edge engine, and what the edge engine sends and
 * makes of the replies. A TinyHttpServer inside the test plays the box: it hands out a prepared
 * reply and records requests. RemoteEngine turns the result into an InferenceObservation, while
 * HttpPoster is also called directly where the detailed transport error matters. Failures of the
 * box end as "unavailable" observations, not as errors for the caller.
 */
#include "detect/inference.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/base64.hpp"
#include "base/jpeg.hpp"
#include "support/core/loopback_port.hpp"
#include "support/core/tiny_http.hpp"

namespace plenwarth::inference {
namespace {

using nlohmann::json;
using test::TinyHttpServer;
using test::TinyReply;
using test::TinyRequest;

constexpr const char* kUnreachable = "边缘推理盒子暂时联系不上，本次识别已跳过（不影响录像）";
constexpr const char* kNoAddress = "还没有填写边缘推理盒子的地址，本次识别已跳过（不影响录像）";

// The mode is trimmed and lower-cased, then must equal "edge" exactly: " EDGE\t" selects edge,
// while "edge-box" and "e dge" fall back to local, as does an empty mode.
TEST(Inference, OnlyEdgeSelectsTheRemoteEngine) {
    struct Case {
        const char* mode;
        const char* normal;
    };
    for (const auto& c : {Case{"edge", "edge"}, Case{" EDGE\t", "edge"}, Case{"Edge", "edge"},
                          Case{"edge-box", "local"}, Case{"", "local"}, Case{"remote", "local"},
                          Case{"LOCAL", "local"}, Case{"e dge", "local"}}) {
        EXPECT_EQ(normalize_inference_mode(c.mode), c.normal) << c.mode;
        EXPECT_EQ(engine_for_config(c.mode, "http://127.0.0.1:1")->kind(), c.normal) << c.mode;
    }
}

TEST(Inference, LocalEnginesShareOneBaseline) {
    // Two handles of the process's engine: the second anomaly check compares
    // with the first one's frame.
    auto a = engine_for_config("local", "");
    // An empty mode also means the local engine, and the address given with it has no effect.
    auto b = engine_for_config("", "ignored");
    const InferInput frame{
        base64_encode(encode_jpeg_rgb(std::string(17 * 13 * 3, '\x40'), 17, 13).value()),
        R"({"check":"anomaly"})"};
    (void)a->infer(frame, {});
    // The first result is discarded because it depends on what the process's baseline held before.
    // The second is certain: the same frame gives 0% change, whereas a separate baseline for b
    // would give the first-frame message.
    EXPECT_EQ(b->infer(frame, {}).message,
              "模拟异常检查：画面变化很小（0%），没有发现手或异物入框（模拟识别，仅供参考）");
}

TEST(Inference, ABlankAddressSendsNothing) {
    TinyHttpServer box([](const TinyRequest&) { return TinyReply{200, {}, "{}"}; });
    // Blanks and trailing slashes are stripped, so all four leave an empty base URL. The engine
    // still counts as "edge" but answers with the missing-address message, distinct from the
    // unreachable one.
    for (const char* endpoint : {"", "   ", " / ", "///"}) {
        RemoteEngine engine(endpoint);
        EXPECT_EQ(engine.kind(), "edge");
        EXPECT_EQ(engine.base_url(), "");
        EXPECT_EQ(engine.infer({"aGk=", "{}"}, {}),
                  InferenceObservation::make("unavailable", kNoAddress))
            << endpoint;
    }
    EXPECT_TRUE(box.requests().empty());
}

TEST(Inference, TheRequestCarriesTheContextAsText) {
    TinyHttpServer box([](const TinyRequest&) {
        return TinyReply{200, {}, R"({"verdict":"warn","confidence":0.6,"detail":"少一件"})"};
    });
    // The trimming must leave exactly the server's address, since "/infer" is appended to it.
    RemoteEngine engine(" " + box.base_url() + "/// ");
    EXPECT_EQ(engine.base_url(), box.base_url());
    EXPECT_EQ(engine.timeout(), std::chrono::seconds(2));
    const auto with = engine.infer({"aGk=", R"({"check":"count","window_id":"w1"})"}, {});
    // The box's verdict "warn" does not change the status: "ok" says only that an answer arrived,
    // and the answer is passed on whole as raw.
    EXPECT_EQ(with, InferenceObservation::make(
                        "ok", "边缘推理已完成",
                        json{{"verdict", "warn"}, {"confidence", 0.6}, {"detail", "少一件"}}));
    const auto without = engine.infer({"aGk=", std::nullopt}, {});
    EXPECT_EQ(without.status, "ok");

    const auto reqs = box.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/infer");
    EXPECT_EQ(reqs[0].header("content-type"), "application/json");
    EXPECT_EQ(reqs[0].header("authorization"), "");
    // Members in key order; the context is a string holding the JSON text.
    EXPECT_EQ(reqs[0].body,
              R"({"context":"{\"check\":\"count\",\"window_id\":\"w1\"}","image_base64":"aGk="})");
    // A missing context is sent as an explicit null, so the member is present in both requests.
    EXPECT_EQ(reqs[1].body, R"({"context":null,"image_base64":"aGk="})");
}

TEST(Inference, EveryBoxFailureIsUnavailable) {
    struct Case {
        const char* why;
        TinyReply reply;
        // Compared as a prefix, because the rest of the text may come from the parser or the
        // transport.
        std::string poster_error;  // what the transport says, before classification
    };
    // An HTTP error outranks its body: the 500 reply carries a valid "pass" that must not count.
    // The slow reply waits 3 s against a limit of 2 s.
    const Case cases[] = {
        {"server error with a JSON body", TinyReply{500, {}, R"({"verdict":"pass"})"},
         "边缘推理盒子返回 500 Internal Server Error"},
        {"service unavailable", TinyReply{503, {}, "busy"},
         "边缘推理盒子返回 503 Service Unavailable"},
        {"not JSON", TinyReply{200, {}, "<html>ok</html>"}, "推理响应无法解析："},
        {"empty body", TinyReply{200, {}, ""}, "推理响应无法解析："},
        {"slower than 2 s", TinyReply{200, {}, R"({"verdict":"pass"})", std::chrono::seconds(3)},
         "边缘推理盒子不可达："},
        {"closed without an answer", TinyReply{200, {}, "", {}, true}, "边缘推理盒子不可达："},
    };
    for (const auto& c : cases) {
        TinyHttpServer box([&](const TinyRequest&) { return c.reply; });
        RemoteEngine engine(box.base_url());
        EXPECT_EQ(engine.infer({"aGk=", "{}"}, {}),
                  InferenceObservation::make("unavailable", kUnreachable))
            << c.why;
        // The same request without the engine, because classification replaces the detailed reason
        // with the general message.
        auto direct = HttpPoster().post_json(box.base_url() + "/infer", json::object(),
                                             kRemoteInferTimeout, {});
        ASSERT_FALSE(direct) << c.why;
        EXPECT_TRUE(direct.error().starts_with(c.poster_error)) << c.why << ": " << direct.error();
    }
}

TEST(Inference, NobodyListeningIsUnreachable) {
    const std::string base = "http://127.0.0.1:" + std::to_string(test::free_loopback_port());
    auto out = HttpPoster().post_json(base + "/infer", json::object(), kRemoteInferTimeout, {});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("边缘推理盒子不可达：")) << out.error();
    // An empty picture and no context do not stop the request beforehand; the failure is still the
    // transport's.
    EXPECT_EQ(RemoteEngine(base).infer({"", std::nullopt}, {}).message, kUnreachable);
    auto bad =
        HttpPoster().post_json("ftp://127.0.0.1/infer", json::object(), kRemoteInferTimeout, {});
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("推理请求客户端初始化失败：")) << bad.error();
}

TEST(Inference, AnswersAreReadInTheirDeclaredCharset) {
    // "少一件" in GBK.
    TinyHttpServer box([](const TinyRequest&) {
        // The GBK bytes are not valid UTF-8, so the body has to be converted by its declared
        // charset before it is parsed as JSON.
        return TinyReply{200,
                         {{"Content-Type", "application/json; charset=GBK"}},
                         "{\"detail\":\"\xc9\xd9\xd2\xbb\xbc\xfe\"}"};
    });
    const auto o = RemoteEngine(box.base_url()).infer({"aGk=", std::nullopt}, {});
    ASSERT_TRUE(o.raw);
    EXPECT_EQ((*o.raw)["detail"], "少一件");
}

TEST(Inference, ClassificationKeepsTheAnswerAndDropsTheError) {
    EXPECT_EQ(classify_remote_result(json::array({1, 2})),
              InferenceObservation::make("ok", "边缘推理已完成", json::array({1, 2})));
    // A JSON null is still an answer: raw holds null, which differs from having no raw at all.
    EXPECT_EQ(classify_remote_result(json(nullptr)),
              InferenceObservation::make("ok", "边缘推理已完成", json(nullptr)));
    EXPECT_EQ(classify_remote_result(std::unexpected(std::string("边缘推理超时"))),
              InferenceObservation::make("unavailable", kUnreachable));
}

}  // namespace
}  // namespace plenwarth::inference
