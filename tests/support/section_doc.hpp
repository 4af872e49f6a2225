#pragma once
// A one-field document for testing a configuration section in isolation:
// Doc<S, "key"> reads and writes a TOML file whose only table is `key`, as the
// configuration record holds the section under that key.
#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/record.hpp"
#include "base/result.hpp"
#include "base/toml_io.hpp"

namespace plenwarth::test {

template <std::size_t N>
struct DocKey {
    char text[N]{};
    constexpr DocKey(const char (&k)[N]) { std::copy_n(k, N, text); }
};

template <class S, DocKey Key>
struct Doc {
    S section{};

    bool operator==(const Doc&) const = default;
    static const rec::Schema<Doc>& schema() {
        static const rec::Schema<Doc> s{
            "Doc", {rec::field(std::string(Key.text), &Doc::section)}, false};
        return s;
    }
};

// Reads a document, giving the section or the full TOML error text.
template <class D>
Result<decltype(D::section)> read_section(std::string_view toml) {
    auto doc = rec::from_toml<D>(toml);
    if (!doc) return fail(doc.error());
    return doc->section;
}

// The reader's own message: the last line of a TOML error text.
inline std::string error_message(const std::string& error) {
    std::string_view e = error;
    while (!e.empty() && e.back() == '\n') e.remove_suffix(1);
    auto nl = e.rfind('\n');
    return std::string(nl == std::string_view::npos ? e : e.substr(nl + 1));
}

template <class D>
std::string write_section(const decltype(D::section)& s) {
    D doc;
    doc.section = s;
    return rec::to_toml(doc);
}

}  // namespace plenwarth::test
