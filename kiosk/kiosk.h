// The kiosk: one query after another on the kiosk's terminal, with a pause after each answer.
#pragma once

#include "key-filter.h"
#include "options.h"
#include "query.h"
#include "screen.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiosk {
class Kiosk {
  public:
    Kiosk(Options options, int signals);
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
    // query.
    enum class Stage : std::uint8_t { starting, asking, pausing };

    void begin_query();
    void begin_pause();
    void forget_keys();
    void copy_output();
    void take_keys();
    void take_signal();
    void pass_on(std::string_view keys);
    void feed_program();
    void resize() const;
    // Notes when the pause's text has reached the screen, once it has.
    void see_pause_shown();
    [[nodiscard]] int poll_timeout() const;
    // What comes of time passing: a key's sequence cut short, the pause's text shown, the
    // query's or the pause's time run out.
    void keep_time();

    Options options_;
    int signals_;
    Screen screen_;
    Query query_;
    Stage stage_ = Stage::starting;
    kiosk::KeyFilter filter_;
    std::string shown_;      // the query's output until its school question has shown
    std::string to_feed_;    // keys the program's terminal has not yet taken
    bool line_open_ = false; // the last byte shown ended no line
    Clock::time_point deadline_;
    // When the pause's text reached the screen; nothing until it has.
    std::optional<Clock::time_point> pause_shown_;
    Clock::time_point last_byte_;
    bool done_ = false;
};
} // namespace kiosk
