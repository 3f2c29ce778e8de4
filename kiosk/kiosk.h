// The kiosk: one query after another on the kiosk's terminal, with a pause after each answer.
#pragma once

#include "command-line.h"
#include "cursor.h"
#include "key-filter.h"
#include "query.h"
#include "raw-terminal.h"
#include "screen.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiosk {
class Kiosk {
  public:
    Kiosk(Options options, int signals, const RawTerminal &terminal);
    ~Kiosk();
    Kiosk(const Kiosk &) = delete;
    Kiosk &operator=(const Kiosk &) = delete;
    Kiosk(Kiosk &&) = delete;
    Kiosk &operator=(Kiosk &&) = delete;

    // Runs queries until a signal ends the runner.
    void run();

  private:
    // Starting: the program runs but its school question has not shown yet, and keys go
    // nowhere. Asking: keys go to the program. Pausing: the answer stands, and only Enter,
    // Ctrl-C or Ctrl-D not typed ahead of the pause (or the time running out) begin the next
    // query. Unavailable: the program could not start, a line on the screen says so, and
    // keys go nowhere until the next try. Hung up: the terminal's line is down, and the
    // runner waits for it to come back.
    enum class Stage : std::uint8_t { starting, asking, pausing, unavailable, hung_up };

    void begin_query();
    void begin_pause();
    void begin_unavailable(const std::string &why);
    void hang_up();
    // One turn of the loop: waits for what comes first and takes it.
    void wait_and_take();
    // Opens the terminal again if its line is back, and begins a query on it.
    void reconnect();
    void forget_keys();
    void copy_output();
    void show_output(std::string_view output);
    void take_keys();
    void take_signal();
    void pass_on(std::string_view keys);
    // Whether the key may join the visitor's line, and counts it if so.
    bool fits_line(char key);
    void feed_program();
    void resize() const;
    // Notes when the pause's text has reached the screen, once it has.
    void see_pause_shown();
    [[nodiscard]] int poll_timeout() const;
    // What comes of time passing: a key's sequence cut short, the pause's text shown, the
    // query's or the pause's time run out, the next try at starting the program.
    void keep_time();

    Options options_;
    int signals_;
    const RawTerminal &terminal_;
    std::string terminal_name_;
    Screen screen_;
    Cursor cursor_;
    Query query_;
    KeyFilter filter_;
    std::string shown_;   // the query's output until its school question has shown
    std::string to_feed_; // keys the program's terminal has not yet taken
    // The characters of the visitor's line passed on so far, and how many it may have.
    std::size_t line_length_ = 0;
    std::size_t line_room_ = 0;
    // Empty lines passed on whose echo has not come back yet.
    std::size_t unechoed_lines_ = 0;
    Clock::time_point deadline_;
    // When the pause's text reached the screen; nothing until it has.
    std::optional<Clock::time_point> pause_shown_;
    Clock::time_point last_byte_;
    // When the last keys were thrown away as typed before the question showed, while those
    // that follow them soon go the same way.
    std::optional<Clock::time_point> forgotten_;
    // The next try at starting a program that could not start, and why it could not.
    Clock::duration retry_after_{};
    std::string failure_;
    Stage stage_ = Stage::starting;
    bool line_open_ = false; // the last byte shown ended no line
    // The visitor's line holds only blanks so far.
    bool line_blank_ = true;
    // The keys being taken came after a quiet, as from someone new.
    bool new_visit_ = false;
    // The last character's first byte went on, and so its others go too.
    bool character_fits_ = false;
    // The screen shows that the program could not start, until the program shows a screen
    // of its own.
    bool unavailable_shown_ = false;
    bool done_ = false;
};
} // namespace kiosk
