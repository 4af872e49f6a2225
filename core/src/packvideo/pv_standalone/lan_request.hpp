#pragma once
// The request reader and the answers of the LAN retrieval endpoint, apart from
// the sockets so that they can be tested and fuzzed on their own.
//
// A request is judged on the bytes of its one read only: its first line gives
// the method and the path, the first authorization line among the others
// (header name without case, scheme word exactly "Bearer ") gives the token.
// The job id is the path after "/retrieval/" up to the first "?" or "/"; it is
// only ever compared, byte for byte, with the records' job ids.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "packvideo/pv_standalone/retrieval_copies.hpp"

namespace plenwarth::pv_standalone {

inline constexpr std::size_t kLanRequestBuffer = 8192;  // the one read of a request
inline constexpr std::string_view kLanPathPrefix = "/retrieval/";

struct LanRequest {
    std::string method;  // first word of the first line; empty when missing
    std::string path;    // second word of the first line; empty when missing
    // The rest of the first authorization line's value after "Bearer "
    // (possibly empty); nothing without such a line or with another scheme.
    std::optional<std::string> token;
};

// Reads the request text (ill-formed UTF-8 replaced by U+FFFD).
LanRequest parse_lan_request(std::string_view bytes);

// The job id of a path that begins with "/retrieval/".
std::string_view lan_job_id(std::string_view path);

enum class LanAnswer {
    MethodNotAllowed,  // 405 "method not allowed"
    NotFound,          // 404 "not found"
    Unauthorized,      // 401 "invalid request token"
    Expired,           // 410 "copy expired"
    FileMissing,       // 410 "copy file missing"
    Ok,                // 200, the copy file as video/mp4
};

struct LanReplyText {
    std::string_view status;        // "405 Method Not Allowed"
    std::string_view content_type;  // "text/plain"
    std::string_view body;          // empty for Ok: the body is the file
};
const LanReplyText& lan_reply_text(LanAnswer answer);

// "HTTP/1.1 {status}\r\nContent-Type: {type}\r\nContent-Length: {length}\r\n
// Connection: close\r\n\r\n".
std::string lan_reply_head(std::string_view status, std::string_view content_type,
                           std::uint64_t content_length);
// The whole reply (head and body) of an answer other than Ok.
std::string lan_text_reply(LanAnswer answer);

struct LanDecision {
    LanAnswer answer = LanAnswer::NotFound;
    // For Ok: the copy file to send (the copy folder joined with the record's
    // file_name, which is then exactly the job id + ".mp4").
    std::filesystem::path file;
};

// What a request gets, in this order: a method other than "GET" 405; a path
// not beginning with "/retrieval/" 404; no record of the job, no or an empty
// token, or a token whose sha256_hex differs from the record's
// request_token_hash (compared in constant time) 401; `now` at or after
// expires_at 410 "copy expired"; a record whose file_name is not the job id +
// ".mp4" as one path component 410 "copy file missing"; else Ok with the file.
// `load` is called only once the method and the path have passed.
LanDecision judge_lan_request(const LanRequest& request,
                              const std::function<std::vector<RetrievalCopy>()>& load,
                              const std::filesystem::path& copy_dir, UtcTime now);

}  // namespace plenwarth::pv_standalone
