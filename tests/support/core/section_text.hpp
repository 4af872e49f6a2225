#pragma once
// Section texts in tests. A one-field document tests a configuration section
// in isolation: Doc<S, "key"> reads and writes a TOML file whose only table is
// `key`, as the configuration record holds the section under that key. And
// table_text cuts one table out of a whole written config.toml, to check a
// section where the full record writes it.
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

// The lines of the table whose header line is exactly `header` ("[cloud]",
// "[[scales]]"), header included, up to the next header or the end; blank
// lines dropped. The nth occurrence (0-based) for arrays of tables. Empty
// when there is no such header.
inline std::string table_text(std::string_view toml, std::string_view header, int nth = 0) {
    std::string out;
    bool in = false;
    int seen = 0;
    std::size_t start = 0;
    while (start < toml.size()) {
        std::size_t end = toml.find('\n', start);
        if (end == std::string_view::npos) end = toml.size();
        std::string_view line = toml.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.front() == '[') {
            if (in) break;
            if (line == header && seen++ == nth) in = true;
        }
        if (in && !line.empty()) {
            out += line;
            out += '\n';
        }
    }
    return out;
}

}  // namespace plenwarth::test
