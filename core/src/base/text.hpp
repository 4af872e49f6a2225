#pragma once
// Small text helpers shared across the station.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plenwarth {

// Removes leading and trailing Unicode white space (utf8::is_white_space); an
// ill-formed UTF-8 piece is never white space.
std::string_view trim(std::string_view s);
// Whether any code point of the text is Unicode white space (the set trim() removes).
bool contains_white_space(std::string_view s);
std::string to_lower_ascii(std::string_view s);
// Full Unicode lower-case mapping: the simple mapping plus the two special
// cases (capital I with dot above; final sigma). An ill-formed UTF-8 piece is
// kept as it is.
std::string to_lower_unicode(std::string_view s);
bool starts_with_ci(std::string_view s, std::string_view prefix);
// ASCII letters compared without case; other bytes as they are. No allocation.
bool equals_ascii_ci(std::string_view a, std::string_view b);
// The first position at or after `pos` where `needle` stands in `s`, ASCII
// letters compared without case; npos when it does not. No allocation.
std::size_t find_ascii_ci(std::string_view s, std::string_view needle, std::size_t pos = 0);
// An edited copy of a text, made of its unchanged stretches and the
// replacements put between them; nothing is copied while nothing changes.
class TextSplice {
public:
    explicit TextSplice(std::string_view src) : src_(src) {}
    // Puts `with` in place of src[from, to). Calls come in text order: `from`
    // is never before the `to` of the call before.
    void replace(std::size_t from, std::size_t to, std::string_view with) {
        if (!changed_) out_.reserve(src_.size() + with.size());
        changed_ = true;
        out_.append(src_.substr(copied_, from - copied_));
        out_.append(with);
        copied_ = to;
    }
    bool changed() const { return changed_; }
    // The edited text, or nothing when no replacement was made.
    std::optional<std::string> take_if_changed() && {
        if (!changed_) return std::nullopt;
        out_.append(src_.substr(copied_));
        return std::move(out_);
    }
    // The edited text (a copy of the source when nothing was replaced).
    std::string take() && {
        if (!changed_) return std::string(src_);
        out_.append(src_.substr(copied_));
        return std::move(out_);
    }

private:
    std::string_view src_;
    std::string out_;
    std::size_t copied_ = 0;
    bool changed_ = false;
};

// Calls fn(line) for each line of `text`, in order. A line ends at "\n" (LF) or
// "\r\n" (CR LF), neither kept in the line; a last line without an end counts,
// a final line end gives no empty line after it, and an empty text has no line.
// "a\r\n\nb\n" has the lines "a", "" and "b".
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t nl = text.find('\n', pos);
        if (nl == std::string_view::npos) {
            fn(text.substr(pos));
            return;
        }
        std::string_view line = text.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        fn(line);
        pos = nl + 1;
    }
}
// The lines of for_each_line, as a list.
std::vector<std::string_view> split_lines(std::string_view text);
// The first line of for_each_line; empty for an empty text.
std::string_view first_line(std::string_view text);
// The words of a line, cut at runs of ASCII white space (space, tab, CR, LF, FF, VT).
std::vector<std::string_view> split_ascii_whitespace(std::string_view line);
// A whole unsigned decimal number, a leading "+" accepted; nothing for any other text
// or a value beyond 64 bits.
std::optional<std::uint64_t> parse_u64_plus(std::string_view s);
// Whether `v` may stand in an HTTP header value: no control character other
// than tab, no DEL.
bool header_value_ok(std::string_view v);
// The kind of a failure text, for telling a failure that repeats once: the
// text with the parts that vary between two tries of the same failure masked.
// A measure (a run of digits followed, after at most one space, by "ms",
// "milliseconds", "seconds", "bytes" or "out of") becomes "N", and an address
// ("http://" or "https://" up to white space or ")") becomes "<url>":
//   "Timeout was reached: Operation timed out after 1501 milliseconds with 0
//   bytes received (https://h/a.jpg)" -> "Timeout was reached: Operation timed
//   out after N milliseconds with N bytes received (<url>)".
// What tells one failure from another stays: the curl sentence, an HTTP
// status, a port, the station's own words.
std::string failure_kind(std::string_view text);

}  // namespace plenwarth
