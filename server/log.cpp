// Logging to standard error, levelled for the journal.
#include "log.h"

#include <cstdlib>
#include <iostream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// systemd names the journal's stream in JOURNAL_STREAM as DEVICE:INODE; standard error is the
// journal only while it is still that stream, not a descriptor set up in its place.
bool to_journal()
{
    const char *const stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    return std::string(stream) ==
           std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}
} // namespace

void log_line(Level level, std::string_view text)
{
    static const bool journal = to_journal();
    std::string line;
    if (journal) {
        line = std::string{'<', static_cast<char>(level), '>'};
    }
    line.append(text).append("\n");
    std::cerr << line << std::flush;
}
