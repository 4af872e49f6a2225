// Scale action rules that need no device: parameters, the engine-error
// mapping, and the answers that never reach a scale.
#include "localapi/scale_actions.hpp"

#include <gtest/gtest.h>

#include "config/pairing.hpp"
#include "localapi/dispatch.hpp"
#include "state/hub_state.hpp"
#include "support/core/sandbox.hpp"
#include "support/core/test_station.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The params are moved in untouched, so a null, an array or an absent value reaches the function
// under test exactly as the row gives it.
Request with_params(std::optional<json> params) {
    Request r;
    r.id = "7";
    r.action = "scale.read";
    r.params = std::move(params);
    return r;
}

// A missing key, a null and params that are no object give the default of 5000 ms. Any other value
// must be an integer from 500 to 30000, both ends included; one outside is refused, not moved to
// the nearest limit.
TEST(ScaleReadTimeout, DefaultsAndLimits) {
    struct Case {
        const char* why;
        std::optional<json> params;
        std::optional<std::chrono::milliseconds> want;  // nothing: refused
    };
    // The parser stores 3000.0 as a floating-point number, so it is refused although its value is
    // whole. It also stores non-negative integers as unsigned, which is why the last two rows
    // build signed ones in code to reach that kind too.
    const Case cases[] = {
        {"no params", std::nullopt, 5000ms},
        {"params not an object", json::array({100}), 5000ms},
        {"key missing", json::object(), 5000ms},
        {"null", json{{"timeout_ms", nullptr}}, 5000ms},
        {"negative", json::parse(R"({"timeout_ms":-1})"), std::nullopt},
        {"fraction", json::parse(R"({"timeout_ms":2.5})"), std::nullopt},
        {"integral value written as a fraction", json::parse(R"({"timeout_ms":3000.0})"),
         std::nullopt},
        {"text", json{{"timeout_ms", "3000"}}, std::nullopt},
        {"boolean", json{{"timeout_ms", true}}, std::nullopt},
        {"too large for an integer", json::parse(R"({"timeout_ms":1e30})"), std::nullopt},
        {"zero", json::parse(R"({"timeout_ms":0})"), std::nullopt},
        {"below the floor", json::parse(R"({"timeout_ms":100})"), std::nullopt},
        {"the floor", json::parse(R"({"timeout_ms":500})"), 500ms},
        {"inside", json::parse(R"({"timeout_ms":1234})"), 1234ms},
        {"the ceiling", json::parse(R"({"timeout_ms":30000})"), 30000ms},
        {"above the ceiling", json::parse(R"({"timeout_ms":60000})"), std::nullopt},
        {"largest unsigned", json::parse(R"({"timeout_ms":18446744073709551615})"), std::nullopt},
        {"signed integer built in code", json{{"timeout_ms", std::int64_t{700}}}, 700ms},
        {"negative signed built in code", json{{"timeout_ms", std::int64_t{-700}}}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = scale_read_timeout(with_params(c.params));
        // This has to end the test on a mismatch, because the lines below read the value or the
        // error of got and the value of want, and reading the wrong one is undefined.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.why;
        if (got)
            EXPECT_EQ(*got, *c.want) << c.why;
        else
            EXPECT_EQ(got.error(), "timeout_ms 须为 500–30000 之间的整数") << c.why;
    }
}

// An empty result stands for "no device named", whether the key is missing or holds something
// other than a string. Strings are not trimmed, so an id with stray spaces stays different from
// the configured one.
TEST(ScaleDeviceIdParam, OnlyStringsExactlyAsSent) {
    struct Case {
        const char* why;
        std::optional<json> params;
        std::string want;
    };
    const Case cases[] = {
        {"no params", std::nullopt, ""},
        {"missing", json::object(), ""},
        {"number", json{{"device_id", 5}}, ""},
        {"null", json{{"device_id", nullptr}}, ""},
        {"object", json{{"device_id", {{"a", 1}}}}, ""},
        {"plain", json{{"device_id", "scale-ser:/dev/ttyUSB0"}}, "scale-ser:/dev/ttyUSB0"},
        {"white space kept", json{{"device_id", " scale:1 \t"}}, " scale:1 \t"},
        {"non-ASCII kept", json{{"device_id", "秤"}}, "秤"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(scale_device_id_param(with_params(c.params)), c.want) << c.why;
}

// Failed and busy errors carry their own text, which must reach the answer unchanged, while a
// timeout has one fixed text. The request id is copied so that the caller can match the answer.
TEST(ScaleEngineErrResponse, EachEngineErrorHasItsCode) {
    struct Case {
        ScaleEngineError error;
        const char* code;
        std::string message;
    };
    const Case cases[] = {
        {ScaleEngineError::failed("同时使用的电子秤已达上限（4 台），请先关掉不用的秤"), "INTERNAL",
         "同时使用的电子秤已达上限（4 台），请先关掉不用的秤"},
        {ScaleEngineError::busy("电子秤串口被其他程序占用了（x），请先关掉占用它的程序再试"),
         "SCALE_BUSY", "电子秤串口被其他程序占用了（x），请先关掉占用它的程序再试"},
        {ScaleEngineError::timeout(), "SCALE_TIMEOUT",
         "电子秤没有回应：请确认秤已开机、线已插好，再重试"},
    };
    for (const auto& c : cases) {
        Response r = scale_engine_err_response("req-9", c.error);
        EXPECT_EQ(r.id, "req-9");
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.data);
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->code, c.code);
        EXPECT_EQ(r.error->message, c.message);
    }
}

// The port lies under a folder that should not exist, so an attempt to open one of these scales
// fails. It is built from the name, which gives two entries with the same id different ports.
ScaleEntry entry(std::string id, std::string name, std::string protocol, bool is_default = false) {
    ScaleEntry e;
    e.device_id = std::move(id);
    e.name = std::move(name);
    // Reads e.name because the parameter name was moved from on the line above and may be empty by
    // now.
    e.port = "/nonexistent/tty-" + e.name;
    e.protocol = std::move(protocol);
    e.is_default = is_default;
    return e;
}

// Through the dispatcher, with scales that are never opened.
class ScaleActionsTest : public test::SandboxTest {
protected:
    // The third entry repeats the id of the first, which lets the tests tell a first match from a
    // last one. The second has a protocol name that is not recognised. The page token must equal
    // the one that call() sends.
    void SetUp() override {
        test::TestStationOptions o;
        o.config.scales = {entry("scale-ser:a", "A", "generic_ascii", true),
                           entry("scale-ser:b", "B", "no-such-protocol"),
                           entry("scale-ser:a", "A again", "cas")};
        o.config.scales[1].family = "HID";  // upper case: a serial scale
        o.page_token = "tok";
        o.home = home();
        o.serve = false;
        station = test::TestStation::start(std::move(o)).value();
        state = station->state();
    }
    // Request and answer both pass through text, so the tests see what a client would see. The
    // same items object serves each call of a test, so a stream hold left by one call would still
    // be there afterwards.
    json call(const std::string& action, json params) {
        json r{{"id", "1"}, {"action", action}, {"token", "tok"}, {"params", std::move(params)}};
        return json::parse(dispatch(state, r.dump(), items, std::nullopt).to_text());
    }
    // Members are destroyed in reverse order, so the connection's items and this reference to the
    // state go before the station.
    std::unique_ptr<test::TestStation> station;
    std::shared_ptr<HubState> state;
    ConnectionResources items;
};

TEST_F(ScaleActionsTest, ListShowsEveryConfiguredScaleInOrderAsUnknown) {
    auto r = call("scale.list", nullptr);
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The array order is compared, but the key order within an object is not. The two entries with
    // one id are both listed, an unset family is shown as serial, and a set one is shown as
    // written, here in upper case.
    const json want = json::parse(R"({"scales":[
        {"device_id":"scale-ser:a","family":"serial","is_default":true,"name":"A",
         "port":"/nonexistent/tty-A","protocol":"generic_ascii","state":"unknown"},
        {"device_id":"scale-ser:b","family":"HID","is_default":false,"name":"B",
         "port":"/nonexistent/tty-B","protocol":"no-such-protocol","state":"unknown"},
        {"device_id":"scale-ser:a","family":"serial","is_default":false,"name":"A again",
         "port":"/nonexistent/tty-A again","protocol":"cas","state":"unknown"}]})");
    EXPECT_EQ(r["data"], want);
}

// Two entries share this id and only the name tells them apart, so "A" proves that the earlier one
// wins. Spaces and letter case are not forgiven.
TEST_F(ScaleActionsTest, FindTakesTheFirstExactMatch) {
    EXPECT_EQ(find_scale_entry(*state, "scale-ser:a")->name, "A");
    EXPECT_FALSE(find_scale_entry(*state, " scale-ser:a"));
    EXPECT_FALSE(find_scale_entry(*state, "SCALE-SER:A"));
    EXPECT_FALSE(find_scale_entry(*state, ""));
}

// The id with a leading space is refused as unknown, since neither the parameter nor the lookup
// trims it. A number, an empty string and null params are all read as an empty id and get the
// other error.
TEST_F(ScaleActionsTest, UnknownScalesAreRefusedWithoutTouchingTheEngine) {
    for (const char* action : {"scale.read", "scale.stream.start"}) {
        for (const json& params :
             {json{{"device_id", "scale-ser:zz"}}, json{{"device_id", " scale-ser:a"}}}) {
            auto r = call(action, params);
            EXPECT_EQ(r["error"]["code"], "DEVICE_NOT_FOUND") << action << " " << params.dump();
            EXPECT_EQ(r["error"]["message"], "找不到这台电子秤，请先在 Plenwarth 里添加这台秤");
        }
        // No device named: a missing parameter, not an unknown scale (nor the default one).
        for (const json& params :
             {json{{"device_id", 1}}, json{{"device_id", ""}}, json(nullptr)}) {
            auto r = call(action, params);
            EXPECT_EQ(r["error"]["code"], "BAD_REQUEST") << action << " " << params.dump();
            EXPECT_EQ(r["error"]["message"], "device_id 必填");
        }
    }
    // A refusal must leave nothing behind, neither a slot in the shared state nor a stream held by
    // this connection.
    EXPECT_TRUE(state->scale_slots.get().empty());
    EXPECT_TRUE(items.scale_streams->get().empty());
}

TEST_F(ScaleActionsTest, FailedStartsTakeNoHold) {
    // An unknown protocol fails before any device is opened; a missing port fails on open.
    auto bad = call("scale.stream.start", {{"device_id", "scale-ser:b"}});
    EXPECT_EQ(bad["error"]["code"], "INTERNAL");
    EXPECT_EQ(bad["error"]["message"],
              "这台秤的协议设置无法识别（no-such-protocol），请在 Hub 里重新选择协议");
    auto missing = call("scale.stream.start", {{"device_id", "scale-ser:a"}});
    EXPECT_EQ(missing["error"]["code"], "INTERNAL") << missing.dump();
    // 500 ms is the lowest accepted timeout, so the request gets past the parameter check and
    // fails at the port, with as short a wait as the rules allow.
    auto read = call("scale.read", {{"device_id", "scale-ser:a"}, {"timeout_ms", 500}});
    EXPECT_EQ(read["error"]["code"], "INTERNAL") << read.dump();
    // Three failures have happened by now. A slot, a stream, an active engine entry or a running
    // task left by one of them would make the scale look in use.
    EXPECT_TRUE(state->scale_slots.get().empty());
    EXPECT_TRUE(items.scale_streams->get().empty());
    EXPECT_FALSE(state->scale_engine->is_active("scale-ser:a"));
    EXPECT_EQ(state->tasks.running(), 0u);
}

// Stopping is harmless to repeat: an id that is not configured, or none at all, still gets ok with
// streaming false, whereas a start with the same parameters is refused.
TEST_F(ScaleActionsTest, StopWithoutAHoldAnswersNotStreaming) {
    for (const json& params :
         {json{{"device_id", "scale-ser:a"}}, json{{"device_id", "never"}}, json(nullptr)}) {
        auto r = call("scale.stream.stop", params);
        EXPECT_EQ(r["ok"], true);
        EXPECT_EQ(r["data"], json({{"streaming", false}}));
    }
}

// The release must not create a slot while looking for one; the map has to be empty afterwards.
TEST_F(ScaleActionsTest, ReleaseWithoutASlotChangesNothing) {
    scale_stream_release(*state, "scale-ser:a");
    EXPECT_TRUE(state->scale_slots.get().empty());
}

}  // namespace
}  // namespace plenwarth
