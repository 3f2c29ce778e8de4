// mirvale-events-kiosk: holds a kiosk's terminal and runs one query after another on it. Each
// query is the program on a pseudo-terminal of its own, which gets only the keys the
// dialogue takes; the terminal itself stays in raw mode for the whole life of the runner, so
// that no key raises a signal, stops the output or leaves a mark between queries.
//
// usage: mirvale-events-kiosk [--program PATH] [--pause SECONDS] [--idle SECONDS]
#include "command-line.h"
#include "fail.h"
#include "journal.h"
#include "kiosk.h"
#include "options.h"
#include "query.h"
#include "raw-terminal.h"
#include "signal-fd.h"
#include "signals.h"
#include "width.h"

#include <csignal>
#include <exception>
#include <optional>

int main(int argc, char **argv)
{
    // No key can raise a signal once the terminal is raw, which comes next; the ones that
    // end the runner, a resize of its terminal and the end of a child are taken in turn with
    // everything else.
    kiosk::set_signals(SIG_IGN);
    const int signals = common::signal_fd({SIGTERM, SIGHUP, SIGINT, SIGWINCH, SIGCHLD});

    try {
        if (signals < 0) {
            kiosk::fail("signalfd");
        }
        // Read before the terminal is raw: leaving raw mode discards the terminal's unsent
        // output, which would take a complaint about an option with it.
        const std::optional<kiosk::Options> options = kiosk::parse(common::arguments(argc, argv));
        if (!options) {
            return 2;
        }
        const kiosk::RawTerminal terminal;
        kiosk::adopt_orphans();
        kiosk::report_width();
        kiosk::Kiosk runner(*options, signals, terminal);
        runner.run();
    } catch (const std::exception &error) {
        kiosk::log(common::Level::error, error.what());
        return 1;
    }
    return 0;
}
