#pragma once
// The cloud's wish for recording as the recorder side sees it.
//
// The supervisor derives it every round from the handle's `cloud_desired`;
// the recorder status row and the module report take it as given.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/enum_text.hpp"

namespace plenwarth {

// One byte, in this order. The enumerator names are also the log texts.
enum class CloudGate : std::uint8_t {
    Open,      // the cloud wants this station to record
    CloudOff,  // the cloud has answered: do not record
    Unknown,   // the cloud has not answered yet
};

template <>
struct rec::EnumTexts<CloudGate> {
    static constexpr std::string_view name = "CloudGate";
    static constexpr rec::TextTable<CloudGate, 3> values{{
        {CloudGate::Open, "Open"},
        {CloudGate::CloudOff, "CloudOff"},
        {CloudGate::Unknown, "Unknown"},
    }};
};
static_assert(rec::enum_texts_complete(CloudGate::Unknown));

// Open when `desired` is true, CloudOff when false, Unknown when absent.
constexpr CloudGate cloud_gate_from(std::optional<bool> desired) {
    if (!desired) return CloudGate::Unknown;
    return *desired ? CloudGate::Open : CloudGate::CloudOff;
}

}  // namespace plenwarth
