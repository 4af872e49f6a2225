/*
 * Parses a PostgREST-style query string and applies it to rows held as a JSON array. parse_query
 * turns each parameter into a part of a Query: filters become conditions, and an or group becomes
 * one condition with nested ones. read then filters with matches, sorts, cuts out the page and
 * picks the columns, in that order. The functions share no changing state and work on the rows
 * they are given, so the result is a new array.
 */
#include "fakecloud/fake_tables.hpp"

#include <algorithm>
#include <charconv>

namespace plenwarth::test::tables {
using json = nlohmann::json;

// Decodes escapes of two hex digits and leaves anything else as it stands, a plus sign included:
// "a%2Cb%zz" gives "a,b%zz".
std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            auto r = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            // The end pointer must have passed both digits; for "%4g" parsing stops after the 4,
            // and the text is kept literally.
            if (r.ec == std::errc() && r.ptr == s.data() + i + 3) {
                out += static_cast<char>(v);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

namespace {

// Splits at `sep` outside double quotes and parentheses.
std::vector<std::string> split_top(std::string_view s, char sep) {
    // Quotes and backslashes stay in the pieces, for unquote to remove later. The text
    // a,"b,c",d(e,f) gives three pieces, and an empty text gives one empty piece.
    std::vector<std::string> out;
    std::string cur;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (quoted) {
            cur += c;
            // The character after a backslash is copied unseen, so an escaped quote does not end
            // the quoted run.
            if (c == '\\' && i + 1 < s.size())
                cur += s[++i];
            else if (c == '"')
                quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        else if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        else if (c == sep && depth == 0) {
            out.push_back(std::move(cur));
            // A moved-from string has no specified content, so it is cleared before the next piece
            // is collected.
            cur.clear();
            continue;
        }
        cur += c;
    }
    out.push_back(std::move(cur));
    return out;
}

std::string unquote(std::string_view v) {
    // Text that is not quoted at both ends is returned unchanged, backslashes included.
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') return std::string(v);
    std::string out;
    for (std::size_t i = 1; i + 1 < v.size(); ++i) {
        // The bound leaves out the closing quote, so a backslash right before it is kept as a
        // character.
        if (v[i] == '\\' && i + 2 < v.size()) ++i;
        out += v[i];
    }
    return out;
}

// "op.value" or "not.op.value" into c; false when the operator is unknown.
bool parse_op(std::string_view text, Condition& c) {
    if (text.starts_with("not.")) {
        c.negate = true;
        text.remove_prefix(4);
    }
    // Only the first dot separates, so "gt.1.5" gives the operator "gt" and the value "1.5".
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    c.op = std::string(text.substr(0, dot));
    std::string_view value = text.substr(dot + 1);
    static const std::vector<std::string> kOps = {"eq",  "neq", "lt", "lte",  "gt",
                                                  "gte", "in",  "is", "like", "ilike"};
    if (std::find(kOps.begin(), kOps.end(), c.op) == kOps.end()) return false;
    if (c.op == "in") {
        if (value.size() < 2 || value.front() != '(' || value.back() != ')') return false;
        // An empty list is accepted and leaves no values, so the condition equals no row's value.
        auto inner = value.substr(1, value.size() - 2);
        if (!inner.empty())
            for (auto& v : split_top(inner, ',')) c.values.push_back(unquote(v));
        return true;
    }
    if (c.op == "is" && value != "null" && value != "true" && value != "false") return false;
    c.value = unquote(value);
    return true;
}

// "col.op.value" inside or=().
bool parse_cond(std::string_view text, Condition& c) {
    auto dot = text.find('.');
    if (dot == std::string_view::npos) return false;
    c.column = std::string(text.substr(0, dot));
    return parse_op(text.substr(dot + 1), c);
}

std::optional<double> number(std::string_view s) {
    double d = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text has to be a number; "12a" gives nothing, and compare then falls back to text.
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return d;
}

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// <0, 0, >0 comparing a row value with a filter text (numbers as numbers).
int compare(const json& v, const std::string& want) {
    // The row's type decides: the number 10 is greater than "9", but the string "10" sorts before
    // it. Timestamps stored as strings therefore compare in time order only when they share one
    // format.
    if (v.is_number()) {
        if (auto w = number(want)) {
            double d = v.get<double>();
            return d < *w ? -1 : (d > *w ? 1 : 0);
        }
    }
    std::string t = text_of(v);
    return t < want ? -1 : (t > want ? 1 : 0);
}

bool like(std::string_view text, std::string_view pat, bool ci) {
    // '*' or '%' any run; bounded by the sizes (simple backtracking).
    auto low = [&](char c) { return ci ? static_cast<char>(std::tolower(c)) : c; };
    // star is the last wildcard seen and mark the place in the text where its run ends. On a
    // mismatch the run grows by one character and matching resumes after the wildcard. For "abcbd"
    // and "a*bd", the first b is followed by c, so the run grows to "bc" and the second b fits.
    std::size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pat.size() && (pat[p] == '*' || pat[p] == '%')) {
            star = p++;
            mark = t;
        } else if (p < pat.size() && low(pat[p]) == low(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && (pat[p] == '*' || pat[p] == '%')) ++p;
    // The pattern must be used up too, so a match covers the whole text; wildcards left at the end
    // stand for nothing.
    return p == pat.size();
}

bool holds(const json& row, const Condition& c) {
    // Nested conditions mark an or group. parse_query never yields an empty group, because "()"
    // splits into one empty piece that parse_cond rejects.
    if (!c.any.empty()) {
        bool any =
            std::any_of(c.any.begin(), c.any.end(), [&](const auto& a) { return holds(row, a); });
        return c.negate ? !any : any;
    }
    auto it = row.find(c.column);
    // A column missing from the row reads as null, so "is.null" accepts both an absent and a null
    // member.
    const json v = it == row.end() ? json(nullptr) : *it;
    bool r;
    if (c.op == "is") {
        if (c.value == "null")
            r = v.is_null();
        else
            r = v.is_boolean() && v.get<bool>() == (c.value == "true");
    } else if (v.is_null()) {
        r = false;  // SQL: a comparison with null is not true
    } else if (c.op == "eq") {
        r = compare(v, c.value) == 0;
    } else if (c.op == "neq") {
        r = compare(v, c.value) != 0;
    } else if (c.op == "lt") {
        r = compare(v, c.value) < 0;
    } else if (c.op == "lte") {
        r = compare(v, c.value) <= 0;
    } else if (c.op == "gt") {
        r = compare(v, c.value) > 0;
    } else if (c.op == "gte") {
        r = compare(v, c.value) >= 0;
    } else if (c.op == "in") {
        r = std::any_of(c.values.begin(), c.values.end(),
                        [&](const auto& w) { return compare(v, w) == 0; });
    } else if (c.op == "like" || c.op == "ilike") {
        r = like(text_of(v), c.value, c.op == "ilike");
    } else {
        r = false;
    }
    return c.negate ? !r : r;
}

std::vector<std::string> split_plain(std::string_view s, char sep) {
    std::vector<std::string> out;
    // Empty pieces are dropped, so "a,,b" gives two names, while "rel(a,b)" stays one piece.
    for (auto& p : split_top(s, sep))
        if (!p.empty()) out.push_back(p);
    return out;
}

}  // namespace

// On failure the result is empty and why, when given, holds the reason. An empty query string is
// valid and gives a Query without conditions, which matches every row.
std::optional<Query> parse_query(std::string_view raw, std::string* why) {
    Query q;
    auto fail = [&](std::string w) -> std::optional<Query> {
        if (why) *why = std::move(w);
        return std::nullopt;
    };
    if (raw.starts_with("?")) raw.remove_prefix(1);
    if (raw.empty()) return q;
    std::size_t start = 0;
    // One pass per parameter; the text shrinks each time.
    while (start <= raw.size()) {
        auto amp = raw.find('&', start);
        auto part = raw.substr(start, amp == std::string_view::npos ? amp : amp - start);
        // One past the end marks that no parameter is left; a trailing ampersand only leads to one
        // more pass with an empty part.
        start = amp == std::string_view::npos ? raw.size() + 1 : amp + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        // Splitting comes before decoding, so an encoded ampersand or equals sign stays inside its
        // value.
        std::string key = percent_decode(part.substr(0, eq));
        std::string value = eq == std::string_view::npos ? "" : percent_decode(part.substr(eq + 1));
        if (key == "select") {
            q.select = split_plain(value, ',');
        } else if (key == "order") {
            for (auto& o : split_plain(value, ',')) {
                auto parts = split_plain(o, '.');
                if (parts.empty()) return fail("bad order " + value);
                bool asc = !(parts.size() > 1 && parts[1] == "desc");
                q.order.emplace_back(parts[0], asc);
            }
        } else if (key == "limit" || key == "offset") {
            std::size_t n = 0;
            auto r = std::from_chars(value.data(), value.data() + value.size(), n);
            // Signs, trailing characters and an empty value all fail, since the whole text must
            // parse as an unsigned number.
            if (r.ec != std::errc() || r.ptr != value.data() + value.size())
                return fail("bad " + key);
            if (key == "limit")
                q.limit = n;
            else
                q.offset = n;
        } else if (key == "on_conflict") {
            q.on_conflict = split_plain(value, ',');
        } else if (key == "or" || key == "not.or") {
            if (value.size() < 2 || value.front() != '(' || value.back() != ')')
                return fail("bad or " + value);
            Condition group;
            group.negate = key == "not.or";
            // Commas inside parentheses do not split, so "status.in.(a,b)" remains one condition
            // of the group.
            for (auto& c : split_top(std::string_view(value).substr(1, value.size() - 2), ',')) {
                Condition one;
                if (!parse_cond(c, one)) return fail("unsupported condition " + c);
                group.any.push_back(std::move(one));
            }
            q.conditions.push_back(std::move(group));
        } else if (key == "columns") {
            // insert column list: accepted, ignored
        } else {
            // Any other key is a column name. A repeated key adds a condition instead of replacing
            // the first, which is how two filters on started_at form a range.
            Condition c;
            c.column = key;
            if (!parse_op(value, c)) return fail("unsupported filter " + key);
            q.conditions.push_back(std::move(c));
        }
    }
    return q;
}

bool matches(const json& row, const Query& q) {
    return std::all_of(q.conditions.begin(), q.conditions.end(),
                       [&](const auto& c) { return holds(row, c); });
}

json pick(const json& row, const Query& q) {
    if (q.select.empty() || (q.select.size() == 1 && q.select[0] == "*")) return row;
    json out = json::object();
    // A selected column that the row lacks is left out, not returned as null.
    for (const auto& c : q.select)
        if (auto it = row.find(c); it != row.end()) out[c] = *it;
    return out;
}

json read(const json& rows, const Query& q) {
    std::vector<json> kept;
    if (rows.is_array())
        for (const auto& r : rows)
            if (matches(r, q)) kept.push_back(r);
    if (!q.order.empty()) {
        // Sorting comes before pick, so a query may order by a column it does not select. The sort
        // is stable: rows equal in every order column keep their table order.
        std::stable_sort(kept.begin(), kept.end(), [&](const json& a, const json& b) {
            for (const auto& [col, asc] : q.order) {
                json va = a.value(col, json(nullptr)), vb = b.value(col, json(nullptr));
                // Equal values, two nulls included, must move on before the null tests; otherwise
                // each of two null rows would sort before the other, which breaks the sort's
                // ordering rule.
                if (va == vb) continue;
                // nulls last when ascending, first when descending (PostgreSQL's default)
                if (va.is_null()) return !asc;
                if (vb.is_null()) return asc;
                bool less = va < vb;
                // Equality is ruled out above, so not less means greater here.
                return asc ? less : !less;
            }
            return false;
        });
    }
    json out = json::array();
    // The offset counts matching rows in sorted order. With five rows, offset 1 and limit 2 return
    // the second and third; an offset past the end returns an empty array.
    for (std::size_t i = q.offset; i < kept.size(); ++i) {
        if (q.limit && out.size() >= *q.limit) break;
        out.push_back(pick(kept[i], q));
    }
    return out;
}

}  // namespace plenwarth::test::tables
