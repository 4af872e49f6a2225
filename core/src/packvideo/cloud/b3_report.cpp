/*
 * Makes one session status call and turns its result into a go-on or stop answer for the session.
 * The blocking form does the work and logs failures. The awaitable form wraps it for coroutines,
 * so both follow the same rule.
 */
#include "packvideo/cloud/b3_report.hpp"

#include <spdlog/spdlog.h>

#include "base/async_wait.hpp"
#include "base/log_field.hpp"

namespace plenwarth {

// Plain substring search: "HTTP 409 conflict" gives false, "timed out" and an empty text give
// true.
bool b3_report_goes_on(std::string_view failure) {
    return failure.find("409") == std::string_view::npos &&
           failure.find("404") == std::string_view::npos;
}

bool b3_post_status_blocking(const cloud::MachineApi& api, std::string_view session_id,
                             std::string_view status, const std::optional<std::string>& error,
                             std::optional<std::uint64_t> total_bytes,
                             std::optional<std::uint64_t> transferred_bytes) {
    auto sent = api.session_status(session_id, status, error, total_bytes, transferred_bytes);
    if (sent) return true;
    // Only this case stops the session. The true below also covers a report that was not
    // delivered, so callers must not read it as proof of delivery.
    if (!b3_report_goes_on(sent.error())) {
        spdlog::info("dezizidado: 批三会话 {} 已被云端推进（{}），任务收口", log_field(session_id),
                     sent.error());
        return false;
    }
    spdlog::warn("dezizidado: 批三会话 {} 状态推进失败（下轮/兜底处理）：{}", log_field(session_id),
                 sent.error());
    return true;
}

boost::asio::awaitable<bool> b3_post_status(const cloud::MachineApi& api,
                                            std::string_view session_id, std::string_view status,
                                            std::optional<std::string_view> error,
                                            std::optional<std::uint64_t> total_bytes,
                                            std::optional<std::uint64_t> transferred_bytes) {
    // The lambda may capture by reference because this coroutine stays suspended, with its
    // parameters alive, until the blocking call is done.
    co_return co_await run_blocking([&] {
        std::optional<std::string> text;
        if (error) text.emplace(*error);
        return b3_post_status_blocking(api, session_id, status, text, total_bytes,
                                       transferred_bytes);
    });
}

}  // namespace plenwarth
