#include "base/url_parts.hpp"

#include <idn2.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

std::string url_encode(std::string_view text) {
    boost::urls::encoding_opts opts;
    opts.lower_case = false;
    opts.space_as_plus = false;
    return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto escaped = boost::urls::make_pct_string_view(text);
    if (!escaped) return std::nullopt;
    boost::urls::encoding_opts opts;
    opts.space_as_plus = false;
    return escaped->decode(opts);
}

std::string percent_decode_lenient(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t pct = text.find('%', i);
        if (pct == std::string_view::npos) {
            out += text.substr(i);
            break;
        }
        out += text.substr(i, pct - i);
        if (auto one = percent_decode(text.substr(pct, 3)); one && pct + 3 <= text.size()) {
            out += *one;
            i = pct + 3;
        } else {
            out += '%';
            i = pct + 1;
        }
    }
    return out;
}

std::optional<SchemeSplit> split_scheme(std::string_view text) {
    const std::size_t sep = text.find(kSchemeSeparator);
    if (sep == std::string_view::npos) return std::nullopt;
    return SchemeSplit{text.substr(0, sep), text.substr(sep + kSchemeSeparator.size())};
}

std::string_view authority_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of("/?#"));
}

std::string_view host_of(std::string_view rest) {
    return rest.substr(0, rest.find_first_of(":/?#"));
}

std::string_view loose_host(std::string_view text) {
    std::string_view part = text;
    if (auto split = split_scheme(text))
        part = split->rest.substr(0, split->rest.find(kSchemeSeparator));
    return host_of(part);
}

bool host_under_domain(std::string_view host, std::string_view domain) {
    return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                              host[host.size() - domain.size() - 1] == '.');
}

namespace {

// An ASCII byte a host name may hold: a letter, a digit, "-", "." or "_".
bool host_name_ascii(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
    // Every byte is judged before anything else: a NUL, a space, "%", "|",
    // "~" or any other ASCII byte outside a host name's set is refused here,
    // not passed on as a name to look up.
    if (!std::all_of(domain.begin(), domain.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return b >= 0x80 || host_name_ascii(b);
        }))
        return std::nullopt;
    const bool ascii = std::all_of(domain.begin(), domain.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string lower = to_lower_ascii(domain);
    const bool punycode = lower.starts_with("xn--") || lower.find(".xn--") != std::string::npos;
    if (ascii && !punycode) return lower;
    if (!is_valid_utf8(domain)) return std::nullopt;
    const std::string text(domain);  // NUL-terminated for idn2 (it holds no NUL)
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(text.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !out) {
        if (out) idn2_free(out);
        return std::nullopt;
    }
    std::string result(out);
    idn2_free(out);
    // A character mapped onto ASCII outside the set (U+FF01 -> "!") is
    // refused as the same byte written would be.
    if (!std::all_of(result.begin(), result.end(),
                     [](char c) { return host_name_ascii(static_cast<unsigned char>(c)); }))
        return std::nullopt;
    return to_lower_ascii(result);
}

}  // namespace plenwarth
