// The runner's log lines, with a level only for the journal.
#include "log.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace kiosk {
namespace {
constexpr const char *name = "mirvale-events-kiosk";

// systemd names the journal's stream in JOURNAL_STREAM as its device and inode; standard
// error is the journal only while it is that very file, not one a child was handed since.
bool to_journal()
{
    const char *stream = std::getenv("JOURNAL_STREAM");
    struct stat status = {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    const std::string own = std::to_string(status.st_dev) + ':' + std::to_string(status.st_ino);
    return own == stream;
}
} // namespace

void log(const char *level, const std::string &line)
{
    static const bool journal = to_journal();
    // Standard error is unbuffered, and one call writes the whole line at once, which the
    // journal takes as one entry. Nothing is left to tell of a failed write to the journal.
    [[maybe_unused]] const int written =
        std::fprintf(stderr, "%s%s: %s\n", journal ? level : "", name, line.c_str());
}
} // namespace kiosk
