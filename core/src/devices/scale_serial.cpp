/*
 * Opens a serial port for one reader at a time, puts the preset's line settings on it and then
 * moves raw bytes over the descriptor. The descriptor stays non-blocking for its whole life, so
 * waiting is done by poll with a bounded time, and read and write themselves return at once. The
 * device object owns the descriptor and remembers whether it set the terminal's exclusive mode,
 * because whoever closes the port must also clear that mode. Port discovery stands apart: it asks
 * libserialport for the list and opens nothing.
 */
#include "devices/scale_serial.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <libserialport.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/errno_text.hpp"
#include "base/text.hpp"

namespace plenwarth {

namespace {

// Upper bound of one read wait, and of a whole request write however many write calls it takes.
constexpr int kTimeoutMs = 200;

// The exclusive mode belongs to the terminal, not to one open of it: a
// pseudo-terminal whose other end stays open (a virtual port from socat)
// keeps it after the close, and then only root may open the port again. So
// an open that set it clears it before it closes.
void close_port(int fd, bool exclusive) {
    // Must come before the close, since the ioctl needs the open descriptor.
    if (exclusive) ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// termios takes its own speed constants instead of numbers. A rate outside this table, such as
// 14400, gives nothing, and open() then refuses the port rather than running it at a nearby speed.
std::optional<speed_t> speed_of(std::uint32_t baud) {
    switch (baud) {
        case 50: return B50;
        case 75: return B75;
        case 110: return B110;
        case 134: return B134;
        case 150: return B150;
        case 200: return B200;
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 1800: return B1800;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        case 500000: return B500000;
        case 576000: return B576000;
        case 921600: return B921600;
        case 1000000: return B1000000;
        case 1152000: return B1152000;
        case 1500000: return B1500000;
        case 2000000: return B2000000;
        default: return std::nullopt;
    }
}

}  // namespace

std::string serial_line_text(const SerialLine& line) {
    char parity = line.parity == SerialLine::Parity::Odd    ? 'O'
                  : line.parity == SerialLine::Parity::Even ? 'E'
                                                            : 'N';
    return fmt::format("{} {}{}{}", line.baud, line.data_bits, parity, line.stop_bits);
}

SerialLine serial_line_for(const ResolvedScalePreset& preset) {
    SerialLine line;
    line.baud = preset.baud;
    // An out-of-range count such as 0 or 9 becomes 8, so the switch in open() never meets a value
    // it cannot set.
    line.data_bits = preset.data_bits >= 5 && preset.data_bits <= 7 ? preset.data_bits : 8;
    // The match is exact and case-sensitive: "Even" gives no parity.
    line.parity = preset.parity == "odd"    ? SerialLine::Parity::Odd
                  : preset.parity == "even" ? SerialLine::Parity::Even
                                            : SerialLine::Parity::None;
    line.stop_bits = preset.stop_bits == 2 ? 2 : 1;
    return line;
}

ScaleResult<SerialScaleDevice> SerialScaleDevice::open(const std::string& port,
                                                       const ResolvedScalePreset& preset) {
    auto failed = [](int err) {
        return std::unexpected(ScaleError::open_failed(errno_text(err), err));
    };
    // O_NONBLOCK keeps the open from waiting for a carrier signal and later lets read and write
    // return EAGAIN. O_NOCTTY keeps the port from becoming the process's controlling terminal.
    // O_CLOEXEC keeps programs started later from inheriting the descriptor, and with it the lock.
    int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    SerialScaleDevice dev(fd);  // closes the port on every early return

    // Readers of this station exclude each other by the lock (it holds for root
    // too); the terminal's exclusive mode turns away other programs.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A lock held elsewhere is reported as EBUSY, the same code as a port held through the
        // exclusive mode, so callers have one case to handle.
        return failed(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    // Another program that set the terminal's exclusive mode holds the port: root
    // could open it all the same, but reading that program's bytes (and clearing
    // its mode at the close) would take the port from it.
    int held = 0;
    // Has to run before TIOCEXCL below, after which the mode would read as set in any case.
    // exclusive_ is still false here, so this return leaves the other program's mode alone.
    if (::ioctl(fd, TIOCGEXCL, &held) == 0 && held != 0) return failed(EBUSY);
    if (::ioctl(fd, TIOCEXCL) != 0) return failed(errno);
    // Set only once TIOCEXCL has succeeded; from here on every early return clears the mode
    // through the destructor of dev.
    dev.exclusive_ = true;

    termios tio{};
    // tcsetattr writes the whole structure, so the changes start from the port's current settings.
    // cfmakeraw then turns off echo, line editing and character translation.
    if (::tcgetattr(fd, &tio) != 0) return failed(errno);
    ::cfmakeraw(&tio);
    const SerialLine line = serial_line_for(preset);
    auto speed = speed_of(line.baud);
    if (!speed)
        return std::unexpected(
            ScaleError::open_failed(fmt::format("unsupported baud rate {}", line.baud)));
    ::cfsetispeed(&tio, *speed);
    ::cfsetospeed(&tio, *speed);
    // The size is a multi-bit field and cfmakeraw has just set it to CS8. Without this clearing,
    // OR-ing in CS7 would leave CS8 in place on Linux (0x30 | 0x20 is 0x30).
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    switch (line.data_bits) {
        case 5: tio.c_cflag |= CS5; break;
        case 6: tio.c_cflag |= CS6; break;
        case 7: tio.c_cflag |= CS7; break;
        default: tio.c_cflag |= CS8; break;
    }
    // PARENB turns parity on and PARODD selects odd, so odd needs both bits and even only the
    // first.
    if (line.parity == SerialLine::Parity::Odd) tio.c_cflag |= PARENB | PARODD;
    if (line.parity == SerialLine::Parity::Even) tio.c_cflag |= PARENB;
    if (line.stop_bits == 2) tio.c_cflag |= CSTOPB;
    // CLOCAL ignores the modem control lines, so a cable without a carrier signal works; CREAD
    // enables the receiver.
    tio.c_cflag |= CLOCAL | CREAD;
    // With software flow control on, the terminal could act on bytes 0x11 and 0x13 instead of
    // delivering them.
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    // With both at 0 a read returns at once with whatever is there; read_chunk() does its waiting
    // in poll.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        // Saved first, because the formatting calls below may change errno.
        int err = errno;
        return std::unexpected(ScaleError::line_refused(
            fmt::format("{} {}：{}", serial_line_text(line), port, errno_text(err)), err));
    }
    // tcsetattr succeeds when any of the settings took: see what the port kept.
    constexpr tcflag_t kFrameBits = CSIZE | PARENB | PARODD | CSTOPB;
    termios now{};
    // A difference does not fail the open; it is only recorded for line_kept(). Asked for 9600
    // 7E1, a terminal that stays at 8N1 gives "9600 8N1", the baud rate being copied from the
    // request.
    if (::tcgetattr(fd, &now) == 0 && (now.c_cflag & kFrameBits) != (tio.c_cflag & kFrameBits)) {
        SerialLine kept = line;
        switch (now.c_cflag & CSIZE) {
            case CS5: kept.data_bits = 5; break;
            case CS6: kept.data_bits = 6; break;
            case CS7: kept.data_bits = 7; break;
            default: kept.data_bits = 8; break;
        }
        // PARENB is tested first, since PARODD means nothing while parity is off.
        kept.parity = !(now.c_cflag & PARENB)  ? SerialLine::Parity::None
                      : (now.c_cflag & PARODD) ? SerialLine::Parity::Odd
                                               : SerialLine::Parity::Even;
        kept.stop_bits = (now.c_cflag & CSTOPB) ? 2 : 1;
        dev.line_kept_ = serial_line_text(kept);
    }
    // What the scale sent while no reader had the port open waits in the
    // terminal (a pseudo-terminal keeps it all): weights of minutes ago, gone
    // now. A failed flush leaves them; the reader then drops only the first.
    ::tcflush(fd, TCIFLUSH);
    // Moves dev into the result; the local is left with descriptor -1, so its destructor closes
    // nothing.
    return dev;
}

SerialScaleDevice::SerialScaleDevice(SerialScaleDevice&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      exclusive_(std::exchange(o.exclusive_, false)),
      line_kept_(std::move(o.line_kept_)) {}

// Closes the port held so far, with its own exclusive flag, before taking over the other one. The
// self-check keeps a self-move from closing the port in use.
SerialScaleDevice& SerialScaleDevice::operator=(SerialScaleDevice&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) close_port(fd_, exclusive_);
        fd_ = std::exchange(o.fd_, -1);
        exclusive_ = std::exchange(o.exclusive_, false);
        line_kept_ = std::move(o.line_kept_);
    }
    return *this;
}

SerialScaleDevice::~SerialScaleDevice() {
    if (fd_ >= 0) close_port(fd_, exclusive_);  // drops the lock and the exclusive mode
}

std::optional<std::size_t> SerialScaleDevice::queued() const {
    int n = 0;
    if (::ioctl(fd_, FIONREAD, &n) != 0 || n < 0) return std::nullopt;
    return static_cast<std::size_t>(n);
}

ScaleResult<std::size_t> SerialScaleDevice::read_chunk(std::span<std::uint8_t> buf,
                                                       std::chrono::milliseconds wait) {
    auto failed = [](int err) {
        return std::unexpected(ScaleError::read_failed(errno_text(err), err));
    };
    pollfd pfd{fd_, POLLIN, 0};
    // Clamped before the narrowing cast: 5000 ms becomes 200, and a negative wait becomes 0, where
    // poll would take it as no time limit.
    const int ms = static_cast<int>(std::clamp<std::int64_t>(wait.count(), 0, kTimeoutMs));
    int ready = ::poll(&pfd, 1, ms);
    if (ready < 0) {
        // A signal counts as no data, so a 0 can come back before `wait` has passed.
        if (errno == EINTR) return 0;
        return failed(errno);
    }
    if (ready == 0) return 0;
    // Hang-ups and errors wake poll too, and the read tells them apart from data. `buf` must not
    // be empty, because a read of 0 bytes would end below as EIO.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    if (n < 0) return failed(errno);
    // Readable with nothing to read: the far end hung up.
    return failed(EIO);
}

ScaleResult<void> SerialScaleDevice::write_request(std::string_view bytes) {
    auto failed = [](const std::string& why) {
        return std::unexpected(ScaleError::read_failed(fmt::format("向秤发送请求失败：{}", why)));
    };
    // One deadline for the whole request: if the first 150 ms are used up, the next poll gets
    // about 50.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds{kTimeoutMs};
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n > 0) {
            // The port may take only part of the request; the rest goes out on the next pass.
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) return failed(errno_text(errno));
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than 1 ms left already counts as timed out.
        if (left.count() <= 0) return failed(errno_text(ETIMEDOUT));
        pollfd pfd{fd_, POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)
            return failed(errno_text(errno));
    }
    // The terminal has accepted all bytes; this does not tell whether the scale received them.
    return {};
}

std::string serial_scale_device_id(const std::string& port, bool usb, std::uint16_t vid,
                                   std::uint16_t pid, std::string_view serial) {
    std::string_view s = trim(serial);
    // Vendor 0x12a, product 0x7 and serial "SN9" give "scale-ser:012a:0007:SN9", which stays the
    // same on another port. The fallback below changes with the port name.
    if (usb && !s.empty()) return fmt::format("scale-ser:{:04x}:{:04x}:{}", vid, pid, s);
    return "scale-ser:" + port;
}

std::vector<DiscoveredScale> discover_serial_scales() {
    sp_port** ports = nullptr;
    // The caller sees an empty list both here and when there are no ports; only the log tells them
    // apart.
    if (sp_list_ports(&ports) != SP_OK) {
        char* msg = sp_last_error_message();
        spdlog::error("串口枚举失败，串口秤发现中止: {}", msg ? msg : "");
        sp_free_error_message(msg);
        return {};
    }
    auto text = [](const char* s) {
        // libserialport returns null for a descriptor string the adapter lacks, and a string_view
        // must not be built from null.
        return std::string(trim(s ? std::string_view(s) : std::string_view()));
    };
    std::vector<DiscoveredScale> out;
    for (sp_port** p = ports; *p; ++p) {
        std::string name = sp_get_port_name(*p);
        bool usb = sp_get_port_transport(*p) == SP_TRANSPORT_USB;
        int vid = 0, pid = 0;
        std::string serial, manufacturer, product;
        if (usb) {
            sp_get_port_usb_vid_pid(*p, &vid, &pid);
            serial = text(sp_get_port_usb_serial(*p));
            manufacturer = text(sp_get_port_usb_manufacturer(*p));
            product = text(sp_get_port_usb_product(*p));
        }
        DiscoveredScale s;
        s.device_id = serial_scale_device_id(name, usb, static_cast<std::uint16_t>(vid),
                                             static_cast<std::uint16_t>(pid), serial);
        if (usb) {
            if (!manufacturer.empty() && !product.empty())
                s.name = manufacturer + " " + product;
            else if (!manufacturer.empty() || !product.empty())
                s.name = manufacturer.empty() ? product : manufacturer;
            else
                s.name = fmt::format("USB 串口秤（{}）", name);
        } else {
            s.name = fmt::format("串口秤（{}）", name);
        }
        s.connection = "serial";
        s.address = name;
        // Means listed by the system; the port has not been opened.
        s.state = "ready";
        s.family = "serial";
        spdlog::info("发现串口: {} ({})", s.name, s.device_id);
        out.push_back(std::move(s));
    }
    // Frees the array and its port entries; the names and texts were copied into strings above.
    sp_free_port_list(ports);
    return out;
}

}  // namespace plenwarth
