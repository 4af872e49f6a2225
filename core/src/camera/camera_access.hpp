#pragma once
// Camera access permission as the rest of the station sees it, and the
// local V4L2 capture devices as the system knows them.
//
// On this platform there is no privacy prompt: access is what the video
// devices themselves allow. A device that can be opened means "granted";
// devices none of which opens, one refusing with a permission error, mean
// "denied"; no device at all (or any other failure) means it cannot be told.
//
// The one piece of process-wide state is the outcome of the last access
// request (an atomic cell). Everything else reads the file system at each
// call; every function may be called from any thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Forgets any earlier request's outcome (the cell reads 0) and asks for
// camera access without waiting for the answer: a worker thread judges the
// raw status of `dev_dir`'s devices and stores 1 for 3 (granted), 2 for 2
// (refused), and leaves 0 otherwise. Logs as it goes (information level):
//   "dezizidado: 宿主相机授权请求已派到主队列" at once;
//   "dezizidado: 宿主已向系统发起相机授权请求（accepted=<a video node exists>）";
//   "dezizidado: 系统相机授权请求已回：已授予" or "…：被拒绝" when judged.
void request_camera_access_in(const std::filesystem::path& dev_dir);
// The same for /dev.
void request_camera_access();

// The outcome of the last request: 0 pending (or never asked), 1 granted,
// 2 refused. It keeps the last answer until the next request.
std::uint32_t camera_request_outcome();

// ---- V4L2 nodes ------------------------------------------------------------

// Where the V4L2 devices are looked for; tests point these at fake trees.
struct V4l2Roots {
    std::filesystem::path class_dir = "/sys/class/video4linux";
    std::filesystem::path dev_dir = "/dev";
};

// One videoN entry of the class folder.
struct V4l2Node {
    unsigned number = 0;    // N
    std::string name;       // its `name` attribute without surrounding white space
    bool capture = false;   // counts as a camera (see scan_v4l2_nodes)
    std::string judged_by;  // "capture", "no-capture", "not-v4l2" or "index=<text>"
};

struct V4l2Scan {
    bool folder_missing = false;            // no class folder: no camera driver, no camera
    std::optional<std::string> unreadable;  // the class folder's read error
    std::vector<V4l2Node> nodes;            // ascending N
};

// The "video<digits>" entries of the class folder in ascending N. A node is a
// capture node when its device node <dev_dir>/videoN, opened non-blocking,
// answers VIDIOC_QUERYCAP with video capture (single- or multi-planar) among
// its capabilities; when the device node will not open, when its `index`
// attribute reads 0 (a camera's first node is its picture; metadata nodes
// that share its name come after it). Never blocks on a device.
V4l2Scan scan_v4l2_nodes(const V4l2Roots& roots);

// A capture device as the system names it: (name, unique id).
using CaptureDevicePair = std::pair<std::string, std::string>;

// One pair per USB capture node (ascending N): the node's name and
// "idVendor:idProduct:serial" of the USB device it belongs to, or
// "idVendor:idProduct#<USB device folder>" when the device has no serial.
// The id does not hold the node number, which changes on re-plugging. Nodes
// that are not on USB, or without a name, give no pair.
std::vector<CaptureDevicePair> video_device_unique_ids(const V4l2Roots& roots = {});

}  // namespace plenwarth
