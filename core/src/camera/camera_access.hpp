#pragma once
// Camera access permission as the rest of the station sees it.
//
// On this platform there is no privacy prompt: access is what the video
// devices themselves allow. A device that can be opened means "granted";
// devices none of which opens, one refusing with a permission error, mean
// "denied"; no device at all (or any other failure) means it cannot be told.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/enum_text.hpp"

namespace plenwarth {

enum class CameraAccess : std::uint8_t { Granted = 0, Denied = 1, NotDetermined = 2, Unknown = 3 };

template <>
struct rec::EnumTexts<CameraAccess> {
    static constexpr std::string_view name = "CameraAccess";
    static constexpr TextTable<CameraAccess, 4> values{{
        {CameraAccess::Granted, "granted"},
        {CameraAccess::Denied, "denied"},
        {CameraAccess::NotDetermined, "not_determined"},
        {CameraAccess::Unknown, "unknown"},
    }};
};
static_assert(rec::enum_texts_complete(CameraAccess::Unknown));

// The raw authorization status in the platform's numbering (0 not determined,
// 1 restricted, 2 denied, 3 authorized), judged from the "video*" device nodes
// in `dev_dir`: 3 when one opens, else 2 when one refused with EACCES or
// EPERM, else nothing (no device, or other failures). Never blocks on a
// device (opened non-blocking, closed at once).
std::optional<int> camera_access_status_raw_in(const std::filesystem::path& dev_dir);
// The same for /dev.
std::optional<int> camera_access_status_raw();

// Maps a raw status: 0 NotDetermined, 1 and 2 Denied, 3 Granted, else Unknown.
CameraAccess camera_access_from_raw(std::optional<int> raw);
CameraAccess camera_access_status();

// Forgets any earlier request's outcome and asks the system for camera
// access without waiting for an answer. There is no prompt on this platform:
// it returns at once, and access is read from the devices as above.
void request_camera_access();

}  // namespace plenwarth
