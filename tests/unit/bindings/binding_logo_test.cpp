/*
 * Covers brand logos from the origin text to the data URL. host_key() reduces an origin to a host,
 * the manifest maps hosts to icon entries, and pack_state() combines that entry with the files in
 * the cache folder to say whether an icon is ready, worth fetching, recently missed or not listed.
 * The cache tests share a fixture with a temporary folder and one fixed time, and set file times
 * by hand to reach the exact age limits. The remaining tests cover image sniffing, data URLs and
 * the guard that admits one sync per key.
 */
#include "bindings/binding_logo.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "bindings/binding_logo_builtin.hpp"
#include "support/core/sandbox.hpp"

namespace plenwarth {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

TEST(LogoHostKey, WhatwgHostsWithIdna) {
    struct Case {
        const char* origin;
        std::optional<std::string> key;
    };
    std::vector<Case> cases = {
        {"HTTPS://App.Trevolan.Example:8443/path?q=1#f", "app.trevolan.example"},
        {"  https://example.com  ", "example.com"},
        {"https://example.com.", "example.com."},
        {"https://ex_ample.com", "ex_ample.com"},
        {"https://user:pw@host.example", "host.example"},
        {"https:\\\\host.example\\x", "host.example"},
        {"https://%65xample.com", "example.com"},
        {"https://bücher.example", "xn--bcher-kva.example"},
        {"https://BÜCHER.example", "xn--bcher-kva.example"},
        {"https://xn--bcher-kva.example", "xn--bcher-kva.example"},
        {"https://例子.测试", "xn--fsqu00a.xn--0zwm56d"},
        {"http://192.168.0.1:80", "192.168.0.1"},
        {"https://0x7f.1", "127.0.0.1"},
        {"https://2130706433", "127.0.0.1"},
        {"https://[::1]:8443", "[::1]"},
        {"https://[0:0:0:0:0:0:0:1]", "[::1]"},
        {"https://[2001:DB8:0:0:1:0:0:1]", "[2001:db8::1:0:0:1]"},
        {"custom://Host.Example/x", "host.example"},
        {"app.trevolan.example", std::nullopt},
        {"localhost:8080", std::nullopt},
        {"mailto:x@y", std::nullopt},
        {"https://", std::nullopt},
        {"https://exa mple.com", std::nullopt},
        {"https://host:99999", std::nullopt},
        {"https://host:8x", std::nullopt},
        {"https://256.0.0.1", std::nullopt},
        {"https://1.2.3.4.5", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://[1::2::3]", std::nullopt},
        {"https://xn--a.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(host_key(c.origin), c.key) << c.origin;
}

// The braces become a JSON object because each inner list is a pair that starts with a string.
json entry(std::string brand, std::string file, std::string sha, std::uint64_t bytes) {
    return {{"brand", brand}, {"file", file}, {"sha256", sha}, {"bytes", bytes}};
}

// Well-formed as a digest but not computed from any icon. That is enough here, since
// parse_manifest() is given the text alone and has no file to compare.
const std::string kSha(64, 'a');

TEST(LogoManifest, ValidityRules) {
    // Taking the version as JSON rather than as an int lets a case pass another value for it,
    // while the icons are always given.
    auto doc = [](json icons, json version = 1) {
        return json{{"version", version}, {"icons", icons}}.dump();
    };
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Limits are tested on both sides: 76 + 4 = 80 bytes of file name pass and 77 + 4 = 81 fail,
    // sizes run from 64 to 1048576, and a host may have 253 bytes. In the case with a host given
    // twice, the first entry has a size of 1, which would be refused by itself. The text is still
    // valid, so an entry replaced by a later one is not checked for its size.
    std::vector<Case> cases = {
        {"empty icons", doc(json::object()), true},
        {"extra keys ignored", R"({"version":1,"icons":{},"pack":"p","updated":"x"})", true},
        {"trailing white space", doc(json::object()) + " \n", true},
        {"trailing text", doc(json::object()) + " x", false},
        {"version 2", doc(json::object(), 2), false},
        {"version as float", R"({"version":1.0,"icons":{}})", false},
        {"missing icons", R"({"version":1})", false},
        {"repeated listed key", R"({"version":1,"version":1,"icons":{}})", false},
        {"repeated key in an entry",
         R"({"version":1,"icons":{"a":{"brand":"b","brand":"b","file":"a.png","sha256":")" + kSha +
             R"(","bytes":64}}})",
         false},
        {"host given twice keeps the last",
         R"({"version":1,"icons":{"a":{"brand":"b","file":"x.png","sha256":")" + kSha +
             R"(","bytes":1},"a":{"brand":"b","file":"a.png","sha256":")" + kSha +
             R"(","bytes":64}}})",
         true},
        {"63-char digest", doc({{"h", entry("b", "a.png", std::string(63, 'a'), 64)}}), false},
        {"upper-case digest", doc({{"h", entry("b", "a.png", std::string(63, 'a') + "A", 64)}}),
         false},
        {"4-byte .png", doc({{"h", entry("b", ".png", kSha, 64)}}), true},
        {"81-byte name", doc({{"h", entry("b", std::string(77, 'a') + ".png", kSha, 64)}}), false},
        {"80-byte name", doc({{"h", entry("b", std::string(76, 'a') + ".png", kSha, 64)}}), true},
        {"capital suffix", doc({{"h", entry("b", "a.PNG", kSha, 64)}}), false},
        {"slash", doc({{"h", entry("b", "a/b.png", kSha, 64)}}), false},
        {"dot dot", doc({{"h", entry("b", "a..b.png", kSha, 64)}}), false},
        {"empty brand", doc({{"h", entry("", "a.png", kSha, 64)}}), false},
        {"bytes 63", doc({{"h", entry("b", "a.png", kSha, 63)}}), false},
        {"bytes 1048576", doc({{"h", entry("b", "a.png", kSha, 1048576)}}), true},
        {"bytes 1048577", doc({{"h", entry("b", "a.png", kSha, 1048577)}}), false},
        {"host of 253 bytes", doc({{std::string(253, 'h'), entry("b", "a.png", kSha, 64)}}), true},
        {"host of 254 bytes", doc({{std::string(254, 'h'), entry("b", "a.png", kSha, 64)}}), false},
        {"upper-case host is valid", doc({{"App.Example", entry("b", "a.png", kSha, 64)}}), true},
        {"host with underscore", doc({{"a_b", entry("b", "a.png", kSha, 64)}}), false},
        {"same file, different size",
         doc({{"h1", entry("b", "a.png", kSha, 64)}, {"h2", entry("b", "a.png", kSha, 65)}}),
         false},
        {"same file, same digest and size",
         doc({{"h1", entry("b", "a.png", kSha, 64)}, {"h2", entry("c", "a.png", kSha, 64)}}), true},
        {"missing bytes", doc({{"h", {{"brand", "b"}, {"file", "a.png"}, {"sha256", kSha}}}}),
         false},
        {"not JSON", "<html>", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_manifest(c.text).has_value(), c.valid) << c.name;
}

TEST(LogoManifest, BuiltinDefaultCarriesTheBuiltinIcons) {
    auto m = parse_manifest(builtin_manifest_json());
    ASSERT_TRUE(m);
    // Several hosts share one icon file: 14 hosts lead to the four brands compared at the end of
    // the test.
    EXPECT_EQ(m->icons.size(), 14u);
    std::set<std::string> brands;
    for (const auto& [host, e] : m->icons) {
        auto icon = builtin_icon(e.file);
        // Stops the test before the icon is dereferenced in the checks below.
        ASSERT_TRUE(icon) << e.file;
        EXPECT_EQ(e.file, e.brand + ".png");
        EXPECT_EQ(icon->size(), e.bytes) << e.file;
        // The manifest and the embedded images must change together. A new image with an old
        // digest or size in the manifest fails here.
        EXPECT_EQ(sha256_hex(*icon), e.sha256) << e.file;
        EXPECT_EQ(sniff_image_format(*icon)->short_type, "png");
        brands.insert(e.brand);
    }
    EXPECT_EQ(brands, (std::set<std::string>{"trevolan", "zorvella", "fennistock", "slatewing"}));
}

TEST(LogoManifest, HostsAndPackBaseFollowTheBuildsBrandDomains) {
    // A build configured with other domains lists icons for those domains and
    // fetches its pack from under them.
    const BrandDomain real[] = {{"trevolan", "trevo.test"},
                                {"zorvella", "zorv.test"},
                                {"fennistock", "fenni.test"},
                                {"slatewing", "slate.test"},
                                {"morvanta", "morv.test"}};
    auto m = parse_manifest(builtin_manifest_for(real));
    ASSERT_TRUE(m);
    std::map<std::string, std::string> brand_of;
    for (const auto& [host, e] : m->icons) brand_of[host] = e.brand;
    // Comparing the whole map catches extra hosts as well as missing ones. Subdomains are listed
    // one by one, so an icon for a domain does not extend to other names below it.
    EXPECT_EQ(brand_of, (std::map<std::string, std::string>{{"trevo.test", "trevolan"},
                                                            {"zorv.test", "zorvella"},
                                                            {"fenni.test", "fennistock"},
                                                            {"slate.test", "slatewing"},
                                                            {"app.trevo.test", "trevolan"},
                                                            {"wms.trevo.test", "trevolan"},
                                                            {"oms.trevo.test", "trevolan"},
                                                            {"tms.trevo.test", "trevolan"},
                                                            {"scan.trevo.test", "trevolan"},
                                                            {"pack.trevo.test", "trevolan"},
                                                            {"admin.trevo.test", "trevolan"},
                                                            {"portal.trevo.test", "trevolan"},
                                                            {"app.zorv.test", "zorvella"},
                                                            {"app.slate.test", "slatewing"}}));
    EXPECT_EQ(logo_pack_base_for("trevo.test"),
              "https://assets.trevo.test/downloads/hub/brand-icons/");

    // This build's own manifest and pack base are those of its own table.
    EXPECT_EQ(builtin_manifest_json(), builtin_manifest_for(brand_domains()));
    // Must come before the logo_pack_base() call and stay in scope through it, so that a value set
    // in the environment of the test run does not decide the result.
    test::ScopedEnv no_override("PLENWARTH_LOGO_PACK_BASE", std::nullopt);
    EXPECT_EQ(logo_pack_base(), logo_pack_base_for(*brand_domain("trevolan")));
}

// Sets the modification time and leaves the access time as it is. The tick count is split as
// nanoseconds, so 1.5 s becomes 1 s and 500000000 ns. A time before 1970 has to be a whole second,
// because the remainder would otherwise be negative and utimensat() takes no negative nanoseconds.
// A failed assertion here leaves this helper but not the test that called it.
void set_mtime(const fs::path& p, UtcTime t) {
    auto ns = t.time_since_epoch().count();
    struct timespec times[2] = {
        {0, UTIME_OMIT},
        {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// Members are initialised in the order written, so tmp has to stand before dir, which is built
// from its path. The time is taken once, before a test writes its files; files written later can
// therefore be slightly newer than now.
class LogoCacheTest : public ::testing::Test {
protected:
    test::TempDir tmp;
    fs::path dir = cache_dir(tmp.path());
    UtcTime now = system_clock()->now();
};

TEST_F(LogoCacheTest, FirstUseFillsTheCacheFromTheBuiltinCopies) {
    EXPECT_EQ(dir.filename(), "binding-logos");
    // Nothing has been put in the folder yet, so this first query has to create the manifest and
    // the icon itself. The capitals in the host make no difference.
    auto st = pack_state(dir, "https://App.Trevolan.Example", now);
    EXPECT_EQ(st.kind, PackState::Kind::Ready);
    EXPECT_FALSE(st.stale);
    EXPECT_EQ(st.path, dir / "trevolan.png");
    EXPECT_EQ(test::read_all(dir / "manifest.json"), builtin_manifest_json());
    auto url = read_logo_data_url(st.path);
    ASSERT_TRUE(url);
    // These characters are the Base64 form of the eight-byte PNG signature, so the check shows
    // that real image bytes were encoded.
    EXPECT_TRUE(url->starts_with("data:image/png;base64,iVBORw0KGgo")) << *url;

    // A valid host without an entry is NotListed. An origin that yields no host, or a blank brand,
    // is Unavailable, because there is nothing to look up.
    EXPECT_EQ(pack_state(dir, "https://unknown.example", now).kind, PackState::Kind::NotListed);
    EXPECT_EQ(pack_state(dir, "no scheme", now).kind, PackState::Kind::Unavailable);
    EXPECT_EQ(pack_state_by_brand(dir, "  ", now).kind, PackState::Kind::Unavailable);
    EXPECT_EQ(pack_state_by_brand(dir, " ZORVELLA ", now).path, dir / "zorvella.png");
    EXPECT_EQ(pack_state_by_brand(dir, "morvanta", now).kind, PackState::Kind::NotListed);
}

TEST_F(LogoCacheTest, BrandLookupTakesTheFirstHostByBytes) {
    std::string icon(100, 'x');
    // Four bytes replace four bytes, so the size stays at the 100 given in the entries.
    icon.replace(0, 4, "\x89PNG");
    std::string sha = sha256_hex(icon);
    // In byte order "Upper.example" comes before "a.example", yet the brand lookup below must
    // answer a.png, so the entry with the capital in its host is passed over. Looking up its host
    // in lower case does not find it either.
    json m{{"version", 1},
           {"icons",
            {{"b.example", entry("acme", "b.png", sha, 100)},
             {"a.example", entry("acme", "a.png", sha, 100)},
             {"Upper.example", entry("Acme", "u.png", sha, 100)}}}};
    ASSERT_TRUE(write_atomic(dir / "manifest.json", m.dump()));
    ASSERT_TRUE(write_atomic(dir / "a.png", icon));
    EXPECT_EQ(pack_state_by_brand(dir, "ACME", now).path, dir / "a.png");
    EXPECT_EQ(pack_state(dir, "https://upper.example", now).kind, PackState::Kind::NotListed);
    // The entry exists but b.png was never written, and no built-in icon has that name. The marker
    // file written next turns the same query from NeedsSync into RecentMiss.
    EXPECT_EQ(pack_state(dir, "https://b.example", now).kind, PackState::Kind::NeedsSync);
    ASSERT_TRUE(write_atomic(dir / "pack.miss", ""));
    EXPECT_EQ(pack_state(dir, "https://b.example", now).kind, PackState::Kind::RecentMiss);
    // A damaged manifest is replaced by the default.
    ASSERT_TRUE(write_atomic(dir / "manifest.json", "{\"version\":2,\"icons\":{}}"));
    // Ready although pack.miss is still in the folder: the marker matters for an icon that is
    // absent, and this one can be filled in from the built-in copy.
    EXPECT_EQ(pack_state(dir, "https://trevolan.example", now).kind, PackState::Kind::Ready);
    EXPECT_EQ(test::read_all(dir / "manifest.json"), builtin_manifest_json());
}

TEST_F(LogoCacheTest, WrongDigestIsNotReadyUnlessTheBuiltinCopyRepairsIt) {
    ASSERT_TRUE(load_manifest(dir));
    auto m = parse_manifest(builtin_manifest_json());
    // Refers into m, which has to stay alive and unchanged for the rest of the test.
    const PackIconEntry& e = m->icons.at("trevolan.example");
    // The length matches the entry, so the size cannot give the file away and the digest has to.
    std::string wrong(e.bytes, 'z');
    ASSERT_TRUE(write_atomic(dir / e.file, wrong));
    EXPECT_FALSE(file_matches(dir / e.file, e));
    // The query itself rewrites the damaged file from the built-in copy, which is why
    // file_matches() is false before it and true after it.
    EXPECT_EQ(state_for_entry(dir, e, now).kind, PackState::Kind::Ready);
    EXPECT_TRUE(file_matches(dir / e.file, e));
    // Digest and size are those of a built-in icon, but the file name is not. The repair goes by
    // file name, so this entry still needs a sync.
    PackIconEntry other{"x", "other.png", e.sha256, e.bytes};
    ASSERT_TRUE(write_atomic(dir / "other.png", wrong));
    EXPECT_EQ(state_for_entry(dir, other, now).kind, PackState::Kind::NeedsSync);
}

TEST_F(LogoCacheTest, AgesOfManifestAndMissMarker) {
    ASSERT_TRUE(load_manifest(dir));
    fs::path manifest = dir / "manifest.json", miss = dir / "pack.miss";
    // The limits differ at exactly one day: a manifest of that age is still current and turns
    // stale one nanosecond later, while a miss marker of that age has already expired.
    set_mtime(manifest, now - 86400s);
    EXPECT_FALSE(manifest_stale(dir, now));
    set_mtime(manifest, now - 86400s - 1ns);
    EXPECT_TRUE(manifest_stale(dir, now));
    EXPECT_EQ(pack_state(dir, "https://trevolan.example", now).stale, true);
    set_mtime(manifest, now + 1h);
    // A file time in the future counts as age zero and not as a negative age.
    EXPECT_EQ(file_age(manifest, now), 0ns);
    EXPECT_FALSE(manifest_stale(dir, now));
    ASSERT_TRUE(refresh_mtime(manifest));
    // The clock is read again because the refresh happened after now was taken. The extra second
    // keeps the age positive if the two clocks differ slightly.
    EXPECT_LT(*file_age(manifest, system_clock()->now() + 1s), 5s);
    set_mtime(manifest, UtcTime{} - std::chrono::hours{24 * 365 * 250});  // year 1720
    // The two times lie 540 years apart, more than the roughly 292 years a signed 64-bit count of
    // nanoseconds can hold. A plain subtraction would overflow, and the manifest could then look
    // current.
    EXPECT_TRUE(manifest_stale(dir, UtcTime{} + std::chrono::hours{24 * 365 * 290}));
    // Refreshing must not create the file, since an empty one would then pass for a real file with
    // a fresh time.
    EXPECT_FALSE(refresh_mtime(dir / "absent"));
    EXPECT_FALSE(fs::exists(dir / "absent"));

    EXPECT_FALSE(miss_is_fresh(dir, now));
    ASSERT_TRUE(write_atomic(miss, ""));
    set_mtime(miss, now - 86399s - 900ms);
    EXPECT_TRUE(miss_is_fresh(dir, now));
    set_mtime(miss, now - 86400s);
    EXPECT_FALSE(miss_is_fresh(dir, now));
    fs::remove(miss);
    fs::create_directory(miss);
    EXPECT_FALSE(miss_is_fresh(dir, now));  // not a regular file
    fs::remove(manifest);
    // No manifest at all counts as stale, whereas a missing marker counts as no recent miss.
    EXPECT_TRUE(manifest_stale(dir, now));
}

TEST(LogoImages, Sniffing) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<std::string_view> type;
    };
    std::string svg_head = "\xEF\xBB\xBF\n\n  <?xml version=\"1.0\"?>\n<SVG xmlns=\"x\">";
    // The s suffix keeps the zero bytes in the icon and cursor samples, where a plain literal
    // would end at the first one. In the cut case 4 + 507 = 511 bytes come before a two-byte
    // character, so a window of 512 bytes ends in the middle of it and the text is not taken for
    // SVG.
    std::vector<Case> cases = {
        {"png", "\x89PNG\r\n"s, "png"},
        {"icon", "\x00\x00\x01\x00"s, "ico"},
        {"cursor", "\x00\x00\x02\x00"s, "ico"},
        {"jpeg", "\xFF\xD8\xFF"s, "jpg"},
        {"gif", "GIF89a"s, "gif"},
        {"webp", "RIFF\x01\x02\x03\x04WEBPVP8 "s, "webp"},
        {"svg after BOM, blank lines and xml", svg_head, "svg"},
        {"svg tag beyond 512 bytes", "<" + std::string(600, ' ') + "<svg", std::nullopt},
        {"multi-byte character cut at 512", "<svg" + std::string(507, ' ') + "é", std::nullopt},
        {"text", "hello <svg", std::nullopt},
        {"short png magic", "\x89PN"s, std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        auto f = sniff_image_format(c.bytes);
        EXPECT_EQ(f ? std::optional<std::string_view>(f->short_type) : std::nullopt, c.type)
            << c.name;
    }
    EXPECT_EQ(sniff_image_format("\x00\x00\x02\x00"s)->mime, "image/x-icon");
}

TEST(LogoImages, DataUrls) {
    test::TempDir tmp;
    // Four signature bytes plus 59 make 63, one below the smallest size accepted. The second file
    // adds one byte and is read.
    std::string png = "\x89PNG" + std::string(59, 'a');
    test::write_all(tmp.path() / "63.png", png);
    EXPECT_FALSE(read_logo_data_url(tmp.path() / "63.png"));
    test::write_all(tmp.path() / "64.png", png + "b");
    EXPECT_EQ(read_logo_data_url(tmp.path() / "64.png")->substr(0, 22), "data:image/png;base64,");
    // At 67 bytes this is just above the minimum size. One byte is left over after 22 groups of
    // three, hence the two padding signs in the expected text.
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"></svg>";
    test::write_all(tmp.path() / "a.svg", svg);
    EXPECT_EQ(*read_logo_data_url(tmp.path() / "a.svg"),
              "data:image/"
              "svg+xml;base64,"
              "PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxIiBoZWlnaHQ9IjEiPjwv"
              "c3ZnPg==");
    // Long enough to pass the size check, so it is the unknown format that gets it refused.
    test::write_all(tmp.path() / "t.txt", std::string(100, 't'));
    EXPECT_FALSE(read_logo_data_url(tmp.path() / "t.txt"));
    EXPECT_FALSE(read_logo_data_url(tmp.path() / "missing"));
}

TEST(LogoSync, InFlightGuardAdmitsOneAtATime) {
    // The returned guard holds the key for as long as it lives. The guard for "other" is a
    // temporary that is gone at the end of its statement, and reset() releases "k" so that the
    // last call succeeds.
    auto a = try_begin_sync("k");
    ASSERT_TRUE(a);
    EXPECT_FALSE(try_begin_sync("k"));
    EXPECT_TRUE(try_begin_sync("other"));
    a.reset();
    EXPECT_TRUE(try_begin_sync("k"));
}

}  // namespace
}  // namespace plenwarth
