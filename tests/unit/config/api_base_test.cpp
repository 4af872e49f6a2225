#include "config/api_base.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "config/brand_domains.hpp"

namespace plenwarth {
namespace {

// Expands {T} (own domain of trevolan), {TU} (the same in capitals),
// {Z} (zorvella), {F} (fennistock), {S} (slatewing) and {M} (morvanta), so the
// cases hold for whatever domains the build was given.
std::string expand(std::string_view pattern) {
    auto dom = [](std::string_view brand) { return std::string(brand_domain(brand).value()); };
    std::string upper = dom("trevolan");
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::pair<std::string, std::string> subs[] = {
        {"{TU}", upper},           {"{T}", dom("trevolan")},
        {"{Z}", dom("zorvella")},  {"{F}", dom("fennistock")},
        {"{S}", dom("slatewing")}, {"{M}", dom("morvanta")},
    };
    std::string out(pattern);
    for (const auto& [from, to] : subs) {
        for (auto pos = out.find(from); pos != std::string::npos;
             pos = out.find(from, pos + to.size()))
            out.replace(pos, from.size(), to);
    }
    return out;
}

std::optional<std::string> expand(std::optional<std::string_view> p) {
    if (!p) return std::nullopt;
    return expand(*p);
}

constexpr std::nullopt_t none = std::nullopt;
constexpr const char* same = "<same>";

struct BaseCase {
    std::string_view input;
    std::optional<std::string_view> validated;  // `same`: the input unchanged
    std::optional<std::string_view> derived;
};

// Accepted and refused bases: the normalised text and the diagnostics base.
const BaseCase kBaseCases[] = {
    // trimming and trailing slashes
    {" https://App.{TU}/api// ", "https://App.{TU}/api", "https://app.{T}/api"},
    {"\t\u3000https://{T}\n", "https://{T}", "https://app.{T}"},
    {"https://wms.{T}/", "https://wms.{T}", "https://app.{T}"},
    {"https://wms.{T}///", "https://wms.{T}", "https://app.{T}"},
    // own domains, with and without a known prefix
    {"https://{T}", same, "https://app.{T}"},
    {"https://{Z}", same, "https://app.{Z}"},
    {"https://{F}", same, "https://app.{F}"},
    {"https://{S}", same, "https://app.{S}"},
    {"https://{M}", same, "https://app.{M}"},
    {"https://app.{Z}", same, same},
    {"https://api.{T}", same, none},
    {"https://a.b.{T}", same, none},
    {"https://app.eu.{T}", same, same},
    // port, path, query and fragment kept by both
    {"https://wms.eu.{T}:8443/x?y=1", same, "https://app.eu.{T}:8443/x?y=1"},
    {"https://wms.{T}#frag", same, "https://app.{T}#frag"},
    {"https://{T}?q=a@b", same, "https://app.{T}?q=a@b"},
    {"https://{T}/path/a@b", same, "https://app.{T}/path/a@b"},
    // scheme case kept, host lower-cased only when derived
    {"HTTPS://WMS.{TU}", same, "HTTPS://app.{T}"},
    {"Https://{TU}/X", same, "Https://app.{T}/X"},
    // local hosts, either scheme
    {"http://localhost:3000/", "http://localhost:3000", "http://localhost:3000"},
    {"https://127.0.0.1:8443", same, same},
    {"http://127.0.0.1", same, same},
    {"HTTP://LocalHost/api", same, "HTTP://localhost/api"},
    {"https://localhost?x=1", same, same},
    // refused: scheme
    {"http://app.{T}", none, none},
    {"http://{T}", none, none},
    {"ftp://localhost", none, none},
    {"://localhost", none, none},
    {"ws://localhost:18443", none, none},
    {"app.{T}", none, none},
    {"localhost:3000", none, none},
    // refused: host
    {"https://{T}.example.test", none, none},
    {"https://x{T}", none, none},
    {"https://evil.test", none, none},
    {"https://:8443", none, none},
    {"https:///path", none, none},
    {"https://?q", none, none},
    {"http://[::1]:8080", none, none},
    {"http://127.0.0.2", none, none},
    {"http://localhost.evil.test", none, none},
    // refused: nothing left
    {"", none, none},
    {"   ", none, none},
    {"////", none, none},
    {"https://", none, none},
    // refused: a user-info part, which every HTTP client takes as "the host is after the @"
    {"http://localhost:1@evil.example/", none, none},
    {"http://localhost@evil.example", none, none},
    {"https://127.0.0.1:443@evil.example/api", none, none},
    {"https://user:pass@wms.{T}", none, none},
    {"https://x@{T}", none, none},
    {"https://evil.example\\@wms.{T}", none, none},
    {"http://localhost:3000@127.0.0.1", none, none},
};

TEST(CloudBase, AcceptedAndRefusedBases) {
    for (const auto& c : kBaseCases) {
        std::string input = expand(c.input);
        auto want_valid = c.validated == same ? std::optional(input) : expand(c.validated);
        auto want_derived = c.derived == same ? want_valid : expand(c.derived);
        EXPECT_EQ(validate_diag_api_base(input), want_valid) << "validate: [" << input << "]";
        EXPECT_EQ(derive_diag_api_base(input), want_derived) << "derive: [" << input << "]";
        // A derived base is itself accepted and derives to itself.
        if (want_derived) {
            EXPECT_EQ(validate_diag_api_base(*want_derived), want_derived) << input;
            EXPECT_EQ(derive_diag_api_base(*want_derived), want_derived) << input;
        }
    }
}

TEST(CloudBase, BrandCheck) {
    struct Case {
        std::optional<std::string_view> brand;
        std::string_view base;
        bool ok;
    };
    const Case cases[] = {
        {none, "https://app.{Z}", true},
        {"", "https://app.{Z}", true},
        {" \t ", "https://evil.test", true},
        {"Trevolan ", "https://app.{T}", true},
        {"Trevolan ", "https://{T}", true},
        {"Trevolan ", "http://localhost:3000", true},
        {"Trevolan ", "https://app.{Z}", false},
        {"zorvella", "https://app.{T}", false},
        {" Zorvella ", "https://app.{Z}", true},
        {"acme", "https://app.{Z}", true},
        {"trevolan", "https://x{T}", false},
        {"trevolan", "ftp://app.{T}", true},  // the scheme is not looked at
        {"trevolan", "app.{T}/x", true},      // no "://": the whole text is the host part
        {"trevolan", "https://", false},      // empty host part
        {"trevolan", "https://127.0.0.1:1", true},
        {"trevolan", "https://app.{T}://evil.test", true},  // host part ends at the second "://"
        {"morvanta", "https://{M}:443", true},
    };
    for (const auto& c : cases) {
        std::string base = expand(c.base);
        EXPECT_EQ(diag_api_base_brand_ok(c.brand, base), c.ok)
            << "brand=" << c.brand.value_or("<absent>") << " base=" << base;
    }
}

TEST(CloudBase, PickDiagnosticsBase) {
    struct Case {
        std::optional<std::string_view> first, second, brand;
        std::optional<std::string_view> want;
    };
    const Case cases[] = {
        {"https://wms.{Z}", "https://wms.{T}", "trevolan", "https://app.{T}"},
        {"  ", "https://{T}", "trevolan", "https://app.{T}"},
        {none, " https://{T}/ ", "trevolan", "https://app.{T}"},
        {"https://api.{T}", none, "trevolan", none},
        {"https://api.{T}", "https://wms.{T}", "trevolan", "https://app.{T}"},
        {"https://wms.{Z}", none, none, "https://app.{Z}"},
        {"https://wms.{Z}", "https://wms.{T}", "acme", "https://app.{Z}"},
        {"http://localhost:3000", "https://wms.{T}", "zorvella", "http://localhost:3000"},
        {"http://localhost:1@evil.example", "https://wms.{T}", "trevolan", "https://app.{T}"},
        {none, none, "trevolan", none},
        {"ftp://x", "https://evil.test", none, none},
    };
    for (const auto& c : cases) {
        auto first = expand(c.first), second = expand(c.second);
        std::optional<std::string_view> f = first, s = second;
        EXPECT_EQ(pick_diag_api_base(f, s, c.brand), expand(c.want))
            << "first=" << first.value_or("<absent>") << " second=" << second.value_or("<absent>");
    }
}

TEST(CloudBase, DataServiceRuleIsNotTheMakersDomainRule) {
    struct Case {
        std::string base;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        // A hosted data service lies outside the maker's domains.
        {"https://abcd.data-host.net/", "https://abcd.data-host.net"},
        {" HTTPS://db.example:8443// ", "HTTPS://db.example:8443"},
        {"https://" + expand(std::string_view("{T}")),
         "https://" + expand(std::string_view("{T}"))},
        {"http://localhost:54321", "http://localhost:54321"},
        {"http://127.0.0.1", "http://127.0.0.1"},
        {"http://127.0.0.2:54321", "http://127.0.0.2:54321"},
        // Plain http only to a loopback host, compared byte for byte.
        {"http://db.example", std::nullopt},
        {"http://LOCALHOST", std::nullopt},
        {"http://127.evil.example", std::nullopt},
        {"http://127.0.0.1.evil.example", std::nullopt},
        {"http://127.1", std::nullopt},
        // Never user information, queries, fragments, odd hosts or ports.
        {"https://user@db.example", std::nullopt},
        {"https://db.example/rest?x=1", std::nullopt},
        {"https://db.example#f", std::nullopt},
        {"https://db..example", std::nullopt},
        {"https://db.example.", std::nullopt},
        {"https://db_x.example", std::nullopt},
        {"https://db.example:44a", std::nullopt},
        {"https://db.example/a\u3000b", std::nullopt},
        {"https://db.example/a\tb", std::nullopt},
        {"https://db.example/a\x7f", std::nullopt},
        {"ftp://db.example", std::nullopt},
        {"db.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_supabase_url(c.base), c.want) << "[" << c.base << "]";
    EXPECT_EQ(validate_diag_api_base("https://abcd.data-host.net"), std::nullopt)
        << "the maker's rule still refuses a foreign host";
}

TEST(CloudBase, LoopbackHostIsDecidedExactly) {
    struct Case {
        std::string_view host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},
        {"127.0.0.1", true},
        {"127.255.255.254", true},
        {"127.0.0.0", true},
        {"[::1]", true},
        // Names and spellings that a resolver may take elsewhere.
        {"LOCALHOST", false},
        {"localhost.", false},
        {"localhost.evil.example", false},
        {"127.evil.example", false},
        {"127.0.0.1.evil.example", false},
        {"127.0.0.1.", false},
        {"127.1", false},
        {"127.0.1", false},
        {"127.0.0.1.1", false},
        {"127.0.0.01", false},
        {"0127.0.0.1", false},
        {"127.0.0.256", false},
        {"127.0.0.-1", false},
        {"127.0.0.", false},
        {"127..0.1", false},
        {"0x7f.0.0.1", false},
        {"126.0.0.1", false},
        {"128.0.0.1", false},
        {"[::2]", false},
        {"[0:0:0:0:0:0:0:1]", false},
        {"::1", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(CloudBase, BuildTimeTable) {
    auto rows = brand_domains();
    ASSERT_EQ(rows.size(), 5u);
    const char* ids[] = {"trevolan", "zorvella", "fennistock", "slatewing", "morvanta"};
    std::set<std::string_view> domains;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].brand, ids[i]);
        EXPECT_EQ(std::count(rows[i].domain.begin(), rows[i].domain.end(), '.'), 1)
            << rows[i].domain;
        domains.insert(rows[i].domain);
    }
    EXPECT_EQ(domains.size(), 5u);
    EXPECT_EQ(brand_domain("Trevolan"), std::nullopt) << "ids are exact";
    EXPECT_EQ(std::string(default_machine_api_base()),
              "https://wms." + std::string(*brand_domain("trevolan")));
    EXPECT_EQ(derive_machine_api_base(), std::string(default_machine_api_base()));
    EXPECT_EQ(derive_diag_api_base(default_machine_api_base()),
              "https://app." + std::string(*brand_domain("trevolan")));
}

}  // namespace
}  // namespace plenwarth
