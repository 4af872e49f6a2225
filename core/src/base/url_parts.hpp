#pragma once
// Cutting an address text into scheme, authority and host by plain text rules:
// no decoding, no normalising, no validation. Each check of an address keeps
// its own rule (the maker's services, the data-service address, the brand of
// a page's origin) and uses these cuts for the parts they share.
//
// Pure functions returning views into their argument; any thread.
#include <optional>
#include <string>
#include <string_view>

namespace plenwarth {

inline constexpr std::string_view kSchemeSeparator = "://";

// Percent-encodes every byte except ASCII letters, digits and "-._~"
// (upper-case hex): a query value, a path segment or a login in an address.
std::string url_encode(std::string_view text);

// `text` with every %XX escape decoded ("+" stays "+"); nothing when an
// escape is malformed (a "%" not followed by two hex digits).
std::optional<std::string> percent_decode(std::string_view text);
// The same, except that a malformed escape stays as written, the way an
// address's host is read before it is checked.
std::string percent_decode_lenient(std::string_view text);

// `text` cut at its first "://": the scheme before it (letter case as written,
// possibly empty) and the rest after it. Nothing when the text has no "://".
struct SchemeSplit {
    std::string_view scheme;
    std::string_view rest;
};
std::optional<SchemeSplit> split_scheme(std::string_view text);

// The authority at the front of `rest` (the text after "://"): up to the first
// "/", "?" or "#", or all of it.
std::string_view authority_of(std::string_view rest);

// The host at the front of `rest`: up to the first ":", "/", "?" or "#", or
// all of it. A user-info part ("user@") stays part of the host.
std::string_view host_of(std::string_view rest);

// The host of a loosely written address: the text between its first "://"
// and the next one (the whole text when it has no "://"), cut as host_of cuts.
std::string_view loose_host(std::string_view text);

// Whether `host` equals `domain` or ends with "." followed by it, byte for
// byte (lower-case both first where case should not matter).
bool host_under_domain(std::string_view host, std::string_view domain);

// A domain name in its lower-case IDNA ASCII form (UTS #46 nontransitional,
// input NFC-normalised): "Bücher.example" -> "xn--bcher-kva.example"; a
// plain ASCII name is only lower-cased. An ASCII name with an "xn--" label is
// checked the same way. Nothing when the name holds an ASCII byte other than
// a letter, digit, "-", "." or "_" (a NUL, a space, "%", "|", ...), is not
// UTF-8 or has no valid ASCII form (or one with such a byte). The same for
// every locale.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace plenwarth
