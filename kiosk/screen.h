// What the runner shows on the kiosk's terminal, and when a slow line has brought it there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiosk {
using Clock = std::chrono::steady_clock;

// What the terminal is: a line whose speed tells how long its bytes take, or none.
enum class Line : std::uint8_t {
    serial, // a serial port: its speed is the line's
    pty,    // a pseudo-terminal: its speed is a line's beyond it only if set below the default
    other   // a Linux console, drawn as written, or a terminal of no known kind
};

// The runner's output on its terminal, which never waits for the terminal: what it does not
// take at once, while its output is stopped (Scroll Lock, flow control) or on a slow line, is
// owed and goes as the terminal takes it. Nothing is dropped: the runner takes no more from
// the program while anything is owed.
class Screen {
  public:
    Screen();

    void show(std::string_view bytes);
    // Hands on what is owed, as far as the terminal takes it.
    void flush();
    [[nodiscard]] bool owes() const
    {
        return !owed_.empty();
    }
    // For a new screen: what the old one still owes goes, unsent, and stopped output goes
    // on.
    void restart();
    // When all shown so far has reached the screen, or can have: once nothing is owed, the
    // terminal's output queue is empty, and on a line, its bytes have had the time its speed
    // takes from their write. Nothing while that is not yet known.
    [[nodiscard]] std::optional<Clock::time_point> shown_by();
    // When a slow pseudo-terminal takes more of what is owed, while it is held back for its
    // line; nothing when the terminal's readiness tells instead.
    [[nodiscard]] std::optional<Clock::time_point> paced_until() const;

  private:
    [[nodiscard]] std::size_t paced(std::size_t count) const;

    Line line_;
    std::string owed_;
    // When the line has sent the bytes handed to it so far, or when they were handed to a
    // terminal without a line.
    Clock::time_point line_free_;
    // The last look that found the terminal's output queue not empty.
    Clock::time_point queue_seen_;
};

} // namespace kiosk
