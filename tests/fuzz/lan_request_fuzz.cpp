// The LAN retrieval request reader and judge on arbitrary request bytes:
// nothing crashes, and only a GET of "/retrieval/" plus the one recorded job
// id with that job's token is ever answered with a file, which is then the
// job's own name in the copy folder and nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto.hpp"
#include "packvideo/pv_standalone/lan_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace plenwarth;
    using namespace plenwarth::pv_standalone;
    if (size > kLanRequestBuffer) return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const LanRequest request = parse_lan_request(bytes);

    static const std::string kToken = "t0k";
    const UtcTime now{std::chrono::seconds{1'700'000'000}};
    const std::filesystem::path dir = "/copies";
    auto load = [&] {
        RetrievalCopy c;
        c.job_id = "job1";
        c.file_name = "job1.mp4";
        c.request_token_hash = sha256_hex(kToken);
        c.expires_at = now + std::chrono::hours(1);
        return std::vector<RetrievalCopy>{c};
    };
    const LanDecision d = judge_lan_request(request, load, dir, now);
    if (d.answer == LanAnswer::Ok) {
        constexpr std::string_view kPrefix = "/retrieval/job1";
        const std::string_view path = request.path;
        const bool job_ends = path.starts_with(kPrefix) &&
                              (path.size() == kPrefix.size() || path[kPrefix.size()] == '?' ||
                               path[kPrefix.size()] == '/');
        if (request.method != "GET" || !job_ends || request.token != kToken ||
            d.file != dir / "job1.mp4")
            std::abort();
    } else {
        const std::string reply = lan_text_reply(d.answer);
        const auto& t = lan_reply_text(d.answer);
        if (!reply.ends_with("\r\n\r\n" + std::string(t.body))) std::abort();
    }
    return 0;
}
