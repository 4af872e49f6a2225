#pragma once
// Status reports of the remote viewing sessions: one POST of the machine
// API's session status per report, sent once and never retried.
//
// The answer says whether the session should go on: false when the cloud has
// moved the session on (the failure text holds "409", or else "404",
// anywhere), true otherwise (sent, or failed for another reason). Lines:
//   info  "dezizidado: 批三会话 {} 已被云端推进（{}），任务收口"
//   warn  "dezizidado: 批三会话 {} 状态推进失败（下轮/兜底处理）：{}"
// Blocking form for the tick thread; the awaitable form runs it through
// run_blocking. Any thread.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/machine_api.hpp"

namespace plenwarth {

// Status texts.
inline constexpr std::string_view kB3Active = "active";
inline constexpr std::string_view kB3Ended = "ended";
inline constexpr std::string_view kB3Failed = "failed";

// The outcome of a report's failure text: false when it names 409 or 404.
bool b3_report_goes_on(std::string_view failure);

bool b3_post_status_blocking(const cloud::MachineApi& api, std::string_view session_id,
                             std::string_view status, const std::optional<std::string>& error,
                             std::optional<std::uint64_t> total_bytes,
                             std::optional<std::uint64_t> transferred_bytes);

// The arguments must stay alive until it completes.
boost::asio::awaitable<bool> b3_post_status(const cloud::MachineApi& api,
                                            std::string_view session_id, std::string_view status,
                                            std::optional<std::string_view> error,
                                            std::optional<std::uint64_t> total_bytes,
                                            std::optional<std::uint64_t> transferred_bytes);

}  // namespace plenwarth
