// Request frames accepted and refused; responses and events as written.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/json_access.hpp"
#include "localapi/protocol.hpp"
#include "support/core/text_enum.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

struct Accepted {
    const char* why;
    std::string text;
    // Holds id, action, token and params in that order. Empty braces mean that the field was not
    // given, which is also the expected result for an explicit null.
    Request want;
};

TEST(ReadRequest, AcceptedFrames) {
    // A frame is either an object with its keys in any order or an array of exactly four elements:
    // id, action, token, params. Unknown keys are skipped whatever they hold, so "ID" with a
    // number does no harm and a repeated "x" is fine.
    const std::vector<Accepted> cases{
        {"minimal object", R"({"id":"1","action":"hub.info"})", {"1", "hub.info", {}, {}}},
        {"token null is no token", R"({"id":"1","action":"a","token":null})", {"1", "a", {}, {}}},
        {"params null is no params",
         R"({"id":"1","action":"a","params":null})",
         {"1", "a", {}, {}}},
        {"empty id", R"({"id":"","action":"a"})", {"", "a", {}, {}}},
        {"token and params",
         R"({"params":{"x":[1,{"y":2.5}]},"token":"t","action":"a","id":"9"})",
         {"9", "a", "t", json::parse(R"({"x":[1,{"y":2.5}]})")}},
        {"scalar params", R"({"id":"1","action":"a","params":7})", {"1", "a", {}, json(7)}},
        {"extra key with nested object skipped",
         R"({"id":"1","x":{"id":5,"a":[[[]]]},"action":"a"})",
         {"1", "a", {}, {}}},
        {"extra keys may repeat", R"({"id":"1","x":1,"x":2,"action":"a"})", {"1", "a", {}, {}}},
        {"key names are case-sensitive",
         R"({"id":"1","ID":3,"action":"a","Action":false})",
         {"1", "a", {}, {}}},
        {"trailing white space", "{\"id\":\"1\",\"action\":\"a\"} \t\r\n", {"1", "a", {}, {}}},
        {"array form with nulls", R"(["7","hub.info",null,null])", {"7", "hub.info", {}, {}}},
        {"array form with token and params",
         R"(["7","a","tok",{"k":1}])",
         {"7", "a", "tok", json::parse(R"({"k":1})")}},
        {"non-ASCII text",
         R"({"id":"单号","action":"a","token":"\u00e9"})",
         {"单号", "a", "é", {}}},
    };
    for (const auto& c : cases) {
        auto got = read_request(c.text);
        // On failure this prints the reader's own error text, and it stops before an empty result
        // is dereferenced.
        ASSERT_TRUE(got) << c.why << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.why;
    }
}

TEST(ReadRequest, RefusedFrames) {
    // The four known keys may appear once each, and a repeat is refused even if both values are
    // equal or null. In the array form null may replace token and params, but the places
    // themselves must exist, so two elements are too few and five too many.
    const std::vector<std::pair<const char*, std::string>> cases{
        {"empty text", ""},
        {"not JSON", "hello"},
        {"empty object lacks id", "{}"},
        {"missing action", R"({"id":"1"})"},
        {"numeric id", R"({"id":7,"action":"a"})"},
        {"null id", R"({"id":null,"action":"a"})"},
        {"object action", R"({"id":"1","action":{}})"},
        {"numeric token", R"({"id":"1","action":"a","token":5})"},
        {"array token", R"({"id":"1","action":"a","token":["t"]})"},
        {"id twice", R"({"id":"1","id":"2","action":"a"})"},
        {"action twice", R"({"id":"1","action":"a","action":"a"})"},
        {"token twice even null", R"({"id":"1","action":"a","token":null,"token":null})"},
        {"params twice", R"({"id":"1","action":"a","params":1,"params":2})"},
        {"second value after the first", R"({"id":"1","action":"a"}{"id":"2","action":"a"})"},
        {"trailing garbage", R"({"id":"1","action":"a"}x)"},
        {"top-level string", R"("hub.info")"},
        {"top-level number", "5"},
        {"two-element array", R"(["1","hub.info"])"},
        {"five-element array", R"(["1","a",null,null,null])"},
        {"array with numeric id", R"([1,"a",null,null])"},
        {"array with object token", R"(["1","a",{},null])"},
        {"invalid UTF-8 in a string", "{\"id\":\"\xff\",\"action\":\"a\"}"},
        {"unterminated", R"({"id":"1","action":"a")"},
    };
    for (const auto& [why, text] : cases) {
        auto got = read_request(text);
        EXPECT_FALSE(got) << why;
        // The wording of the error is left open here; it only must not be empty.
        if (!got) {
            EXPECT_FALSE(got.error().empty()) << why;
        }
    }
}

// The outer object is level one and the brackets supply the other depth - 1 levels: depth 3 gives
// "[[]]" as the value. At depth 1 there are no brackets, so the scalar 0 is used, which adds no
// level.
std::string nested(std::size_t depth, const std::string& key) {
    // A request whose `key` value brings the total nesting to `depth`.
    std::string inner;
    for (std::size_t i = 1; i < depth; ++i) inner += "[";
    for (std::size_t i = 1; i < depth; ++i) inner += "]";
    return R"({"id":"1","action":"a",")" + key + "\":" + (inner.empty() ? "0" : inner) + "}";
}

// The limit itself is accepted and one level more is refused. The key "other" is there because its
// value is thrown away, yet it must still be measured; otherwise deep nesting could hide under an
// unknown key.
TEST(ReadRequest, NestingLimitCountsSkippedValuesToo) {
    for (const std::string key : {"params", "other"}) {
        EXPECT_TRUE(read_request(nested(kRequestMaxDepth, key))) << key;
        auto deep = read_request(nested(kRequestMaxDepth + 1, key));
        ASSERT_FALSE(deep) << key;
        EXPECT_EQ(deep.error(), "recursion limit exceeded");
    }
    auto at_limit = read_request(nested(kRequestMaxDepth, "params"));
    ASSERT_TRUE(at_limit);
    json expect = json::array();
    json* cur = &expect;
    // The frame holds kRequestMaxDepth - 1 arrays and `expect` is already the first, so the loop
    // starts at 2. With a limit of 4 the value is "[[[]]]" and two arrays are added.
    for (std::size_t i = 2; i < kRequestMaxDepth; ++i) {
        cur->push_back(json::array());
        // Each array receives a single element, so no later push_back moves the one `cur` points
        // to.
        cur = &cur->back();
    }
    EXPECT_EQ(*at_limit->params, expect);
}

TEST(ErrorCodes, WireTextsInOrder) {
    test::expect_enum_texts_hold<ErrorCode>(
        "expected one of `INVALID_TOKEN`, `INVALID_CODE`, `DEVICE_NOT_FOUND`, `PRINTER_OFFLINE`, "
        "`USB_DRIVER_WINUSB_REQUIRED`, `PRINT_FAILED`, `DISCOVERY_FAILED`, `BAD_REQUEST`, "
        "`INTERNAL`, `DOC_TOO_LARGE`, `DOC_PRINTER_KIND_MISMATCH`, `DOC_INVALID_PDF`, "
        "`DOC_ENGINE_MISSING`, `SCALE_TIMEOUT`, `SCALE_BUSY`");
    // Ties the constant to the table of texts: a new code has to be counted in both.
    EXPECT_EQ(rec::EnumTexts<ErrorCode>::values.size(), kErrorCodeCount);
}

TEST(ResponseText, KeyOrderAndPresence) {
    // The outer keys have a fixed order, id and ok and then data or error, while keys inside data
    // come out sorted, so "z" before "a" is turned round. Null data is still written. err_code
    // also takes texts that are not in ErrorCode, such as "hub_busy".
    const std::vector<std::pair<Response, std::string>> cases{
        {Response::success("1", nullptr), R"({"id":"1","ok":true,"data":null})"},
        {Response::success("1", json::parse(R"({"z":1,"a":{"y":2,"b":3}})")),
         R"({"id":"1","ok":true,"data":{"a":{"b":3,"y":2},"z":1}})"},
        {Response::err("", ErrorCode::BadRequest, "JSON 解析失败: x"),
         R"({"id":"","ok":false,"error":{"code":"BAD_REQUEST","message":"JSON 解析失败: x"}})"},
        {Response::err_code("q", "hub_busy", "忙"),
         R"({"id":"q","ok":false,"error":{"code":"hub_busy","message":"忙"}})"},
        {Response::success("\"", json("\n")), R"({"id":"\"","ok":true,"data":"\n"})"},
    };
    for (const auto& [r, text] : cases) EXPECT_EQ(r.to_text(), text);
}

// The answer's text writes values as the library's compact dump does, texts
// that need escaping or replacing included.
TEST(ResponseText, ValuesAsTheLibraryWritesThem) {
    // The control-character row passes its length of 8 so that the final NUL is kept. The
    // ill-formed row splits its literal because a "b" directly after \xc3 would be read as another
    // hex digit.
    const std::vector<std::pair<const char*, json>> cases{
        {"plain ASCII", json("abc 09 ~")},
        {"quote", json("a\"b")},
        {"backslash", json("a\\b")},
        {"slash", json("a/b")},
        {"control characters", json(std::string("\b\f\n\r\t\x01\x1f\0", 8))},
        {"DEL", json("\x7f")},
        {"UTF-8", json("单号 é 😀")},
        {"ill-formed UTF-8", json("a\xff\xc3"
                                  "b\xe5\x8d")},
        {"keys that need escaping", json{{"k\"1", 1}, {"\n", 2}, {"单", 3}, {"\xff", 4}}},
        {"empty containers", json{{"o", json::object()}, {"a", json::array()}}},
        {"nesting", json::parse(R"({"a":[1,[2,{"b":null}],{}],"c":{"d":[true,false]}})")},
        {"numbers", json{{"i", -7}, {"u", 18446744073709551615u}, {"f", -0.5}, {"e", 1e300}}},
        {"binary", json::binary({1, 2, 3}, 9)},
        {"array of texts", json{"document_print", "x\ty", ""}},
    };
    for (const auto& [why, v] : cases) {
        // The expected text is put together from compact_text, so this checks agreement with the
        // library and not particular bytes. The id contains a quote and a control character, so
        // its escaping is compared as well.
        EXPECT_EQ(Response::success("i\"d\x01", v).to_text(),
                  "{\"id\":" + json_access::compact_text(json("i\"d\x01")) +
                      ",\"ok\":true,\"data\":" + json_access::compact_text(v) + "}")
            << why;
    }
    // Here the bytes are spelled out without compact_text: the ill-formed byte FF is replaced by
    // U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(Response::err_code("\xff", "c\"", "消息\n").to_text(),
              "{\"id\":\"\xef\xbf\xbd\",\"ok\":false,"
              R"("error":{"code":"c\"","message":"消息\n"}})");
    // The buffer is replaced, not appended to.
    std::string kept = "old text";
    Response::success("1", nullptr).write_text(kept);
    EXPECT_EQ(kept, R"({"id":"1","ok":true,"data":null})");
}

TEST(ResponseText, FloatsShortestAndNonFiniteNull) {
    // A number gets the fewest digits that read back as the same double, so 0.1 stays short while
    // 0.1 + 0.2 needs 17. Widening 0.1f gives a different double from 0.1, hence the longer text.
    // NaN and the infinities have no JSON form and become null.
    const std::vector<std::pair<double, std::string>> cases{
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1234.5, "1234.5"},
        {static_cast<double>(0.1f), "0.10000000149011612"},
        {std::numeric_limits<double>::quiet_NaN(), "null"},
        {HUGE_VAL, "null"},
        {-HUGE_VAL, "null"},
    };
    for (const auto& [v, text] : cases)
        EXPECT_EQ(Response::success("1", json(v)).to_text(),
                  R"({"id":"1","ok":true,"data":)" + text + "}");
}

TEST(HubEventText, EveryEventInTableOrder) {
    // The empty third field leaves no key at all in the expected text below.
    DiscoveredPrinter p{"usb:0a5f:0001", "ZD421", std::nullopt, "usb",
                        "0a5f:0001",     "ready", "label"};
    // Optional parts that are empty are left out: "j1" has neither error nor paper. A weight that
    // is NaN is different, as its key stays and the value is null. Keys follow a fixed order and
    // are not sorted, as "name" before "connection" shows.
    const std::vector<std::pair<HubEvent, std::string>> cases{
        {{HubEvent::PrintJobCompleted{"j1", true, {}, "printed", {}}},
         R"({"event":"print.job_completed","data":{"job_id":"j1","ok":true,"outcome":"printed"}})"},
        {{HubEvent::PrintJobCompleted{"j2", false, "[PRINTER_OFFLINE] 离线", {}, {}}},
         R"({"event":"print.job_completed","data":{"job_id":"j2","ok":false,"error":"[PRINTER_OFFLINE] 离线"}})"},
        {{HubEvent::PrintJobCompleted{"j3", true, {}, "spooled", "4x6"}},
         R"({"event":"print.job_completed","data":{"job_id":"j3","ok":true,"outcome":"spooled","paper":"4x6"}})"},
        {{HubEvent::PrinterDiscovered{{p}}},
         R"({"event":"printer.discovered","data":{"printers":[{"device_id":"usb:0a5f:0001","name":"ZD421",)"
         R"("connection":"usb","address":"0a5f:0001","state":"ready","kind":"label"}]}})"},
        {{HubEvent::DeviceStatusChanged{"scale:1", "ready"}},
         R"({"event":"device.status_changed","data":{"device_id":"scale:1","state":"ready"}})"},
        {{HubEvent::ScaleWeight{"scale:1", 1.25, "kg", true}},
         R"({"event":"scale.weight","data":{"device_id":"scale:1","weight_g":1.25,"unit":"kg","stable":true}})"},
        {{HubEvent::ScaleWeight{"scale:1", std::nan(""), "kg", false}},
         R"({"event":"scale.weight","data":{"device_id":"scale:1","weight_g":null,"unit":"kg","stable":false}})"},
    };
    for (const auto& [ev, text] : cases) EXPECT_EQ(ev.to_text(), text);
}

}  // namespace
}  // namespace plenwarth
