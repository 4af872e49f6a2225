/*
 * Picks the charset out of a Content-Type value and turns bytes in a named charset into UTF-8. The
 * two functions share no state; the result of the first can serve as the charset of the second.
 * Decoding goes from bytes to UTF-16 through an ICU converter and from there to UTF-8. Where ICU
 * is not needed, cannot be had or reports an error, the bytes go through lossy_utf8 instead, so a
 * caller gets a text in every case.
 */
#include "base/charset.hpp"

#include <climits>
#include <vector>

#include "base/icu_lazy.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth {

std::optional<std::string> content_type_charset(std::string_view content_type) {
    // The media type before the first semicolon is skipped: in "text/xml; charset=GBK" pos starts
    // at 8.
    std::size_t pos = content_type.find(';');
    while (pos != std::string_view::npos) {
        const std::size_t next = content_type.find(';', pos + 1);
        std::string_view param = trim(content_type.substr(
            pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
        pos = next;
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (to_lower_ascii(trim(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim(param.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        value = trim(value);
        // The first charset parameter decides, even when it is empty.
        if (value.empty()) return std::nullopt;
        return std::string(value);
    }
    return std::nullopt;
}

std::string decode_to_utf8(std::string_view bytes, std::string_view charset) {
    const std::string name = to_lower_ascii(trim(charset));
    // The size limit keeps the unit count below, twice the bytes plus one, within int32_t.
    if (name.empty() || name == "utf-8" || name == "utf8" || bytes.size() > INT_MAX / 4)
        return lossy_utf8(bytes);
    const IcuApi* icu = icu_api();
    if (!icu) return lossy_utf8(bytes);
    UErrorCode err = U_ZERO_ERROR;
    UConverter* conv = icu->ucnv_open(name.c_str(), &err);
    if (U_FAILURE(err) || conv == nullptr) return lossy_utf8(bytes);
    // Each input byte gives at most two UTF-16 units.
    std::vector<UChar> units(bytes.size() * 2 + 1);
    err = U_ZERO_ERROR;
    const int32_t n = icu->ucnv_toUChars(conv, units.data(), static_cast<int32_t>(units.size()),
                                         bytes.data(), static_cast<int32_t>(bytes.size()), &err);
    icu->ucnv_close(conv);
    if (U_FAILURE(err)) return lossy_utf8(bytes);
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 3 / 2);
    for (int32_t i = 0; i < n; ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        }
        utf8::append(out, cp);  // a lone surrogate becomes U+FFFD
    }
    return out;
}

}  // namespace plenwarth
