// Masking of diagnostic texts before they are stored for upload.
#include "diag/diag_sanitize.hpp"

#include <gtest/gtest.h>

namespace plenwarth::diag_report {
namespace {

struct Case {
    const char* why;
    std::string in;
    std::string out;
};

void expect_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_message(c.in), c.out) << c.why << "\n  input: " << c.in;
}

TEST(SanitizeMessage, LeavesPlainTextAlone) {
    expect_cases({
        {"empty text", "", ""},
        {"no recognised form", "打印失败: 打印机离线 (E12), 5 次重试",
         "打印失败: 打印机离线 (E12), 5 次重试"},
        {"relative path and single-level path stay", "写入 logs/a/b.txt 与 /tmp 失败",
         "写入 logs/a/b.txt 与 /tmp 失败"},
        {"words that only contain a key", "tokens=5 author=x monkey=y",
         "tokens=5 author=x monkey=y"},
        {"a non-ASCII letter joins the word, so it is not a key", "ätoken=abc", "ätoken=abc"},
        {"five and seven digits stay", "12345 1234567", "12345 1234567"},
        {"bearer followed by a tab is not a credential", "bearer\tabc", "bearer\tabc"},
        {"a full-width colon is no separator", "token：abc", "token：abc"},
    });
}

TEST(SanitizeMessage, WebAddressQueries) {
    expect_cases({
        {"query and fragment go, following words stay",
         "GET https://api.example.com/v1/items?id=5&x=abc#frag done",
         "GET https://api.example.com/v1/items?[redacted] done"},
        {"no query: unchanged", "see https://example.com/a/b now",
         "see https://example.com/a/b now"},
        {"closing parenthesis belongs to the address", "(https://x.com/p?q=1) next",
         "(https://x.com/p?[redacted] next"},
        {"glued to a word", "urlhttp://h.example/p?a=1", "urlhttp://h.example/p?[redacted]"},
        {"upper-case scheme: the path rule masks it", "HTTPS://Example.com/p?id=abc",
         "HTTPS://Example.com/p?[redacted]"},
        {"address ends at a quote", "\"https://h.example/p?a=1\" ok",
         "\"https://h.example/p?[redacted]\" ok"},
    });
}

TEST(SanitizeMessage, RequestPathsAndLocalPaths) {
    expect_cases({
        {"deep request path: last segment and masked query", "GET /api/v1/orders?page=2 200",
         "GET orders?[redacted] 200"},
        {"one-segment request path: only the query", "GET /health?x=1 200",
         "GET /health?[redacted] 200"},
        {"a blank before ? disarms the path rule", "a/b c?d", "a/b c?d"},
        {"path after = keeps the =", "file=/home/op/data/report.pdf missing",
         "file=report.pdf missing"},
        {"two components keep the last", "open /etc/hosts failed", "open hosts failed"},
        {"trailing separator: the path vanishes", "dir /var/log/ gone", "dir  gone"},
        {"path in parentheses", "(/srv/app/x.log)", "(x.log)"},
        {"path ends at a comma", "'/a/b/c.txt', next", "'c.txt', next"},
        {"drive letter with backslashes", "C:\\Users\\op\\a.txt", "a.txt"},
        {"drive letter with slashes", "at D:/data/x/y.bin", "at y.bin"},
        {"drive letter then two slashes is no path", "C://x/y", "C://x/y"},
        {"glued to a word: no path", "abc/def/ghi", "abc/def/ghi"},
    });
}

TEST(SanitizeMessage, BearerCredentials) {
    expect_cases({
        {"any letter case, ends at the comma", "Authorization: BeArEr abc.def,next",
         "Authorization: Bearer ***,next"},
        {"inside a longer word", "xbearer abc;y", "xBearer ***;y"},
        {"at the end of the text", "bearer abc", "Bearer ***"},
        {"two in a row", "bearer a bearer b", "Bearer *** Bearer ***"},
    });
}

TEST(SanitizeMessage, SecretKeyValues) {
    expect_cases({
        {"= and an unquoted value", "token=abc123 rest", "token=*** rest"},
        {"space before :, single-quoted value with a space", "password : 'a b' tail",
         "password : *** tail"},
        {"spaces after the separator are kept", "secret=   xyz z", "secret=   *** z"},
        {"= at the very end", "key=", "key=***"},
        {"unclosed double quote eats the rest", "secret=\"abc def ghi", "secret=***"},
        {"JSON member keeps its quoted key", R"({"access_token": "xyz", "n": 1})",
         R"({"access_token": ***, "n": 1})"},
        {"suffix forms", "hub-token=a x-api-key: b pairing_code=c",
         "hub-token=*** x-api-key: *** pairing_code=***"},
        {"error_code counts as a code", "error_code: E_PRINT", "error_code: ***"},
        {"upper-case key keeps its case", "API_KEY=zz&next=1", "API_KEY=***&next=1"},
        {"non-ASCII word ending in _token", "访问_token=abc", "访问_token=***"},
        {"value stops at } and )", "{auth:x} (code=y)", "{auth:***} (code=***)"},
        {"a carriage return does not end a value", "token=abc\rdef ghi", "token=*** ghi"},
        {"key without separator stays", "token abc", "token abc"},
    });
}

TEST(SanitizeMessage, SixDigitRuns) {
    expect_cases({
        {"pairing code", "配对码 123456 已过期", "配对码 *** 已过期"},
        {"fraction of a time stamp", "at 12:00:00.123456Z", "at 12:00:00.***Z"},
        {"between letters", "a123456b", "a***b"},
    });
}

TEST(SanitizeMessage, AddressPasswords) {
    expect_cases({
        {"camera address keeps user and host", "rtsp://admin:s3cret@10.0.0.5:554/stream failed",
         "rtsp://admin:***@10.0.0.5:554/stream failed"},
        {"password holding @ is masked up to the last @", "rtsp://u:p@ss@cam.local/x",
         "rtsp://u:***@cam.local/x"},
        {"web address: password and query both masked", "http://user:pw@h.example/p?x=1",
         "http://user:***@h.example/p?[redacted]"},
        {"no password: unchanged", "rtsp://viewer@cam.local/x", "rtsp://viewer@cam.local/x"},
        {"@ in the path is not user info", "https://h.example/a:b@c", "https://h.example/a:b@c"},
    });
}

TEST(SanitizeMessage, WholeTextVersusLineByLine) {
    const std::string text = "Bearer abc\nnext line, rest\r\ntoken=abc\rdef ghi\n";
    EXPECT_EQ(sanitize_message(text), "Bearer *** line, rest\r\ntoken=*** ghi\n");
    EXPECT_EQ(sanitize_lines(text), "Bearer ***\nnext line, rest\ntoken=*** ghi");
    EXPECT_EQ(sanitize_lines(""), "");
    EXPECT_EQ(sanitize_lines("a\n\nb"), "a\n\nb");
}

TEST(SanitizeMessage, StrayBytesPassThrough) {
    const std::string bad = "x\xff/a/b/c token=\xfe\xfd y";
    EXPECT_EQ(sanitize_message(bad), "x\xff/a/b/c token=*** y");
}

TEST(SanitizeMessage, OverlongFormsAreNoSlashes) {
    // C0 AF is an ill-formed stand-in for "/": it neither separates path
    // components nor starts a path-like run before a query.
    EXPECT_EQ(redact_local_paths("/etc\xC0\xAFpasswd"), "/etc\xC0\xAFpasswd");
    EXPECT_EQ(sanitize_message("x\xC0\xAF?q=1"), "x\xC0\xAF?q=1");
}

TEST(RedactLocalPaths, IsStageThreeAlone) {
    EXPECT_EQ(redact_local_paths("token=/a/b/c?x=1"), "token=c?x=1");
    EXPECT_EQ(redact_local_paths("/"), "/");
    EXPECT_EQ(redact_local_paths("//a/b"), "//a/b");
}

}  // namespace
}  // namespace plenwarth::diag_report
