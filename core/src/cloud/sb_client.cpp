/*
 * Talks to the data service over HTTP: table rows through its PostgREST interface, file uploads
 * through its storage interface. A RestQuery gathers encoded parameters into the text that
 * SbClient puts behind a table's address; the client adds the key headers, a size cap and a
 * time-out, and rest_exchange turns the reply into JSON or an error text. rest_status_exchange
 * shares the same reply check but drops a good body. Failures come back as texts in std::expected.
 * SbClientCache keeps clients already built, so a repeated address, key and org id skips the
 * validation.
 */
#include "cloud/sb_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json_access.hpp"
#include "base/json_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "bindings/reconcile.hpp"
#include "config/api_base.hpp"

namespace plenwarth::cloud {
namespace {

// Applies to each table call and each upload separately.
constexpr auto kTimeout = std::chrono::seconds(20);
// Patterns for a failed request, a failed read and a failed parse, in that order. They are
// formatted at run time with one argument, so each may hold only a single {}.
constexpr RestFailureTexts kTexts{"HTTP 请求失败: {}", "读取响应失败: {}",
                                  "响应 JSON 解析失败: {}"};
constexpr std::size_t kErrorChars = 300;
constexpr std::size_t kUploadErrorChars = 200;
// Goes into the upload address without encoding, so it may hold only characters that are plain in
// a path.
constexpr std::string_view kBucket = "dezi-zidado";

// A value inside in.() or or=() that PostgREST would split or misread is
// written in double quotes, with '"' and '\' escaped.
std::string list_value(std::string_view v) {
    // An empty value needs quotes to be visible in the list, and the bare words null, true and
    // false need them to stay texts. For example a,b becomes "a,b" in quotes and so stays one
    // value, while ab is left bare.
    bool quote = v.empty() || v.find_first_of(",()\"\\:. \t\r\n") != std::string_view::npos ||
                 v == "null" || v == "true" || v == "false";
    if (!quote) return std::string(v);
    std::string out = "\"";
    for (char c : v) {
        // The backslash goes before the character it protects; without it a quote inside the value
        // would end the quoted text early.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Column lists keep the characters of their grammar; everything else is encoded.
std::string encode_columns(std::string_view cols) {
    // Works byte by byte, which suits percent-encoding: a multi-byte character becomes the same
    // escapes as if encoded whole. A list such as items(id,name) keeps its brackets and comma.
    std::string out;
    for (char c : cols) {
        if (c == ',' || c == '*' || c == '(' || c == ')' || c == ':' || c == '!')
            out += c;
        else
            out += url_encode(std::string_view(&c, 1));
    }
    return out;
}

std::string trim_slashes_left(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    return std::string(s);
}

// The part of a reply body an error text shows: `n` characters, ill-formed
// pieces as U+FFFD.
std::string body_excerpt(std::string_view body, std::size_t n) {
    // Cut first and repaired afterwards, so only the short excerpt is converted, not the whole
    // body.
    return lossy_utf8(utf8::first_chars(body, n));
}

}  // namespace

// ---- one table call ---------------------------------------------------------------

namespace {

// The reply of a table call, or the text of its failure (no answer, a body
// that failed, a status outside 2xx).
std::expected<HttpResponse, std::string> rest_reply(const HttpClient& http, HttpRequest req,
                                                    std::chrono::milliseconds timeout,
                                                    const RestFailureTexts& texts,
                                                    const std::optional<std::string>& refused) {
    // A refusal found by the caller is reported like a failed request, and nothing is sent.
    if (refused) return std::unexpected(fmt::format(fmt::runtime(texts.request), *refused));
    req.timeout = timeout;
    auto resp = http.send(req);
    if (!resp) {
        // A failure after the head arrived happened while the body was read.
        if (resp.error().status != 0)
            return std::unexpected(fmt::format(fmt::runtime(texts.read), resp.error().message));
        return std::unexpected(fmt::format(fmt::runtime(texts.request), resp.error().message));
    }
    // The body of a refused call usually holds the service's reason, so its beginning goes into
    // the error text.
    if (!resp->ok())
        return std::unexpected(fmt::format("Supabase {}: {}", status_text(resp->status),
                                           body_excerpt(resp->body, kErrorChars)));
    return std::move(*resp);
}

}  // namespace

std::expected<void, std::string> rest_status_exchange(const HttpClient& http, HttpRequest req,
                                                      std::chrono::milliseconds timeout,
                                                      const RestFailureTexts& texts,
                                                      const std::optional<std::string>& refused) {
    // The body is needed only for the excerpt in an error text, so little of it is kept; a smaller
    // cap set by the caller still wins.
    req.max_body = std::min(req.max_body, kRestStatusKeptBytes);
    req.drain_over_cap = true;
    auto resp = rest_reply(http, std::move(req), timeout, texts, refused);
    if (!resp) return std::unexpected(std::move(resp.error()));
    return {};
}

std::expected<nlohmann::json, std::string> rest_exchange(
    const HttpClient& http, HttpRequest req, std::chrono::milliseconds timeout,
    const RestFailureTexts& texts, const std::optional<std::string>& refused) {
    auto resp = rest_reply(http, std::move(req), timeout, texts, refused);
    if (!resp) return std::unexpected(std::move(resp.error()));
    // A success without content, blank space included, is not a parse error. Callers get a JSON
    // null and must expect it where they hope for an array of rows.
    if (trim(resp->body).empty()) return nlohmann::json(nullptr);
    auto parsed = rec::parse_json_value(resp->body);
    if (!parsed) return std::unexpected(fmt::format(fmt::runtime(texts.parse), parsed.error()));
    return std::move(*parsed);
}

// ---- RestQuery -----------------------------------------------------------------

RestQuery& RestQuery::add(std::string_view key, std::string_view raw_value) {
    text_ += text_.empty() ? '?' : '&';
    text_ += key;
    text_ += '=';
    text_ += raw_value;
    return *this;
}

// The value is encoded but not quoted: after a single operator PostgREST takes everything up to
// the end as the value, so commas and brackets need no quotes here, unlike in in() and cond().
RestQuery& RestQuery::compare(std::string_view c, std::string_view op, std::string_view v) {
    return add(url_encode(c), std::string(op) + "." + url_encode(v));
}
RestQuery& RestQuery::eq(std::string_view c, std::string_view v) { return compare(c, "eq", v); }
RestQuery& RestQuery::neq(std::string_view c, std::string_view v) { return compare(c, "neq", v); }
RestQuery& RestQuery::lt(std::string_view c, std::string_view v) { return compare(c, "lt", v); }
RestQuery& RestQuery::lte(std::string_view c, std::string_view v) { return compare(c, "lte", v); }
RestQuery& RestQuery::gt(std::string_view c, std::string_view v) { return compare(c, "gt", v); }
RestQuery& RestQuery::gte(std::string_view c, std::string_view v) { return compare(c, "gte", v); }
RestQuery& RestQuery::in(std::string_view c, const std::vector<std::string>& values) {
    std::string list = "in.(";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) list += ',';
        // Quoted first, then encoded. The separating commas stay bare while those inside a value
        // are protected twice: a and b,c give in.(a,%22b%2Cc%22).
        list += url_encode(list_value(values[i]));
    }
    list += ')';
    return add(url_encode(c), list);
}
RestQuery& RestQuery::is_null(std::string_view c) { return add(url_encode(c), "is.null"); }
RestQuery& RestQuery::not_null(std::string_view c) { return add(url_encode(c), "not.is.null"); }
// Expects conditions already encoded, as cond() returns them, and adds only the commas and
// brackets. The conditions for a equal to 1 or b null give or=(a.eq.1,b.is.null).
RestQuery& RestQuery::any_of(const std::vector<std::string>& conditions) {
    std::string list = "(";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        if (i) list += ',';
        list += conditions[i];
    }
    list += ')';
    return add("or", list);
}
RestQuery& RestQuery::order(std::string_view c, bool ascending) {
    return add("order", url_encode(c) + (ascending ? ".asc" : ".desc"));
}
RestQuery& RestQuery::limit(std::uint64_t n) { return add("limit", std::to_string(n)); }
// Uses encode_columns because plain encoding would also escape the commas, brackets and '*' that
// PostgREST reads as grammar.
RestQuery& RestQuery::select(std::string_view columns) {
    return add("select", encode_columns(columns));
}
RestQuery& RestQuery::on_conflict(std::string_view columns) {
    return add("on_conflict", encode_columns(columns));
}

// Builds one member of any_of's list. Since a comma or bracket in the value would end the
// condition there, the value goes through list_value before it is encoded.
std::string RestQuery::cond(std::string_view column, std::string_view op, std::string_view value) {
    // "is" takes a keyword (null, true, false), never a quoted text.
    std::string v = op == "is" || op == "not.is" ? std::string(value) : list_value(value);
    return url_encode(column) + "." + url_encode(op) + "." + url_encode(v);
}

// Empty when nothing was added, else it starts with '?', so it can be put straight behind a table
// name.
std::string RestQuery::str() const { return text_; }

// ---- storage paths -----------------------------------------------------------------

std::string storage_path(const std::vector<std::string>& segments) {
    std::string out;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) out += '/';
        out += url_encode(segments[i]);
    }
    return out;
}

std::string storage_path(std::initializer_list<std::string_view> segments) {
    std::vector<std::string> v;
    // Copies the views into owned strings so that the vector overload can do the encoding.
    for (auto s : segments) v.emplace_back(s);
    return storage_path(v);
}

// ---- SbClient ------------------------------------------------------------------------

SbClient::SbClient(HttpClient http, std::string base, std::string key, std::string org)
    : http_(std::move(http)),
      base_url_(std::move(base)),
      anon_key_(std::move(key)),
      org_id_(std::move(org)) {}

std::expected<SbClient, std::string> SbClient::make(std::string_view base_url, std::string anon_key,
                                                    std::string org_id) {
    // The data service may be hosted anywhere: its own address rule, not the
    // maker's domain rule, decides where the key may go.
    auto base = validate_supabase_url(base_url);
    if (!base) return std::unexpected("Supabase 地址无效");
    // The key is sent as a header value in each request, so it is checked once here, before a
    // client exists.
    if (!header_value_ok(anon_key)) return std::unexpected("Supabase 密钥非法");
    // Keeps the address as the validator returned it, not as the caller wrote it.
    return SbClient(HttpClient(), std::move(*base), std::move(anon_key), std::move(org_id));
}

// Changes a copy and leaves this client's own limit alone. The new cap holds for the copy's table
// calls and uploads.
SbClient SbClient::with_max_body(std::size_t bytes) const {
    SbClient copy = *this;
    copy.max_body_ = bytes;
    return copy;
}

// Content-Type must stay last: storage_upload replaces the value of the last entry with the type
// of the uploaded bytes.
HttpHeaders SbClient::headers() const {
    return {{"apikey", anon_key_},
            {"Authorization", "Bearer " + anon_key_},
            {"Content-Type", "application/json"}};
}

// The common path of get, post and patch. The query is appended unchanged, so it must be empty or
// start with '?', as RestQuery::str() returns it. Slashes before the table name are dropped to
// avoid an empty path segment.
std::expected<nlohmann::json, std::string> SbClient::rest(
    std::string_view method, std::string_view table, std::string_view query,
    const std::optional<nlohmann::json>& body) const {
    HttpRequest req;
    req.method = std::string(method);
    req.url = fmt::format("{}/rest/v1/{}{}", base_url_, trim_slashes_left(table), query);
    req.headers = headers();
    // Asks PostgREST to send back the rows it wrote or deleted. Without it a write normally
    // answers with an empty body, which rest_exchange would turn into a JSON null.
    if (body || method == "DELETE") req.headers.emplace_back("Prefer", "return=representation");
    if (body) req.body = json_access::compact_text(*body);
    req.max_body = max_body_;
    return rest_exchange(http_, std::move(req), kTimeout, kTexts);
}

std::expected<nlohmann::json, std::string> SbClient::get(std::string_view table,
                                                         std::string_view query) const {
    return rest("GET", table, query);
}

std::expected<nlohmann::json, std::string> SbClient::post(std::string_view table,
                                                          const nlohmann::json& body) const {
    return rest("POST", table, "", body);
}

// The query selects the rows to change. PostgREST applies a PATCH without a filter to all rows the
// key may update, so callers must not leave the filter out by accident.
std::expected<nlohmann::json, std::string> SbClient::patch(std::string_view table,
                                                           std::string_view query,
                                                           const nlohmann::json& body) const {
    return rest("PATCH", table, query, body);
}

// Builds its own request instead of calling rest(), which would add a Prefer header without the
// merge rule. The on_conflict columns decide when a row counts as already present.
std::expected<nlohmann::json, std::string> SbClient::upsert(std::string_view table,
                                                            std::string_view on_conflict,
                                                            const nlohmann::json& body) const {
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/rest/v1/{}{}", base_url_, trim_slashes_left(table),
                          RestQuery().on_conflict(on_conflict).str());
    req.headers = headers();
    // merge-duplicates makes PostgREST update the row that collides on those columns; without it
    // the collision would be an error.
    req.headers.emplace_back("Prefer", "resolution=merge-duplicates,return=representation");
    req.body = json_access::compact_text(body);
    req.max_body = max_body_;
    return rest_exchange(http_, std::move(req), kTimeout, kTexts);
}

std::expected<void, std::string> SbClient::storage_upload(std::string_view path,
                                                          std::string_view bytes,
                                                          std::string_view content_type) const {
    std::vector<std::string> segments;
    // Splits at each slash and ends after the piece that has none behind it: a/b.pdf gives a and
    // b.pdf.
    for (std::size_t start = 0;;) {
        auto slash = path.find('/', start);
        auto seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        // A leading, trailing or doubled slash and an empty path all yield an empty segment and
        // are refused. The dot names are refused because resolving them could lead to another
        // object or out of the bucket.
        if (seg.empty() || seg == "." || seg == "..")
            return std::unexpected("上传失败：对象路径非法");
        segments.emplace_back(seg);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("{}/storage/v1/object/{}/{}", base_url_, kBucket, storage_path(segments));
    req.headers = headers();
    // Replaces the JSON type that headers() puts last. A content type unfit for a header is not
    // sent, and application/json stays.
    if (header_value_ok(content_type)) req.headers.back().second = std::string(content_type);
    // Lets the upload replace an object already stored at this path instead of failing.
    req.headers.emplace_back("x-upsert", "true");
    req.body = std::string(bytes);
    req.timeout = kTimeout;
    req.max_body = max_body_;
    auto resp = http_.send(req);
    if (!resp) {
        // Status 0 means no response head arrived, so there is no code to show. With a head, a 2xx
        // such as 200 counts as uploaded, while 500 is reported with its code and an empty text.
        if (resp.error().status == 0)
            return std::unexpected(fmt::format("上传失败：{}", resp.error().message));
        // The head arrived, then the body failed: a failed read counts as an empty text.
        if (resp.error().status >= 200 && resp.error().status < 300) return {};
        return std::unexpected(
            fmt::format("上传失败（{}）：{}", status_text(resp.error().status), ""));
    }
    if (resp->ok()) return {};
    return std::unexpected(fmt::format("上传失败（{}）：{}", status_text(resp->status),
                                       body_excerpt(resp->body, kUploadErrorChars)));
}

// ---- SbClientCache -------------------------------------------------------------------

std::expected<SbClient, std::string> SbClientCache::get(std::string_view base_url,
                                                        const std::string& anon_key,
                                                        const std::string& org_id) {
    // Lengths first, so no text can run into the next one.
    const auto key =
        fmt::format("{}:{}|{}:{}|{}", base_url.size(), base_url, anon_key.size(), anon_key, org_id);
    for (const auto& [k, client] : clients_)
        if (k == key) return client.clone();
    auto made = SbClient::make(base_url, anon_key, org_id);
    // Failures are not kept, so the next call with the same values validates again.
    if (!made) return made;
    // Makes room before adding. The front entry is the one added longest ago; a hit does not move
    // an entry, so a client in frequent use can be dropped too and is then simply built anew.
    if (clients_.size() >= kMaxKept) clients_.erase(clients_.begin());
    // The cache keeps a clone and the caller gets the client just made, so dropping the entry
    // later does not take the caller's client away.
    clients_.emplace_back(key, made->clone());
    return made;
}

}  // namespace plenwarth::cloud
