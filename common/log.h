// The programs' lines on standard error: for the journal with their syslog level, on a
// terminal or in a file as plain lines.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// The syslog levels, as the journal reads them from a line's "<N>".
enum class Level : std::uint8_t { error = 3, warning = 4, notice = 5, info = 6 };

// Whether FD is the stream to the journal that systemd names in JOURNAL_STREAM.
bool is_journal(int fd);

// "PROGRAM: TEXT" and its line end, after "<N>" for the journal.
std::string log_line(Level level, std::string_view program, std::string_view text, bool journal);

// The line on standard error, in one write, which the journal takes as one entry.
void log(Level level, std::string_view program, std::string_view text);

} // namespace common
