/*
 * Reads TOML text into a tree of Node values and writes such a tree back as TOML. Reading lets
 * toml++ parse, then convert() copies its tree in document order with source positions; a syntax
 * error becomes a message that shows the line with a caret under the place. Writing goes through
 * write_body, which calls itself for sub-tables and leaves single values to write_value. Integers
 * of the Unsigned kind are refused only by write_toml_checked, so callers that may hold them
 * should use that one.
 */
#include "base/toml_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

// The parser states some of its expectations as assertions, and at least one
// of them is wrong: a table header that opens on something other than a key
// ("[" then a line break, "[=") reaches an assertion in debug builds and an
// optimiser assumption in release builds, although the code behind it reports
// the proper syntax error. Hand-edited files can hold exactly that, so the
// assertions are switched off here, and the header is read as if NDEBUG were
// unset so that none of them turns into an assumption either.
#define TOML_HEADER_ONLY 1
#define TOML_ENABLE_FORMATTERS 1
#define TOML_ASSERT(expr) static_cast<void>(0)
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace plenwarth::rec {
namespace {

// The end column is set only for a region within one line, because the caret marking in
// format_toml_error covers a single line.
SourcePos pos_of(const toml::source_region& src) {
    SourcePos p;
    p.line = src.begin.line;
    p.column = src.begin.column;
    if (src.end.line == src.begin.line && src.end.column > src.begin.column)
        p.end_column = src.end.column;
    return p;
}

// Copies a toml++ node and all below it, so the result does not depend on the parser's tree.
Node convert(const toml::node& in) {
    Node out;
    switch (in.type()) {
        case toml::node_type::table: {
            out = Node::table();
            const auto& t = *in.as_table();
            std::vector<std::pair<const toml::key*, const toml::node*>> ordered;
            // Pointers suffice here: the table they point into outlives this block.
            for (const auto& [k, v] : t) ordered.emplace_back(&k, &v);
            // toml++ keeps keys sorted; give them back in the order of the document.
            std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
                const auto& pa = a.first->source().begin;
                const auto& pb = b.first->source().begin;
                // Line first, then column, so that keys of an inline table on one line also keep
                // their order: { b = 1, a = 2 } stays b, a.
                return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
            });
            for (const auto& [k, v] : ordered)
                out.entries.emplace_back(std::string(k->str()), convert(*v));
            break;
        }
        case toml::node_type::array: {
            out = Node::array();
            for (const auto& item : *in.as_array()) out.items.push_back(convert(item));
            break;
        }
        case toml::node_type::string: out = Node::string(in.as_string()->get()); break;
        case toml::node_type::integer: out = Node::integer(in.as_integer()->get()); break;
        case toml::node_type::floating_point: {
            double v = in.as_floating_point()->get();
            // The empty text makes float_text format the number itself when the node is written.
            out = Node::floating(v, "");
            break;
        }
        case toml::node_type::boolean: out = Node::boolean(in.as_boolean()->get()); break;
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::ostringstream os;
            in.visit([&os](const auto& v) {
                // The lambda is compiled for every node type visit can pass, so the test at
                // compile time limits the output to the three date and time types.
                if constexpr (toml::is_date<decltype(v)> || toml::is_time<decltype(v)> ||
                              toml::is_date_time<decltype(v)>)
                    os << v;
            });
            // Dates and times are kept as text, and their own kind lets write_value put them out
            // without quotes; as a String they would come back quoted.
            out.kind = Node::Kind::DateTime;
            out.s = os.str();
            break;
        }
        default: break;
    }
    out.pos = pos_of(in.source());
    return out;
}

// Keys with any other character, a dot or a non-ASCII letter among them, have to be quoted. An
// unquoted "a.b" would be read as key b inside table a.
bool bare_key(std::string_view k) {
    if (k.empty()) return false;
    return std::all_of(k.begin(), k.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-';
    });
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{:04X}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string key_text(std::string_view k) { return bare_key(k) ? std::string(k) : quote(k); }

// Tells the arrays that can be written as [[...]] sections. An empty array is not one of them, as
// no section would be left to show it; it is written as [] instead, and a mixed array stays
// inline.
bool is_table_list(const Node& n) {
    return n.kind == Node::Kind::Array && !n.items.empty() &&
           std::all_of(n.items.begin(), n.items.end(), [](const Node& i) { return i.is_table(); });
}

bool is_plain(const Node& n) { return !n.is_table() && !is_table_list(n); }

std::string float_text(const Node& n) {
    std::string s = n.s;
    if (s.empty()) s = fmt::format("{}", n.f);
    if (s == "NaN" || s == "nan") return "nan";
    if (s == "inf" || s == "-inf") return s;
    // Without a point or an exponent the text would be read back as an integer: 3.0 is formatted
    // as "3" and becomes "3.0", while "1e+20" stays.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    return s;
}

void write_value(std::string& out, const Node& n, bool top_level_list);

void write_inline(std::string& out, const Node& n) { write_value(out, n, false); }

void write_value(std::string& out, const Node& n, bool top_level_list) {
    switch (n.kind) {
        case Node::Kind::Null: out += "\"\""; break;  // TOML has no null; never produced by records
        case Node::Kind::Bool: out += n.b ? "true" : "false"; break;
        case Node::Kind::Integer: out += std::to_string(n.i); break;
        case Node::Kind::Unsigned: out += std::to_string(n.u); break;
        case Node::Kind::Float: out += float_text(n); break;
        case Node::Kind::String: out += quote(n.s); break;
        case Node::Kind::DateTime: out += n.s; break;
        case Node::Kind::Array:
            // Only an array directly under a key is spread over lines, with a comma after each
            // item, which TOML allows in arrays. Nested values go through write_inline and stay on
            // one line, as TOML 1.0 requires of inline tables.
            if (top_level_list && n.items.size() >= 2) {
                out += "[\n";
                for (const Node& item : n.items) {
                    out += "    ";
                    write_inline(out, item);
                    out += ",\n";
                }
                out += "]";
            } else {
                out += "[";
                for (std::size_t i = 0; i < n.items.size(); ++i) {
                    if (i) out += ", ";
                    write_inline(out, n.items[i]);
                }
                out += "]";
            }
            break;
        case Node::Kind::Table:
            out += "{ ";
            for (std::size_t i = 0; i < n.entries.size(); ++i) {
                // The separator goes before each entry but the first, because TOML 1.0 allows no
                // comma after the last entry of an inline table.
                if (i) out += ", ";
                out += key_text(n.entries[i].first);
                out += " = ";
                write_inline(out, n.entries[i].second);
            }
            out += n.entries.empty() ? "}" : " }";
            break;
    }
}

void write_header(std::string& out, const std::string& path, bool list) {
    // A blank line sets sections apart, but none opens the document.
    if (!out.empty()) out += "\n";
    out += list ? "[[" : "[";
    out += path;
    out += list ? "]]\n" : "]\n";
}

// Writes plain values in a first pass and sections in a second. The order is required: once a
// header such as [a.b] is out, each following key belongs to it, so a plain key of [a] written
// later would land in the wrong table.
void write_body(std::string& out, const std::string& path, const Node& table) {
    for (const auto& [k, v] : table.entries) {
        if (!is_plain(v)) continue;
        out += key_text(k);
        out += " = ";
        write_value(out, v, true);
        out += "\n";
    }
    for (const auto& [k, v] : table.entries) {
        // Each part is quoted on its own, so a key "b.c" under a gives a."b.c" and not three
        // levels.
        std::string sub = path.empty() ? key_text(k) : path + "." + key_text(k);
        if (v.is_table()) {
            // A table that holds only sub-tables needs no header of its own.
            bool only_tables = !v.entries.empty() &&
                               std::none_of(v.entries.begin(), v.entries.end(),
                                            [](const auto& e) { return is_plain(e.second); });
            // An empty table does get its header, since nothing else in the text would show that
            // it exists.
            if (!only_tables) write_header(out, sub, false);
            write_body(out, sub, v);
        } else if (is_table_list(v)) {
            for (const Node& item : v.items) {
                // The header is repeated for each item, even one without entries, because [[...]]
                // is what starts a new item of the list.
                write_header(out, sub, true);
                write_body(out, sub, item);
            }
        }
    }
}

}  // namespace

namespace {
// Finds a line by its number, counted from 1, without its line end. A number past the end gives an
// empty view, so an error reported at the end of the text still has a line to show.
std::string_view line_at(std::string_view text, std::uint32_t line_no) {
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line_no && start != std::string_view::npos; ++l) {
        start = text.find('\n', start);
        if (start != std::string_view::npos) ++start;
    }
    if (start == std::string_view::npos || start > text.size()) return {};
    std::size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}
}  // namespace

// Turns the parser's exception into a failed Result, so a syntax error does not leave this
// function as an exception. The secret words are looked for, case included, only in the line where
// the error begins, since that is the one line the message would quote.
Result<Node> parse_toml(std::string_view text, std::span<const std::string_view> secret_words) {
    try {
        toml::table t = toml::parse(text);
        return convert(t);
    } catch (const toml::parse_error& e) {
        DecodeError err;
        err.message = std::string(e.description());
        err.pos.line = e.source().begin.line;
        err.pos.column = e.source().begin.column;
        std::string_view line = line_at(text, err.pos.line);
        for (std::string_view w : secret_words)
            if (!w.empty() && line.find(w) != std::string_view::npos) err.sensitive = true;
        return fail(format_toml_error(text, err));
    }
}

std::string format_toml_error(std::string_view text, const DecodeError& err) {
    if (!err.pos.known()) return err.message;
    std::string_view line = line_at(text, err.pos.line);
    std::string num = std::to_string(err.pos.line);
    std::string pad(num.size(), ' ');
    // At least 1, because `col - 1` below is unsigned and would wrap to a huge blank count for
    // column 0.
    std::uint32_t col = std::max<std::uint32_t>(err.pos.column, 1);
    if (err.sensitive)
        return fmt::format(
            "TOML parse error at line {}, column {}\n{} |\n{} | (line not shown: it may hold a "
            "secret)\n{}\n",
            err.pos.line, col, pad, num, err.message);
    // Column 5 with end column 8 gives four blanks and "^^^"; without an end beyond the start a
    // single caret is drawn.
    std::uint32_t width = err.pos.end_column > col ? err.pos.end_column - col : 1;
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}\n",
                       err.pos.line, col, pad, num, line, pad, std::string(col - 1, ' '),
                       std::string(width, '^'), err.message);
}

namespace {
// Searches the tree depth first and describes the first Unsigned node, naming its place like
// `a.b[2]`. The kind alone decides; the size of the value is not compared.
std::optional<std::string> unrepresentable(const Node& n, const std::string& path) {
    if (n.kind == Node::Kind::Unsigned)
        return fmt::format("`{}` 的值 {} 超出 TOML 整数范围", path, n.u);
    if (n.kind == Node::Kind::Array) {
        for (std::size_t i = 0; i < n.items.size(); ++i)
            if (auto e = unrepresentable(n.items[i], fmt::format("{}[{}]", path, i))) return e;
    } else if (n.kind == Node::Kind::Table) {
        for (const auto& [k, v] : n.entries)
            if (auto e = unrepresentable(v, path.empty() ? k : path + "." + k)) return e;
    }
    return std::nullopt;
}
}  // namespace

// The check runs before any text is made, so a failure carries only the message and no partial
// document.
Result<std::string> write_toml_checked(const Node& table) {
    if (auto err = unrepresentable(table, "")) return fail(*err);
    return write_toml(table);
}

std::string write_toml(const Node& table) {
    std::string out;
    // The empty path marks the root: its plain values come first without a header, and its
    // sub-tables get names without a leading dot.
    write_body(out, "", table);
    return out;
}

}  // namespace plenwarth::rec
