#include "base/url_parts.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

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

}  // namespace plenwarth
