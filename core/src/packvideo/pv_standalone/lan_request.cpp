/*
 * Reads a LAN request for a retrieval copy and decides the answer, without touching sockets or
 * opening the file. parse_lan_request turns the raw bytes into method, path and token;
 * judge_lan_request checks these against the stored copies and gives an answer code, plus a file
 * path when the copy may be sent. lan_reply_text and the functions built on it turn the code into
 * HTTP text. The copies come from a callback that is called only after the method and path have
 * passed.
 */
#include "packvideo/pv_standalone/lan_request.hpp"

#include <fmt/format.h>

#include <array>

#include "base/crypto.hpp"
#include "base/path_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plenwarth::pv_standalone {
namespace {

// Kept in lower case with its colon and compared without regard to case. The "Bearer " prefix
// below is matched exactly, its one space included.
constexpr std::string_view kAuthorization = "authorization:";
constexpr std::string_view kBearer = "Bearer ";

// The first two words of a line, cut at runs of Unicode white space.
std::array<std::string_view, 2> first_two_words(std::string_view line) {
    std::array<std::string_view, 2> words{};
    std::size_t found = 0;
    std::size_t pos = 0;
    std::size_t start = std::string_view::npos;
    while (pos < line.size() && found < words.size()) {
        const auto d = utf8::decode(line, pos);
        const bool space = d.valid && utf8::is_white_space(d.cp);
        // start is npos between words and marks the first byte inside one. Bytes that do not
        // decode count as part of a word, not as space.
        if (space && start != std::string_view::npos) {
            words[found++] = line.substr(start, pos - start);
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = pos;
        }
        pos += d.len;
    }
    // Closes a word that runs up to the end of the line, where no space follows. For "GET /a
    // HTTP/1.1" the loop stops after two words and the rest is not looked at.
    if (found < words.size() && start != std::string_view::npos) words[found] = line.substr(start);
    return words;
}

}  // namespace

LanRequest parse_lan_request(std::string_view bytes) {
    const std::string text = lossy_utf8(bytes);
    LanRequest request;
    bool first = true;
    bool have_auth = false;
    for_each_line(text, [&](std::string_view line) {
        if (first) {
            first = false;
            const auto words = first_two_words(line);
            request.method = words[0];
            request.path = words[1];
            return;
        }
        if (have_auth || line.empty()) return;
        if (line.size() < kAuthorization.size() || !starts_with_ci(line, kAuthorization)) return;
        // Set before the value is examined, so the first such header decides: if it is not a
        // Bearer one, the token stays unset and a later header is ignored.
        have_auth = true;
        const std::string_view value = trim(line.substr(kAuthorization.size()));
        if (value.starts_with(kBearer)) request.token = std::string(value.substr(kBearer.size()));
    });
    return request;
}

std::string_view lan_job_id(std::string_view path) {
    if (!path.starts_with(kLanPathPrefix)) return {};
    const std::string_view rest = path.substr(kLanPathPrefix.size());
    // For a rest of "abc?x=1" this gives "abc". When neither character occurs, find_first_of
    // returns npos and substr keeps the whole rest.
    return rest.substr(0, rest.find_first_of("?/"));
}

const LanReplyText& lan_reply_text(LanAnswer answer) {
    // Indexed by the enum's value, so the rows must stand in the order of LanAnswer. The assertion
    // below checks only their number and relies on Ok being the last value.
    static const LanReplyText texts[] = {
        {"405 Method Not Allowed", "text/plain", "method not allowed"},
        {"404 Not Found", "text/plain", "not found"},
        {"401 Unauthorized", "text/plain", "invalid request token"},
        {"410 Gone", "text/plain", "copy expired"},
        {"410 Gone", "text/plain", "copy file missing"},
        {"200 OK", "video/mp4", ""},
    };
    static_assert(std::size(texts) == static_cast<std::size_t>(LanAnswer::Ok) + 1);
    return texts[static_cast<std::size_t>(answer)];
}

std::string lan_reply_head(std::string_view status, std::string_view content_type,
                           std::uint64_t content_length) {
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
        status, content_type, content_length);
}

std::string lan_text_reply(LanAnswer answer) {
    const auto& t = lan_reply_text(answer);
    return lan_reply_head(t.status, t.content_type, t.body.size()) + std::string(t.body);
}

// The checks go from the general to the particular, and the first that fails decides. Expiry and
// file name come after the token, so only a caller with the right token learns that a copy exists
// but cannot be had.
LanDecision judge_lan_request(const LanRequest& request,
                              const std::function<std::vector<RetrievalCopy>()>& load,
                              const std::filesystem::path& copy_dir, UtcTime now) {
    if (request.method != "GET") return {LanAnswer::MethodNotAllowed, {}};
    if (!request.path.starts_with(kLanPathPrefix)) return {LanAnswer::NotFound, {}};
    const std::string_view job = lan_job_id(request.path);
    const auto copies = load();
    const RetrievalCopy* found = nullptr;
    for (const auto& c : copies) {
        if (c.job_id == job) {
            found = &c;
            break;
        }
    }
    // An unknown job, a missing token and a wrong token all give the same answer, which does not
    // tell whether the job exists.
    if (found == nullptr || !request.token || request.token->empty())
        return {LanAnswer::Unauthorized, {}};
    // Only the token's hash is stored, so the received token is hashed before comparing. The
    // comparison takes constant time, so its duration does not show how much of the hash matched.
    if (!constant_time_equal(sha256_hex(*request.token), found->request_token_hash))
        return {LanAnswer::Unauthorized, {}};
    // The moment of expiry itself already counts as expired.
    if (now >= found->expires_at) return {LanAnswer::Expired, {}};
    // Only the job's own name in the copy folder is ever opened.
    const std::string expected = std::string(job) + ".mp4";
    // For job "abc" the stored name must be exactly "abc.mp4", and that must be a single path
    // component, so a job id cannot lead out of the copy folder. Whether the file is on disk is
    // not checked here.
    if (found->file_name != expected || !is_single_path_component(expected))
        return {LanAnswer::FileMissing, {}};
    return {LanAnswer::Ok, copy_dir / expected};
}

}  // namespace plenwarth::pv_standalone
