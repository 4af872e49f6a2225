#pragma once
// The local play path of remote viewing: a viewer in the cloud application
// plays this station's recordings through a fetch session row that the
// station serves while it plays (the session in progress is the handle's
// `active_play`).
//
// What the cloud tick needs of it today is the verdict on a fetch session
// row that nobody may be serving any more.
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"

namespace plenwarth {

// The sentence a fetch session row is closed with when it is "active" but this
// station no longer serves it.
inline constexpr std::string_view kPlayInterruptedText = "播放已中断（这台电脑上的播放服务已停止）";
// ... and when it is still "connecting" more than kConnectTimeout after it was
// created.
inline constexpr std::string_view kConnectTimedOutText =
    "连接超时：观看端点了播放，但这台电脑没有收到开始播放的请求，请重新打开播放再试一次";
// How long a viewer's request to start may take to reach the station.
inline constexpr std::chrono::seconds kConnectTimeout{60};

// Why the fetch session row with `status` should be closed as failed, or
// nothing when it should be left alone. Pure.
// - served here (`served_here`): nothing, whatever the status;
// - "active": kPlayInterruptedText;
// - "connecting": kConnectTimedOutText once `now` is more than 60 s after
//   `created_at` (60 s exactly is not enough; a creation time in the future
//   never is);
// - any other status: nothing.
std::optional<std::string> session_verdict(std::string_view status, bool served_here,
                                           UtcTime created_at, UtcTime now);

}  // namespace plenwarth
