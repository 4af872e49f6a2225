#include "camera/camera_access.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace plenwarth {

std::optional<int> camera_access_status_raw_in(const std::filesystem::path& dev_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dev_dir, ec);
    if (ec) return std::nullopt;
    bool any = false;
    bool refused = false;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("video")) continue;
        any = true;
        int fd = ::open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd >= 0) {
            ::close(fd);
            return 3;
        }
        if (errno == EACCES || errno == EPERM) refused = true;
    }
    if (any && refused) return 2;
    return std::nullopt;
}

std::optional<int> camera_access_status_raw() { return camera_access_status_raw_in("/dev"); }

CameraAccess camera_access_from_raw(std::optional<int> raw) {
    if (!raw) return CameraAccess::Unknown;
    switch (*raw) {
        case 0: return CameraAccess::NotDetermined;
        case 1:
        case 2: return CameraAccess::Denied;
        case 3: return CameraAccess::Granted;
        default: return CameraAccess::Unknown;
    }
}

CameraAccess camera_access_status() { return camera_access_from_raw(camera_access_status_raw()); }

void request_camera_access() {}

}  // namespace plenwarth
