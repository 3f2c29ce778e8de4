// Raw mode on the kiosk's terminal, and its settings put back at the end.
#include "raw-terminal.h"
#include "fail.h"

#include <fcntl.h>

namespace kiosk {
RawTerminal::RawTerminal()
{
    if (::tcgetattr(terminal_in, &saved_) != 0) {
        fail("standard input is no terminal");
    }
    termios raw = saved_;
    ::cfmakeraw(&raw);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(terminal_in, TCSANOW, &raw) != 0) {
        fail("tcsetattr");
    }
    flags_ = ::fcntl(terminal_out, F_GETFL);
    if (flags_ < 0 || ::fcntl(terminal_out, F_SETFL, flags_ | O_NONBLOCK) != 0) {
        fail("fcntl on the terminal");
    }
}

RawTerminal::~RawTerminal()
{
    ::tcflush(terminal_out, TCOFLUSH);
    ::tcflow(terminal_out, TCOON);
    ::fcntl(terminal_out, F_SETFL, flags_);
    ::tcsetattr(terminal_in, TCSANOW, &saved_);
}
} // namespace kiosk
