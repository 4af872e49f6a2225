#include "camera/camera_access.hpp"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace plenwarth {
namespace fs = std::filesystem;

namespace {

std::atomic<std::uint32_t> g_request_outcome{0};

// A sysfs attribute without surrounding white space; nothing when unreadable.
std::optional<std::string> read_attribute(const fs::path& p) {
    auto text = read_file(p);
    if (!text) return std::nullopt;
    return std::string(trim(*text));
}

bool any_video_node(const fs::path& dev_dir) {
    std::error_code ec;
    fs::directory_iterator it(dev_dir, ec);
    if (ec) return false;
    for (const auto& entry : it) {
        if (entry.path().filename().string().starts_with("video")) return true;
    }
    return false;
}

std::optional<unsigned> node_number(std::string_view file_name) {
    static constexpr std::string_view kPrefix = "video";
    if (!file_name.starts_with(kPrefix)) return std::nullopt;
    auto digits = file_name.substr(kPrefix.size());
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    unsigned n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

// How a node counts: by what the device says, or by its index when the
// device node cannot be opened.
void judge_node(V4l2Node& node, const V4l2Roots& roots, const fs::path& sys_dir) {
    const fs::path dev = roots.dev_dir / ("video" + std::to_string(node.number));
    int fd = ::open(dev.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
        v4l2_capability cap{};
        int rc;
        do {
            rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
        } while (rc < 0 && errno == EINTR);
        ::close(fd);
        if (rc < 0) {
            node.judged_by = "not-v4l2";
            return;
        }
        const std::uint32_t caps =
            (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        node.capture = (caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE)) != 0;
        node.judged_by = node.capture ? "capture" : "no-capture";
        return;
    }
    auto index = read_attribute(sys_dir / "index");
    node.capture = index && *index == "0";
    node.judged_by = "index=" + index.value_or("?");
}

// The USB device folder a node belongs to: the nearest folder at or above
// its `device` link's target that has idVendor and idProduct.
std::optional<fs::path> usb_device_folder(const fs::path& sys_dir) {
    std::error_code ec;
    fs::path at = fs::canonical(sys_dir / "device", ec);
    if (ec) return std::nullopt;
    // Interface, device, hub...: a USB camera's device sits one or two up.
    for (int depth = 0; depth < 6 && !at.empty() && at != at.root_path(); ++depth) {
        if (fs::exists(at / "idVendor", ec) && fs::exists(at / "idProduct", ec)) return at;
        at = at.parent_path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<int> camera_access_status_raw_in(const fs::path& dev_dir) {
    std::error_code ec;
    fs::directory_iterator it(dev_dir, ec);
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

namespace {

// The worker of the latest request. Made on first use, so it is destroyed
// (joining the worker) before the logging it uses is torn down at exit.
struct RequestWorker {
    std::mutex mutex;
    std::jthread thread;  // guarded by mutex
};
RequestWorker& request_worker() {
    static RequestWorker worker;
    return worker;
}

}  // namespace

void request_camera_access_in(const fs::path& dev_dir) {
    g_request_outcome.exchange(0);
    RequestWorker& worker = request_worker();
    std::lock_guard lock(worker.mutex);
    // Replacing the thread joins the previous worker, which never blocks
    // for long (it only looks at device nodes).
    // The worker holds on to the logger it was started with: logging may be
    // shut down (at exit) while it still looks at the device nodes.
    // It judges the device nodes once, before its first line: whoever reads
    // that line knows the answer no longer depends on the nodes.
    worker.thread = std::jthread([dev_dir, log = spdlog::default_logger()] {
        const bool accepted = any_video_node(dev_dir);
        const auto raw = camera_access_status_raw_in(dev_dir);
        log->info("dezizidado: 宿主已向系统发起相机授权请求（accepted={}）", accepted);
        if (raw == 3) {
            g_request_outcome.exchange(1);
            log->info("dezizidado: 系统相机授权请求已回：已授予");
        } else if (raw == 2) {
            g_request_outcome.exchange(2);
            log->info("dezizidado: 系统相机授权请求已回：被拒绝");
        }
    });
    spdlog::info("dezizidado: 宿主相机授权请求已派到主队列");
}

void request_camera_access() { request_camera_access_in("/dev"); }

std::uint32_t camera_request_outcome() { return g_request_outcome.load(); }

V4l2Scan scan_v4l2_nodes(const V4l2Roots& roots) {
    V4l2Scan scan;
    std::error_code ec;
    fs::directory_iterator it(roots.class_dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            scan.folder_missing = true;
        } else {
            scan.unreadable = ec.message();
        }
        return scan;
    }
    std::vector<std::pair<unsigned, fs::path>> found;
    for (auto end = fs::directory_iterator(); it != end; it.increment(ec)) {
        if (auto n = node_number(it->path().filename().string()))
            found.emplace_back(*n, it->path());
    }
    if (ec) {
        scan.unreadable = ec.message();
        return scan;
    }
    std::sort(found.begin(), found.end());
    for (const auto& [number, sys_dir] : found) {
        V4l2Node node;
        node.number = number;
        node.name = read_attribute(sys_dir / "name").value_or("");
        judge_node(node, roots, sys_dir);
        scan.nodes.push_back(std::move(node));
    }
    return scan;
}

std::vector<CaptureDevicePair> video_device_unique_ids(const V4l2Roots& roots) {
    std::vector<CaptureDevicePair> pairs;
    for (const auto& node : scan_v4l2_nodes(roots).nodes) {
        if (!node.capture || node.name.empty()) continue;
        const fs::path sys_dir = roots.class_dir / ("video" + std::to_string(node.number));
        auto usb = usb_device_folder(sys_dir);
        if (!usb) continue;
        auto vendor = read_attribute(*usb / "idVendor");
        auto product = read_attribute(*usb / "idProduct");
        if (!vendor || !product || vendor->empty() || product->empty()) continue;
        std::string id = *vendor + ":" + *product;
        auto serial = read_attribute(*usb / "serial");
        if (serial && !serial->empty()) {
            id += ":" + *serial;
        } else {
            id += "#" + usb->filename().string();
        }
        pairs.emplace_back(node.name, std::move(id));
    }
    return pairs;
}

}  // namespace plenwarth
