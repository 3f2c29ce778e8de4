// Signals blocked and read from a signalfd.
#include "signal-fd.h"

#include <csignal>

#include <sys/signalfd.h>

namespace common {

int signal_fd(std::initializer_list<int> signals)
{
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : signals) {
        sigaddset(&taken, signal);
    }
    // Blocked first, so that none comes between as its default action.
    if (sigprocmask(SIG_BLOCK, &taken, nullptr) != 0) {
        return -1;
    }
    return ::signalfd(-1, &taken, SFD_CLOEXEC | SFD_NONBLOCK);
}

} // namespace common
