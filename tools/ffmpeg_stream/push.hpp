#pragma once
// The push: an RTSP input (TCP) sent as it is (H.264, no re-encoding) to a
// WHIP endpoint through a sending-only WebRTC peer. One POST carries the
// whole offer with its candidates (host candidates on 127.0.0.1 among them);
// the answer of a 201 reply is applied. GStreamer stays inside push.cpp.
#include <string>

namespace push_tool {

// Runs until the input ends (0) or something fails (1, after one line on
// standard error: "[whip @ <output without query>] <what> failed: <why>").
int run_push(const std::string& input, const std::string& output);

}  // namespace push_tool
