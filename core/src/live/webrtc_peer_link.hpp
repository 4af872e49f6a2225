#pragma once
// The signalling bridge's view of a WebRTC peer: starts live/webrtc_peer's
// thread for a session and carries commands and events between the two.
#include "live/signal_bridge.hpp"
#include "live/webrtc_peer.hpp"

namespace plenwarth::live {

// A PeerStarter that runs each session's peer on its own thread with
// `settings` (taken as they are at each start).
PeerStarter webrtc_peer_starter(std::function<PeerSettings()> settings);

// The peer's event as the bridge takes it.
LinkEvent to_link_event(PeerEvent event);

}  // namespace plenwarth::live
