// The keys a visitor may press at the kiosk, picked out of the bytes its terminal sends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiosk {
// A terminal's string (OSC, DCS, APC, PM, SOS) longer than this is no reply of a terminal's:
// its bytes past it count as keys again.
inline constexpr std::size_t longest_string = 1024;

// The keys as the filter hands them on, whichever byte the terminal sent for them.
inline constexpr char enter = '\r';
inline constexpr char erase = '\x7f';
inline constexpr char interrupt = '\x03';    // Ctrl-C
inline constexpr char end_of_input = '\x04'; // Ctrl-D

// Passes on characters one column wide (each a whole, valid UTF-8 sequence), Tab, Enter (CR
// or LF), Backspace (DEL or ^H, as `erase`), Ctrl-C and Ctrl-D, and drops every other byte:
// the other control characters, Escape with the sequence that follows it (a cursor or
// function key, an Alt combination, a mouse report), a terminal's string (OSC, DCS, APC, PM,
// SOS) up to its end, and what is no valid character or shows other than in one column. CSI,
// SS3 and the strings' introducers begin what they introduce in each of their forms: ESC and
// a byte, the C1 control as a byte of its own, or the C1 control in UTF-8. A sequence may
// arrive split over several reads; the filter holds its state between them.
class KeyFilter {
  public:
    // The keys among `bytes`, in order.
    std::string keys(std::string_view bytes);

    // Whether a sequence or a character has begun and not yet ended.
    [[nodiscard]] bool pending() const
    {
        return state_ != State::ground;
    }

    // The terminal has gone quiet in the middle of a sequence: it was an Escape of its own,
    // or what is left of one cut short, and the next byte begins afresh.
    void quiet()
    {
        state_ = State::ground;
    }

  private:
    enum class State : std::uint8_t {
        ground,
        escape,
        escape_intermediate,
        csi_start,
        csi,
        linux_function_key,
        ss3,
        mouse_report,
        utf8,
        control_string,
        control_string_escape
    };

    void take(unsigned char byte, std::string &taken);
    void take_in_ground(unsigned char byte, std::string &taken);
    // The next byte of a UTF-8 character, after its lead byte.
    void take_continuation(unsigned char byte, std::string &taken);
    // What a C1 control begins, whichever form it came in; false for one that begins
    // nothing.
    bool begin_introduced(char32_t control);
    void begin_control_string();
    void take_in_control_string(unsigned char byte, std::string &taken);

    State state_ = State::ground;
    std::string character_; // the bytes of the UTF-8 character taken so far
    char32_t code_point_ = 0;
    int still_needed_ = 0;
    // The range of the next continuation byte.
    unsigned char next_first_ = 0;
    unsigned char next_last_ = 0;
    // Of a mouse report: how many of its bytes are still to come.
    int report_left_ = 0;
    // Of a string: how many bytes it has had, and the last.
    std::size_t string_length_ = 0;
    unsigned char string_last_ = 0;
};
} // namespace kiosk
