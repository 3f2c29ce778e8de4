// mirvale-events-kiosk: holds a kiosk's terminal and runs one query after another on it. Each
// query is the program on a pseudo-terminal of its own, which gets only the keys the
// dialogue takes; the terminal itself stays in raw mode for the whole life of the runner, so
// that no key raises a signal, stops the output or leaves a mark between queries.
//
// usage: mirvale-events-kiosk [--program PATH] [--pause SECONDS] [--idle SECONDS]
#include "fail.h"
#include "kiosk.h"
#include "log.h"
#include "options.h"
#include "query.h"
#include "raw-terminal.h"
#include "signals.h"
#include "width.h"

#include <systemd/sd-daemon.h>

#include <csignal>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <sys/signalfd.h>

int main(int argc, char **argv)
{
    // No key can raise a signal once the terminal is raw, which comes next; the ones that
    // end the runner, a resize of its terminal and the end of a child are taken in turn with
    // everything else.
    kiosk::set_signals(SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGWINCH, SIGCHLD}) {
        sigaddset(&taken, signal);
    }
    sigprocmask(SIG_BLOCK, &taken, nullptr);

    try {
        // Read before the terminal is raw: leaving raw mode discards the terminal's unsent
        // output, which would take a complaint about an option with it.
        const std::optional<kiosk::Options> options =
            kiosk::parse(std::vector<std::string>(std::next(argv), std::next(argv, argc)));
        if (!options) {
            return 2;
        }
        const kiosk::RawTerminal terminal;
        const int signals = ::signalfd(-1, &taken, SFD_CLOEXEC);
        if (signals < 0) {
            kiosk::fail("signalfd");
        }
        kiosk::adopt_orphans();
        kiosk::report_width();
        kiosk::Kiosk runner(*options, signals, terminal);
        runner.run();
    } catch (const std::exception &error) {
        kiosk::log(SD_ERR, error.what());
        return 1;
    }
    return 0;
}
