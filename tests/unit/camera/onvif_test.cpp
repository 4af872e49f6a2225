/*
 * Checks the pure parts of the ONVIF client: building signed SOAP requests, reading answers,
 * tidying addresses and wording errors. Everything runs on literal strings and a manual clock,
 * with no network. On the request side, a header is put in an envelope, parsed back and its digest
 * recomputed from the values it carries. On the answer side, the readers report missing or
 * malformed input as nullopt, an empty list, or empty and zero fields.
 */
#include "camera/onvif.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/time.hpp"
#include "base/xml.hpp"

namespace plenwarth {
namespace {

// The digest is the Base64 of SHA-1 over nonce, creation time and password, in that order. It
// takes the nonce as raw bytes, so the Base64 form carried in a header has to be decoded first.
TEST(OnvifDigest, MatchesTheUsernameTokenDefinition) {
    const auto nonce = base64_decode("LKqI6G/AikKCQrN0zqZFlg==");
    ASSERT_TRUE(nonce);
    EXPECT_EQ(wsse_password_digest(*nonce, "2010-09-16T07:50:45Z", "userpassword"),
              "tuOSpGlFlIXsozq4HFNeeGeFLEI=");
    // Every input takes part in the digest.
    const auto base = wsse_password_digest(*nonce, "2010-09-16T07:50:45Z", "userpassword");
    EXPECT_NE(wsse_password_digest(*nonce, "2010-09-16T07:50:46Z", "userpassword"), base);
    EXPECT_NE(wsse_password_digest(*nonce, "2010-09-16T07:50:45Z", "userpassworD"), base);
    // Only the first byte is replaced, so the nonce keeps its length and the changed content alone
    // must alter the digest.
    EXPECT_NE(wsse_password_digest("x" + nonce->substr(1), "2010-09-16T07:50:45Z", "userpassword"),
              base);
}

TEST(OnvifDigest, HeaderCarriesTokenButNeverThePassword) {
    // The username holds characters that are markup in XML. It reads back unchanged below only if
    // the header escapes it.
    const RtspCredentials creds{"ad<m>in&\"co\"", "s3cret-P@ss"};
    ManualClock clock(UtcTime{std::chrono::seconds{1'284'623'445}});  // 2010-09-16T07:50:45Z
    const std::string header = wsse_header(creds, clock);
    // The searched part of the password has no character that escaping would alter, so it would be
    // found in escaped text as well.
    EXPECT_EQ(header.find("s3cret"), std::string::npos);
    const auto doc = parse_xml(soap_envelope("<x/>", header));
    ASSERT_TRUE(doc) << doc.error() << "\n" << header;
    const auto all = doc->elements();
    EXPECT_EQ(first_text(all, "Username"), creds.username);
    EXPECT_EQ(first_text(all, "Created"), "2010-09-16T07:50:45Z");
    // The nonce differs on each call, so the expected digest can only be computed from the one
    // read out of this header. A missing element becomes an empty string and fails the checks
    // below, instead of an empty optional being dereferenced.
    const auto nonce = base64_decode(first_text(all, "Nonce").value_or(""));
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 16u);
    EXPECT_EQ(first_text(all, "Password"),
              wsse_password_digest(*nonce, "2010-09-16T07:50:45Z", creds.password));
    // The text checks above already require both elements to exist, so this loop cannot pass
    // merely by finding neither.
    for (const auto& e : all) {
        if (e.local_name() == "Password") {
            EXPECT_EQ(e.attribute("Type"),
                      "http://docs.oasis-open.org/wss/2004/01/"
                      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest");
        }
        if (e.local_name() == "Nonce") {
            EXPECT_EQ(e.attribute("EncodingType"),
                      "http://docs.oasis-open.org/wss/2004/01/"
                      "oasis-200401-wss-soap-message-security-1.0#Base64Binary");
        }
    }
    // A fresh nonce every time.
    EXPECT_NE(wsse_header(creds, clock), header);
}

TEST(OnvifDocuments, EnvelopeAndEscaping) {
    // Without a header argument the Header element is left out entirely, not written empty. The
    // body goes in as markup, so text inside it must be escaped beforehand.
    EXPECT_EQ(
        soap_envelope("<b/>"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
        "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><b/></s:Body></s:Envelope>");
    EXPECT_EQ(soap_envelope("<b/>", "<h/>"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
              "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Header><h/></s:Header>"
              "<s:Body><b/></s:Body></s:Envelope>");
    // Apostrophes stay as they are, and text that is already escaped is escaped again: &amp;
    // becomes &amp;amp;. Callers must therefore escape a value exactly once.
    EXPECT_EQ(xml_escape("a&b<c>\"d\"'e'&amp;"), "a&amp;b&lt;c&gt;&quot;d&quot;'e'&amp;amp;");
}

// Names are matched without their namespace prefix. An absent element and an unparseable body both
// give nullopt, so a caller cannot tell the two apart.
TEST(OnvifReaders, TagText) {
    const struct {
        const char* why;
        const char* body;
        const char* name;
        std::optional<std::string> text;
    } cases[] = {
        {"prefixed, trimmed", "<r><tt:Uri>  rtsp://a/b  </tt:Uri></r>", "Uri", "rtsp://a/b"},
        {"no prefix", "<r><Uri>rtsp://a/b</Uri></r>", "Uri", "rtsp://a/b"},
        {"an empty-element tag is passed over", "<r><tt:Uri/><tt:Uri>rtsp://a/b</tt:Uri></r>",
         "Uri", "rtsp://a/b"},
        {"references are decoded", "<r><Uri>rtsp://h/p?a=1&amp;b=2</Uri></r>", "Uri",
         "rtsp://h/p?a=1&b=2"},
        {"the first of several", "<r><a:Name>one</a:Name><b:Name>two</b:Name></r>", "Name", "one"},
        {"the local name must match whole", "<r><tt:UriX>x</tt:UriX></r>", "Uri", std::nullopt},
        {"a body that does not parse has no elements", "<r><Uri>rtsp://a/b</Uri>", "Uri",
         std::nullopt},
        {"a plain page", "Uri: rtsp://a/b", "Uri", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(tag_text(c.body, c.name), c.text) << c.why;
}

// The whole text must be one decimal number, apart from surrounding spaces and a single sign. A
// value one above INT64_MAX is refused rather than wrapped or clamped.
TEST(OnvifReaders, TagInt) {
    const struct {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"1920", 1920},
        {" +7 ", 7},
        {"-3", -3},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", std::nullopt},
        {"12px", std::nullopt},
        {"+-1", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tag_int(std::string("<r><W>") + c.text + "</W></r>", "W"), c.value) << c.text;
    EXPECT_EQ(tag_int("<r><W/></r>", "W"), std::nullopt);
}

// The trt and tt prefixes are used without being declared, so the reader has to accept undeclared
// prefixes. The nested configurations have Name elements of their own after the profile's, which
// shows that the first one wins.
constexpr const char* kTwoProfiles = R"(<?xml version="1.0" encoding="UTF-8"?>
<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope"><env:Body>
<trt:GetProfilesResponse>
 <trt:Profiles fixed="true" token="Profile_1">
  <tt:Name>mainStream</tt:Name>
  <tt:VideoSourceConfiguration token="VSC"><tt:Name>VideoSourceConfig</tt:Name>
   <tt:SourceToken>VideoSource_1</tt:SourceToken></tt:VideoSourceConfiguration>
  <tt:VideoEncoderConfiguration token="VEC1"><tt:Name>enc1</tt:Name><tt:Encoding>H264</tt:Encoding>
   <tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>
  </tt:VideoEncoderConfiguration>
 </trt:Profiles>
 <trt:Profiles fixed="true">
  <tt:Name>no token: skipped</tt:Name>
 </trt:Profiles>
 <trt:Profiles token="Profile_2&amp;b">
  <tt:Name>subStream</tt:Name>
  <tt:VideoEncoderConfiguration><tt:Encoding>H265</tt:Encoding>
   <tt:Resolution><tt:Width>640</tt:Width><tt:Height>-1</tt:Height></tt:Resolution>
  </tt:VideoEncoderConfiguration>
 </trt:Profiles>
</trt:GetProfilesResponse></env:Body></env:Envelope>)";

// Three Profiles elements give two results because the one without a token is dropped. Later
// entries move up, so an index here is not a position in the document.
TEST(OnvifReaders, ProfilesTakeTheirOwnFields) {
    const auto profiles = parse_profiles(kTwoProfiles);
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(profiles[0],
              (OnvifProfile{"Profile_1", "mainStream", "H264", 1920, 1080, "VideoSource_1"}));
    // No source token, a height that is no size: empty and 0, never the
    // neighbour's values.
    EXPECT_EQ(profiles[1], (OnvifProfile{"Profile_2&b", "subStream", "H265", 640, 0, ""}));
    // An answer without profiles and one that is cut off give the same empty list.
    EXPECT_TRUE(parse_profiles("<r/>").empty());
    EXPECT_TRUE(parse_profiles("<r><Profiles token=\"a\">").empty());
}

std::string repeat_text(std::string_view piece, std::size_t n) {
    std::string out;
    // Reserving the full size up front avoids repeated regrowth, since the callers below build
    // strings of more than a megabyte.
    out.reserve(piece.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Answers shaped to cost: each is refused or read in one pass, and a
// profile's fields are its own, read up to the next profile.
TEST(OnvifReaders, HostileProfileAnswersAreCheap) {
    // A profile nested in another: the outer one reads only up to it.
    const auto nested = parse_profiles(
        "<r><Profiles token=\"a\"><Name>A</Name><Profiles token=\"b\"><Name>B</Name>"
        "<Width>2</Width></Profiles><Width>9</Width><SourceToken>S</SourceToken></Profiles></r>");
    ASSERT_EQ(nested.size(), 2u);
    // Width 9 and SourceToken S come after the inner profile has closed. The outer one stopped
    // reading where the inner one began, and they lie outside the inner one, so neither profile
    // gets them.
    EXPECT_EQ(nested[0], (OnvifProfile{"a", "A", "", 0, 0, ""}));
    EXPECT_EQ(nested[1], (OnvifProfile{"b", "B", "", 2, 0, ""}));

    // Many profiles: the first kOnvifMaxProfiles.
    std::string many = "<r>";
    for (std::size_t i = 0; i < kOnvifMaxProfiles + 40; ++i)
        many += fmt::format("<Profiles token=\"p{}\"><Name>n{}</Name></Profiles>", i, i);
    many += "</r>";
    const auto capped = parse_profiles(many);
    // Must stop the test on a mismatch, because back() on an empty list would be undefined.
    ASSERT_EQ(capped.size(), kOnvifMaxProfiles);
    EXPECT_EQ(capped.back().token, fmt::format("p{}", kOnvifMaxProfiles - 1));
    EXPECT_EQ(capped.back().name, fmt::format("n{}", kOnvifMaxProfiles - 1));

    // Bodies that once took seconds to minutes and hundreds of megabytes:
    // profiles nested twenty thousand deep (1.2 MB), and 4 MiB of empty
    // elements. Both are refused whole.
    const std::string deep = "<r>" +
                             repeat_text("<tt:Profiles token=\"p\"><tt:Name>x</tt:Name>", 20'000) +
                             repeat_text("</tt:Profiles>", 20'000) + "</r>";
    // Guards the size of the input: each level takes 43 bytes to open and 14 to close, so 20,000
    // levels plus the root come to 1,140,007 bytes.
    ASSERT_GT(deep.size(), 1'000'000u);
    EXPECT_TRUE(parse_profiles(deep).empty());
    // Each piece is 4 bytes, so the pieces take at most kXmlMaxBytes - 16 and the root tags add 7.
    // The body stays within kXmlMaxBytes, so its refusal has to come from something other than
    // exceeding that size.
    const std::string empties = "<r>" + repeat_text("<a/>", (kXmlMaxBytes - 16) / 4) + "</r>";
    ASSERT_LE(empties.size(), kXmlMaxBytes);
    EXPECT_TRUE(parse_profiles(empties).empty());
    EXPECT_EQ(parse_device_information(empties), DeviceInfo{});
    EXPECT_EQ(tag_text(empties, "a"), std::nullopt);
}

// A field the answer lacks stays empty while the others are still filled, so a partial answer is
// kept. In the second case Manufacturer is only text, not an element name, and yields nothing.
TEST(OnvifReaders, DeviceInformation) {
    EXPECT_EQ(parse_device_information(
                  "<r><tds:Manufacturer>Acme</tds:Manufacturer><tds:Model> C-1 </tds:Model>"
                  "<tds:SerialNumber>S9</tds:SerialNumber></r>"),
              (DeviceInfo{"Acme", "C-1", "", "S9"}));
    EXPECT_EQ(parse_device_information("<html>Manufacturer</html>"), DeviceInfo{});
}

TEST(OnvifReaders, SystemDateAndTime) {
    // Arguments come in date-then-time order, but the document puts Time before Date, hence the
    // reordered list passed to format. The LocalDateTime block comes first with the same tag names
    // and a 1999 date, so a reader that took the first Hour or Year would give a wrong result.
    auto body = [](const char* y, const char* mo, const char* d, const char* h, const char* mi,
                   const char* s) {
        return fmt::format(
            "<r><tt:LocalDateTime><tt:Time><tt:Hour>1</tt:Hour><tt:Minute>1</tt:Minute>"
            "<tt:Second>1</tt:Second></tt:Time><tt:Date><tt:Year>1999</tt:Year>"
            "<tt:Month>1</tt:Month><tt:Day>1</tt:Day></tt:Date></tt:LocalDateTime>"
            "<tt:UTCDateTime><tt:Time><tt:Hour>{}</tt:Hour><tt:Minute>{}</tt:Minute>"
            "<tt:Second>{}</tt:Second></tt:Time><tt:Date><tt:Year>{}</tt:Year>"
            "<tt:Month>{}</tt:Month><tt:Day>{}</tt:Day></tt:Date></tt:UTCDateTime></r>",
            h, mi, s, y, mo, d);
    };
    // An empty utc means the date must be refused. Out-of-range parts are not carried over:
    // February 30 does not become March 2, and second 60 does not become the next minute.
    const struct {
        const char* why;
        std::string body;
        std::optional<const char*> utc;
    } cases[] = {
        {"read under UTCDateTime", body("2026", "12", "16", "20", "5", "9"),
         "2026-12-16T20:05:09Z"},
        {"leap day", body("2024", "2", "29", "0", "0", "0"), "2024-02-29T00:00:00Z"},
        {"month 13", body("2026", "13", "1", "0", "0", "0"), std::nullopt},
        {"February 30", body("2026", "2", "30", "0", "0", "0"), std::nullopt},
        {"not a leap year", body("2025", "2", "29", "0", "0", "0"), std::nullopt},
        {"second 60", body("2026", "1", "1", "0", "0", "60"), std::nullopt},
        {"hour 24", body("2026", "1", "1", "24", "0", "0"), std::nullopt},
        {"a part that is no number", body("2026", "x", "1", "0", "0", "0"), std::nullopt},
        {"a missing part", body("2026", "1", "", "0", "0", "0"), std::nullopt},
        {"no UTCDateTime", "<r><Year>2026</Year></r>", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto t = parse_system_date_and_time(c.body);
        if (c.utc) {
            ASSERT_TRUE(t) << c.why;
            EXPECT_EQ(format_rfc3339_secs(*t), *c.utc) << c.why;
        } else {
            EXPECT_EQ(t, std::nullopt) << c.why;
        }
    }
}

// The words are looked for in the raw text, so a page that is not XML counts too. Case and
// spelling must match exactly: the lowercase form and the one with a space inside are not
// recognised.
TEST(OnvifReaders, AuthFailureWords) {
    for (const char* body : {"<x>ter:NotAuthorized</x>", "FailedAuthentication",
                             "wsse:InvalidSecurity", "plain NotAuthorized page"})
        EXPECT_TRUE(body_signals_auth_failure(body)) << body;
    for (const char* body : {"", "notauthorized", "Invalid Security", "<x>ter:NoProfile</x>"})
        EXPECT_FALSE(body_signals_auth_failure(body)) << body;
}

TEST(OnvifAddresses, BaseUrlFromHost) {
    const struct {
        const char* host;
        const char* url;
    } cases[] = {
        {" 192.168.1.64/ ", "http://192.168.1.64"},
        {"https://192.168.1.70:8443//", "https://192.168.1.70:8443"},
        {"192.168.1.64:8000", "http://192.168.1.64:8000"},
        {"nvr.local", "http://nvr.local"},
    };
    for (const auto& c : cases) EXPECT_EQ(base_url_from_host(c.host), c.url) << c.host;
}

// Only the part between :// and the next slash is examined, and it is cut at its last @. With
// a@b:p@ss@host everything up to the third @ goes, while an @ in the query stays. Text without a
// scheme comes back unchanged.
TEST(OnvifAddresses, StripUserinfo) {
    const struct {
        const char* url;
        const char* stripped;
    } cases[] = {
        {"rtsp://admin:pw@10.0.0.2:554/live?x=a@b", "rtsp://10.0.0.2:554/live?x=a@b"},
        {"rtsp://a@b:p@ss@10.0.0.2/x", "rtsp://10.0.0.2/x"},
        {"rtsp://user@10.0.0.2", "rtsp://10.0.0.2"},
        {"rtsp://10.0.0.2:554/live?u=a@b", "rtsp://10.0.0.2:554/live?u=a@b"},
        {"10.0.0.2/live", "10.0.0.2/live"},
        {"admin:pw@10.0.0.2/live", "admin:pw@10.0.0.2/live"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_userinfo(c.url), c.stripped) << c.url;
}

// The offset is the first time minus the second, so it is positive when the first is ahead.
// 2,500,900 microseconds is 2500.9 ms and gives 2500; the negative case gives -2500, where
// rounding down would give -2501.
TEST(OnvifAddresses, ClockOffsetRoundsTowardZero) {
    const UtcTime local{std::chrono::seconds{1'700'000'000}};
    using std::chrono::microseconds;
    EXPECT_EQ(clock_offset_ms(local + microseconds{2'500'900}, local), 2500);
    EXPECT_EQ(clock_offset_ms(local - microseconds{2'500'900}, local), -2500);
    EXPECT_EQ(clock_offset_ms(local, local), 0);
}

// The texts are compared in full, so any change of wording must be made here too. http_status puts
// its code into the sentence, and other passes its text through untouched.
TEST(OnvifErrors, Messages) {
    EXPECT_EQ(OnvifError::unreachable().message(), "ONVIF 请求失败（设备可能不在线）");
    EXPECT_EQ(OnvifError::auth_rejected().message(),
              "ONVIF 设备拒绝了凭证（认证失败）——请核对账号密码");
    EXPECT_EQ(OnvifError::http_status(500).message(),
              "ONVIF 设备返回了错误（HTTP 500）——请检查设备地址、账号密码与 ONVIF 是否已开启");
    EXPECT_EQ(OnvifError::other("x").message(), "x");
}

}  // namespace
}  // namespace plenwarth
