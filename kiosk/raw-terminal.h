// The kiosk's terminal, held raw for the whole life of the runner.
#pragma once

#include <stdexcept>
#include <string>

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
    // The terminal's line came back after a hang-up: `fd`, the terminal opened again, takes
    // the place of its input and output, raw as before.
    void reconnect(int fd) const;
    ~RawTerminal();
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    RawTerminal(RawTerminal &&) = delete;
    RawTerminal &operator=(RawTerminal &&) = delete;

  private:
    void make_raw() const;

    termios saved_{};
    int flags_ = 0;
};

// The terminal's line has hung up: a serial line's carrier has gone, or its device was
// hung up. Its descriptors are of no more use.
class HungUp : public std::runtime_error {
  public:
    HungUp() : std::runtime_error("the terminal has hung up") {}
};

// The name of the terminal on standard input, to open it again by; empty if it has none.
std::string terminal_name();

// The terminal `name` opened again once its line is up (for a serial line with modem
// control, once its carrier is there), or -1 while it is not, with errno EAGAIN, or with
// open's errno where it cannot be opened.
int open_again(const std::string &name);
} // namespace kiosk
