// The runner's output on the kiosk's terminal: what the terminal has not taken yet, and the
// time a line of a known speed takes to bring what it has.
#include "screen.h"
#include "command-line.h"
#include "fail.h"
#include "raw-terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <linux/major.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace kiosk {
namespace {
// The data bits of each character size; CSIZE takes no other value.
constexpr std::array<std::pair<tcflag_t, unsigned int>, 4> character_sizes = {
    {{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}}};

// Bits per second of the speeds termios names.
constexpr std::array<std::pair<speed_t, unsigned int>, 31> bauds = {{{B50, 50},
                                                                     {B75, 75},
                                                                     {B110, 110},
                                                                     {B134, 134},
                                                                     {B150, 150},
                                                                     {B200, 200},
                                                                     {B300, 300},
                                                                     {B600, 600},
                                                                     {B1200, 1200},
                                                                     {B1800, 1800},
                                                                     {B2400, 2400},
                                                                     {B4800, 4800},
                                                                     {B9600, 9600},
                                                                     {B19200, 19200},
                                                                     {B38400, 38400},
                                                                     {B57600, 57600},
                                                                     {B115200, 115200},
                                                                     {B230400, 230400},
                                                                     {B460800, 460800},
                                                                     {B500000, 500000},
                                                                     {B576000, 576000},
                                                                     {B921600, 921600},
                                                                     {B1000000, 1000000},
                                                                     {B1152000, 1152000},
                                                                     {B1500000, 1500000},
                                                                     {B2000000, 2000000},
                                                                     {B2500000, 2500000},
                                                                     {B3000000, 3000000},
                                                                     {B3500000, 3500000},
                                                                     {B4000000, 4000000},
                                                                     {B0, 0}}};

// Every pseudo-terminal starts at this speed, and a Linux console reports it too.
constexpr unsigned int default_baud = 38400;

// How far ahead of its line a slow pseudo-terminal is handed bytes: little, so that they
// come out of it about when the line would bring them to the screen.
constexpr auto pacing_lead = std::chrono::milliseconds(20);

Line line_kind()
{
    serial_struct serial{};
    if (::ioctl(terminal_out, TIOCGSERIAL, &serial) == 0) {
        return Line::serial;
    }
    struct stat status = {};
    if (::fstat(terminal_out, &status) == 0 && S_ISCHR(status.st_mode) &&
        major(status.st_rdev) >= UNIX98_PTY_SLAVE_MAJOR &&
        major(status.st_rdev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) {
        return Line::pty;
    }
    return Line::other;
}

// How long `count` bytes take on the terminal's line, or nothing for a terminal that has no
// line, or whose line's speed is unknown.
std::optional<Clock::duration> line_time(Line kind, std::size_t count)
{
    termios settings{};
    if (kind == Line::other || ::tcgetattr(terminal_out, &settings) != 0) {
        return std::nullopt;
    }
    const speed_t speed = ::cfgetospeed(&settings);
    const auto *baud = std::find_if(bauds.begin(), bauds.end(),
                                    [speed](const auto &each) { return each.first == speed; });
    if (baud == bauds.end() || baud->second == 0 ||
        (kind == Line::pty && baud->second >= default_baud)) {
        return std::nullopt;
    }
    // A start bit, the data bits, a parity bit if any, and one or two stop bits.
    const tcflag_t size = settings.c_cflag & CSIZE;
    const auto *data = std::find_if(character_sizes.begin(), character_sizes.end(),
                                    [size](const auto &each) { return each.first == size; });
    const unsigned int bits = 1 + data->second + ((settings.c_cflag & PARENB) != 0 ? 1 : 0) +
                              ((settings.c_cflag & CSTOPB) != 0 ? 2 : 1);
    return std::chrono::duration_cast<Clock::duration>(
        Seconds(static_cast<double>(count * bits) / baud->second));
}
} // namespace

Screen::Screen() : line_(line_kind()) {}

void Screen::show(std::string_view bytes)
{
    owed_ += bytes;
    flush();
}

// A serial port's kernel paces its bytes itself; a slow pseudo-terminal's go out of it as
// fast as they are written, and so are written no faster than its line brings them.
std::size_t Screen::paced(std::size_t count) const
{
    const std::optional<Clock::duration> each = line_time(line_, 1);
    if (line_ != Line::pty || !each) {
        return count;
    }
    const auto ahead = std::max(line_free_ - Clock::now(), Clock::duration::zero());
    if (ahead + *each > pacing_lead) {
        return ahead > Clock::duration::zero() ? 0 : 1;
    }
    return std::min(count, static_cast<std::size_t>((pacing_lead - ahead) / *each));
}

std::optional<Clock::time_point> Screen::paced_until() const
{
    const std::optional<Clock::duration> each = line_time(line_, 1);
    if (!owes() || line_ != Line::pty || !each) {
        return std::nullopt;
    }
    return line_free_ + *each - pacing_lead;
}

void Screen::flush()
{
    while (!owed_.empty()) {
        const std::size_t count = paced(owed_.size());
        if (count == 0) {
            return;
        }
        // Taken before the write: the bytes are on their way from then on, however late the
        // runner runs again.
        const auto now = Clock::now();
        const ssize_t put = ::write(terminal_out, owed_.data(), count);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno == EAGAIN) {
            return;
        }
        if (put < 0 && errno == EIO) {
            owed_.clear();
            throw HungUp();
        }
        if (put <= 0) {
            fail("write to the terminal");
        }
        const auto written = static_cast<std::size_t>(put);
        owed_.erase(0, written);
        line_free_ =
            std::max(line_free_, now) + line_time(line_, written).value_or(Clock::duration::zero());
    }
}

void Screen::restart()
{
    owed_.clear();
    ::tcflush(terminal_out, TCOFLUSH);
    ::tcflow(terminal_out, TCOON);
    line_free_ = Clock::now();
    queue_seen_ = {};
}

std::optional<Clock::time_point> Screen::shown_by()
{
    if (owes()) {
        return std::nullopt;
    }
    // The queue emptied after the last look that found it not empty, and at the earliest
    // then: the moment the runner looks again may be much later on a busy machine.
    int queued = 0;
    if (::ioctl(terminal_out, TIOCOUTQ, &queued) == 0 && queued > 0) {
        queue_seen_ = Clock::now();
        return std::nullopt;
    }
    return std::max(line_free_, queue_seen_);
}
} // namespace kiosk
