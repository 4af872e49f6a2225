#pragma once
// webrtcbin's ICE agent set to gather host candidates on UDP only: no ICE-TCP
// and no UPnP. With UPnP on, libnice searches for an internet gateway by SSDP
// multicast while it gathers, may add a router-mapped candidate and port
// mappings, and reports gathering done only after its UPnP time-out.
// Header only, for the sources built with GStreamer's include folders: the
// peer's module (live/webrtc_module.cpp) and the tests' WebRTC peers.
#include <glib-object.h>

namespace plenwarth::live {

// `ice` is webrtcbin's "ice-agent" (a GstWebRTCICE); its "agent" is the
// NiceAgent under it.
inline void ice_gather_host_only(gpointer ice) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
    GObject* agent = nullptr;
    g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        g_object_set(agent, "upnp", FALSE, nullptr);
        g_object_unref(agent);
    }
}

}  // namespace plenwarth::live
