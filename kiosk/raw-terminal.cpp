// Raw mode on the kiosk's terminal, and its settings put back at the end.
#include "raw-terminal.h"
#include "fail.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>

#include <fcntl.h>
#include <sys/ioctl.h>

namespace kiosk {
RawTerminal::RawTerminal()
{
    if (::tcgetattr(terminal_in, &saved_) != 0) {
        fail("standard input is no terminal");
    }
    flags_ = ::fcntl(terminal_out, F_GETFL);
    if (flags_ < 0) {
        fail("fcntl on the terminal");
    }
    make_raw();
}

void RawTerminal::make_raw() const
{
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(terminal_in, TCSANOW, &raw) != 0) {
        fail("tcsetattr");
    }
    if (::fcntl(terminal_out, F_SETFL, flags_ | O_NONBLOCK) != 0) {
        fail("fcntl on the terminal");
    }
}

void RawTerminal::reconnect(int fd) const
{
    if (::dup2(fd, terminal_in) < 0 || ::dup2(fd, terminal_out) < 0) {
        fail("dup2");
    }
    ::close(fd);
    make_raw();
}

std::string terminal_name()
{
    std::array<char, PATH_MAX> name{};
    const ssize_t length = ::readlink("/proc/self/fd/0", name.data(), name.size() - 1);
    if (length <= 0) {
        return {};
    }
    return {name.data(), static_cast<std::size_t>(length)};
}

int open_again(const std::string &name)
{
    // Not O_NOCTTY: the runner leads its session, and the terminal becomes its controlling
    // terminal again, whose next hang-up the kernel tells it of.
    const int fd = ::open(name.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    termios settings{};
    int lines = 0;
    const bool up = ::tcgetattr(fd, &settings) == 0 &&
                    ((settings.c_cflag & CLOCAL) != 0 || ::ioctl(fd, TIOCMGET, &lines) != 0 ||
                     (lines & TIOCM_CD) != 0);
    if (!up) {
        ::close(fd);
        errno = EAGAIN;
        return -1;
    }
    return fd;
}

RawTerminal::~RawTerminal()
{
    ::tcflush(terminal_out, TCOFLUSH);
    ::tcflow(terminal_out, TCOON);
    ::fcntl(terminal_out, F_SETFL, flags_);
    ::tcsetattr(terminal_in, TCSANOW, &saved_);
}
} // namespace kiosk
