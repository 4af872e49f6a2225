#pragma once
// Records shared by the discovery jobs: the station's own networks, a device
// found by the LAN scan, and what the probing of one recorder channel showed.
// Plain values; any thread.
#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/enum_text.hpp"

struct ifaddrs;

namespace plenwarth::vision_discovery {

// One address of one of the station's interfaces (its own address, not the
// network's) with the number of one-bits of its netmask.
struct LanSubnet {
    boost::asio::ip::address address;
    std::uint8_t prefix_len = 0;  // 0..32 for IPv4, 0..128 for IPv6

    bool operator==(const LanSubnet&) const = default;
};

// One device that answered the LAN scan.
struct DiscoveredNvr {
    std::string host;  // from its first usable service address; IPv6 without brackets
    std::optional<std::string> name;      // its "name" scope
    std::optional<std::string> hardware;  // its "hardware" scope (the model)
    std::optional<std::uint16_t> port;    // the port of that address, when it had one

    bool operator==(const DiscoveredNvr&) const = default;
};

// A channel's verdict.
enum class ProbeCode : std::uint8_t { Ok, OkMainOnly, AuthFailed, NoStream, Timeout, NotProbed };

// Why a channel was not probed.
enum class ProbeReason : std::uint8_t { ChannelCap, Deadline, Cancelled, MappingAmbiguous };

}  // namespace plenwarth::vision_discovery

template <>
struct plenwarth::rec::EnumTexts<plenwarth::vision_discovery::ProbeCode> {
    using E = plenwarth::vision_discovery::ProbeCode;
    static constexpr std::string_view name = "ProbeCode";
    static constexpr TextTable<E, 6> values{{{E::Ok, "ok"},
                                             {E::OkMainOnly, "ok_main_only"},
                                             {E::AuthFailed, "auth_failed"},
                                             {E::NoStream, "no_stream"},
                                             {E::Timeout, "timeout"},
                                             {E::NotProbed, "not_probed"}}};
};
static_assert(
    plenwarth::rec::enum_texts_complete(plenwarth::vision_discovery::ProbeCode::NotProbed));

template <>
struct plenwarth::rec::EnumTexts<plenwarth::vision_discovery::ProbeReason> {
    using E = plenwarth::vision_discovery::ProbeReason;
    static constexpr std::string_view name = "ProbeReason";
    static constexpr TextTable<E, 4> values{{{E::ChannelCap, "channel_cap"},
                                             {E::Deadline, "deadline"},
                                             {E::Cancelled, "cancelled"},
                                             {E::MappingAmbiguous, "mapping_ambiguous"}}};
};
static_assert(plenwarth::rec::enum_texts_complete(
    plenwarth::vision_discovery::ProbeReason::MappingAmbiguous));

namespace plenwarth::vision_discovery {

// What one stream showed.
struct StreamFact {
    std::string codec;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> fps;

    bool operator==(const StreamFact&) const = default;
};

// {"codec", "width", "height"} and "fps" only when known.
nlohmann::json to_json(const StreamFact& fact);

// The probe result of one channel.
struct ChannelProbe {
    std::optional<StreamFact> sub;   // when the sub stream was read
    std::optional<StreamFact> main;  // when the main stream was read
    ProbeCode code = ProbeCode::NotProbed;
    std::optional<ProbeReason> reason;      // set with NotProbed
    bool stream_host_out_of_scope = false;  // a stream address pointed off the station's networks

    bool operator==(const ChannelProbe&) const = default;
};

// One entry per interface address the system lists, in its order, IPv4 and
// IPv6 alike, loopback included. Empty (and nothing logged) when the listing
// cannot be read.
std::vector<LanSubnet> local_lan_subnets();

// The entries of an interface listing as local_lan_subnets() takes them:
// entries without an IPv4 or IPv6 address are passed over; a missing netmask
// counts as no bits.
std::vector<LanSubnet> lan_subnets_from(const ifaddrs* list);

}  // namespace plenwarth::vision_discovery
