// The signals the runner ignores and its program takes as they come.
#include "signals.h"

#include <csignal>
#include <initializer_list>

namespace kiosk {
void set_signals(void (*action)(int))
{
    struct sigaction setting = {};
    setting.sa_handler = action;
    sigemptyset(&setting.sa_mask);
    for (const int signal : {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
        sigaction(signal, &setting, nullptr);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaction(signal, &setting, nullptr);
    }
}
} // namespace kiosk
