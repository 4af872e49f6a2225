// Reading request frames, and writing responses.
//
// The request reader is a SAX handler rather than a DOM parse: it refuses a
// repeated key of the four it knows and nesting beyond the limit, and skips
// the values of other keys without building them.
#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_access.hpp"
#include "localapi/protocol.hpp"

namespace plenwarth {
namespace {

using nlohmann::json;

enum class Field { Id, Action, Token, Params, Skip };
constexpr std::array<std::string_view, 4> kFieldNames{"id", "action", "token", "params"};

// The library's error text without its "[json.exception.parse_error.101] "
// tag and without its "last read: '…'" context (and what follows it), which
// quotes the frame and so perhaps a token.
std::string reader_error_text(std::string what) {
    if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
        what.erase(0, pos + 2);
    if (auto pos = what.find("; last read: "); pos != std::string::npos) what.erase(pos);
    return what;
}

// The kind of a value, never the value itself: a request frame may carry a
// token, and reader errors reach the log and the answer.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer";
        case json::value_t::number_float: return "floating point";
        case json::value_t::string: return "string";
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

class RequestSax {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    bool null() { return value(json(nullptr)); }
    bool boolean(bool v) { return value(json(v)); }
    bool number_integer(number_integer_t v) { return value(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return value(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return value(json(v)); }
    bool string(string_t& v) {
        // The id, the action and the token go straight to their fields,
        // without a JSON value around them.
        if (capture_.empty() && depth_ == 1) {
            if (top_array_ && !pick_array_field()) return false;
            switch (field_) {
                case Field::Id: request_.id = std::move(v); return true;
                case Field::Action: request_.action = std::move(v); return true;
                case Field::Token: request_.token = std::move(v); return true;
                default: return assign(json(std::move(v)));
            }
        }
        return value(json(std::move(v)));
    }
    bool binary(binary_t&) { return fail_with("binary values are not JSON"); }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        if (!capture_.empty()) {
            pending_keys_.back() = k;
            return true;
        }
        if (depth_ != 1) return true;  // inside a skipped value
        field_ = Field::Skip;
        for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
            if (k == kFieldNames[i]) {
                if (seen_[i]) return fail_with(fmt::format("duplicate field `{}`", kFieldNames[i]));
                seen_[i] = true;
                field_ = static_cast<Field>(i);
            }
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        if (error_.empty()) {
            error_ = reader_error_text(ex.what());
        }
        return false;
    }

    const std::string& error() const { return error_; }

    Result<Request> finish() {
        if (!error_.empty()) return fail(error_);
        if (top_array_ && index_ != 4)
            return fail(fmt::format("invalid length {}, expected an array of 4 elements", index_));
        if (!seen_[0] && !top_array_) return fail("missing field `id`");
        if (!seen_[1] && !top_array_) return fail("missing field `action`");
        return std::move(request_);
    }

private:
    bool fail_with(std::string msg) {
        if (error_.empty()) error_ = std::move(msg);
        return false;
    }

    // The field a value at depth 1 belongs to; advances the array index.
    bool pick_array_field() {
        if (index_ >= 4) return fail_with("invalid length, expected an array of 4 elements");
        field_ = static_cast<Field>(index_);
        ++index_;
        return true;
    }

    bool assign(json v) {
        switch (field_) {
            case Field::Id:
            case Field::Action:
                if (!v.is_string())
                    return fail_with(
                        fmt::format("invalid type: {}, expected a string", describe(v)));
                (field_ == Field::Id ? request_.id : request_.action) = v.get<std::string>();
                return true;
            case Field::Token:
                if (v.is_null()) return true;
                if (!v.is_string())
                    return fail_with(
                        fmt::format("invalid type: {}, expected a string or null", describe(v)));
                request_.token = v.get<std::string>();
                return true;
            case Field::Params:
                if (!v.is_null()) request_.params = std::move(v);
                return true;
            case Field::Skip: return true;
        }
        return true;
    }

    bool value(json v) {
        if (!capture_.empty()) {
            add_to_capture(std::move(v));
            return true;
        }
        if (depth_ == 0)
            return fail_with(
                fmt::format("invalid type: {}, expected a request object", describe(v)));
        if (depth_ != 1) return true;  // inside a skipped value
        if (top_array_ && !pick_array_field()) return false;
        return assign(std::move(v));
    }

    bool open(json container) {
        ++depth_;
        if (depth_ > kRequestMaxDepth) return fail_with("recursion limit exceeded");
        if (!capture_.empty()) {
            json* child = add_to_capture(std::move(container));
            capture_.push_back(child);
            pending_keys_.emplace_back();
            return true;
        }
        if (depth_ == 1) {
            top_array_ = container.is_array();
            return true;
        }
        if (depth_ != 2) return true;  // inside a skipped value
        if (top_array_ && !pick_array_field()) return false;
        if (field_ == Field::Params) {
            captured_ = std::move(container);
            capture_.push_back(&captured_);
            pending_keys_.emplace_back();
            return true;
        }
        if (field_ == Field::Skip) return true;
        return assign(std::move(container));  // a container for id/action/token: refused
    }

    bool close() {
        if (!capture_.empty()) {
            capture_.pop_back();
            pending_keys_.pop_back();
            if (capture_.empty()) request_.params = std::move(captured_);
        }
        --depth_;
        return true;
    }

    json* add_to_capture(json v) {
        json& parent = *capture_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json& slot = parent[pending_keys_.back()];
        slot = std::move(v);
        return &slot;
    }

    Request request_;
    std::string error_;
    std::size_t depth_ = 0;
    bool top_array_ = false;
    std::size_t index_ = 0;  // next element of the array form
    Field field_ = Field::Skip;
    std::array<bool, 4> seen_{};
    json captured_;
    std::vector<json*> capture_;             // open containers of the params value
    std::vector<std::string> pending_keys_;  // key awaiting its value, per open object
};

}  // namespace

Result<Request> read_request(std::string_view text) {
    RequestSax sax;
    bool ok = false;
    try {
        ok = json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(reader_error_text(e.what()));
    }
    if (!ok && sax.error().empty()) return fail("invalid JSON");
    return sax.finish();
}

// ---- Response ------------------------------------------------------------------

Response Response::success(std::string id, nlohmann::json data) {
    return Response{std::move(id), true, std::move(data), std::nullopt};
}

Response Response::success_text(std::string id, std::string data_text) {
    Response r{std::move(id), true, std::nullopt, std::nullopt};
    r.data_text = std::move(data_text);
    return r;
}

Response Response::err(std::string id, ErrorCode code, std::string message) {
    return err_code(std::move(id), std::string(to_string(code)), std::move(message));
}

Response Response::err_code(std::string id, std::string code, std::string message) {
    return Response{std::move(id), false, std::nullopt,
                    ErrorBody{std::move(code), std::move(message)}};
}

std::string Response::to_text() const {
    std::string out;
    write_text(out);
    return out;
}

namespace {

// Writes values as the library's compact dump does (ill-formed UTF-8
// replaced), straight into `out`. Texts of printable ASCII without a quote
// or a backslash are copied as they are, which is what the library writes
// for them; every other value goes through the library.
class CompactWriter {
public:
    explicit CompactWriter(std::string& out) : out_(out) {}

    void text(const std::string& s) {
        if (!plain(s)) {
            json_access::append_compact_text(out_, json(s));
            return;
        }
        out_ += '"';
        out_ += s;
        out_ += '"';
    }

    void value(const json& v) {
        if (v.is_string())
            text(v.get_ref<const std::string&>());
        else
            json_access::append_compact_text(out_, v);
    }

private:
    static bool plain(const std::string& s) {
        for (const unsigned char ch : s)
            if (ch < 0x20 || ch > 0x7e || ch == '"' || ch == '\\') return false;
        return true;
    }

    std::string& out_;
};

}  // namespace

void Response::write_text(std::string& out) const {
    out.clear();
    CompactWriter w(out);
    out += "{\"id\":";
    w.text(id);
    out += ok ? ",\"ok\":true" : ",\"ok\":false";
    if (data) {
        out += ",\"data\":";
        w.value(*data);
    } else if (data_text) {
        out += ",\"data\":";
        out += *data_text;
    }
    if (error) {
        out += ",\"error\":{\"code\":";
        w.text(error->code);
        out += ",\"message\":";
        w.text(error->message);
        out += "}";
    }
    out += "}";
}

void write_json_text(std::string& out, const std::string& text) { CompactWriter(out).text(text); }

}  // namespace plenwarth
