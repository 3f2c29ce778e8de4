// Telling systemd and the journal what the server has done.
#include "report.h"

#include "log.h"

#include <new>
#include <string>

#include <systemd/sd-daemon.h>

namespace {
constexpr std::chrono::seconds log_interval{60};
} // namespace

void Report::tell(Clock::time_point now, bool final)
{
    const Counts &counts = places_.counts();
    // The order fixes the indices used in the text below. Each count is read on its own, so the
    // six may be from slightly different moments.
    const Snapshot snapshot = {counts.served,    counts.refused,    counts.cut,
                               counts.penalised, counts.over_input, counts.made_room};
    // A report is worth no visitor: short of memory for its text, it waits for the next.
    try {
        const std::string text =
            "served " + std::to_string(snapshot[0]) + ", refused " + std::to_string(snapshot[1]) +
            ", cut " + std::to_string(snapshot[2]) + "; refused for a penalty " +
            std::to_string(snapshot[3]) + ", cut past the input bound " +
            std::to_string(snapshot[4]) + ", cut to make room " + std::to_string(snapshot[5]);
        // Only a change in the six counts sends a status; a change in the visitors held or
        // networks penalised does not by itself.
        if (snapshot != notified_) {
            const std::string status = "STATUS=" + std::to_string(places_.held()) +
                                       " visitors now, " + std::to_string(places_.penalised(now)) +
                                       " networks penalised; since start " + text;
            sd_notify(0, status.c_str());
            notified_ = snapshot;
        }
        // The first change is logged at once. One that comes 5 seconds after a log line still
        // differs from LOGGED_ and goes out once 60 have passed, or at the stop. Unchanged counts
        // are not logged, even then.
        if (snapshot != logged_ && (!logged_at_ || now - *logged_at_ >= log_interval || final)) {
            common::log(common::Level::info, "mirvale-events-server", "since start: " + text);
            logged_ = snapshot;
            logged_at_ = now;
        }
    } catch (const std::bad_alloc &) {
        return;
    }
}
