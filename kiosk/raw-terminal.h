// The kiosk's terminal, held raw for the whole life of the runner.
#pragma once

#include <termios.h>
#include <unistd.h>

namespace kiosk {
// The terminal's input and output, as systemd hands it over.
constexpr int terminal_in = STDIN_FILENO;
constexpr int terminal_out = STDOUT_FILENO;

// Raw mode from the first moment to the last: no key raises a signal, no flow control, no
// echo, no line editing, and the output passed as it comes (the query's own terminal has
// already turned its line ends into CR LF). The output never waits: a write takes what the
// terminal takes at once. Put back as it was at the end, less the output not yet sent, which
// a line whose output is stopped would otherwise hold the runner's end for, and with its
// output going, for whatever comes next on the terminal to write.
class RawTerminal {
  public:
    RawTerminal();
    ~RawTerminal();
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    RawTerminal(RawTerminal &&) = delete;
    RawTerminal &operator=(RawTerminal &&) = delete;

  private:
    termios saved_{};
    int flags_ = 0;
};
} // namespace kiosk
