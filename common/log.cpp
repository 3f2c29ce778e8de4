// Lines on standard error, with their level where the journal reads them.
#include "log.h"

#include "bounded-number.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace common {
namespace {

std::optional<std::uint64_t> whole(std::string_view text)
{
    return bounded_number<std::uint64_t>(text, 0, std::numeric_limits<std::uint64_t>::max());
}

} // namespace

// systemd writes JOURNAL_STREAM as the device and inode of the stream, in decimal; a
// descriptor inherited past a redirection is another file and is written to plainly.
bool is_journal(int fd)
{
    const char *const named = std::getenv("JOURNAL_STREAM");
    if (named == nullptr) {
        return false;
    }
    const std::string_view stream = named;
    const std::size_t colon = stream.find(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    const std::optional<std::uint64_t> device = whole(stream.substr(0, colon));
    const std::optional<std::uint64_t> inode = whole(stream.substr(colon + 1));
    struct stat status = {};
    return device && inode && ::fstat(fd, &status) == 0 && status.st_dev == *device &&
           status.st_ino == *inode;
}

std::string log_line(Level level, std::string_view program, std::string_view text, bool journal)
{
    std::string line;
    if (journal) {
        line = '<' + std::to_string(static_cast<unsigned>(level)) + '>';
    }
    line += program;
    line += ": ";
    line += text;
    line += '\n';
    return line;
}

void log(Level level, std::string_view program, std::string_view text)
{
    const std::string line = log_line(level, program, text, is_journal(STDERR_FILENO));
    // Nothing is left to tell of a line that standard error did not take.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace common
