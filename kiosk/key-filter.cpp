// The kiosk's key filter: a small state machine over the bytes a terminal sends for keys.
#include "key-filter.h"
#include "one-column.h"

#include <algorithm>
#include <array>

namespace kiosk {
namespace {
constexpr unsigned char escape_byte = 0x1b;

struct Bytes {
    unsigned char first;
    unsigned char last;
};

constexpr bool holds(Bytes range, unsigned char byte)
{
    return byte >= range.first && byte <= range.last;
}

constexpr Bytes printable_ascii = {0x20, 0x7e};
// Of the sequences a terminal sends: ESC and intermediate bytes, then a final byte (ESC ( 0);
// or CSI (ESC [) or SS3 (ESC O), then parameter and intermediate bytes, then a final byte.
constexpr Bytes intermediates = {0x20, 0x2f};
constexpr Bytes escape_finals = {0x30, 0x7e};
constexpr Bytes parameters_and_intermediates = {0x20, 0x3f};
constexpr Bytes sequence_finals = {0x40, 0x7e};

// The control characters that are keys, and the key each is handed on as.
struct ControlKey {
    unsigned char byte;
    char key;
};
constexpr std::array<ControlKey, 7> control_keys = {{{'\t', '\t'},
                                                     {'\r', enter},
                                                     {'\n', enter},
                                                     {0x7f, erase},
                                                     {'\b', erase},
                                                     {interrupt, interrupt},
                                                     {end_of_input, end_of_input}}};

// The lead bytes of UTF-8: how many continuation bytes follow, the lead's bits of the code
// point, and the range of the first continuation byte, narrower after some leads so that no
// overlong form, surrogate or code point above U+10FFFF passes.
struct Lead {
    Bytes bytes;
    int following;
    unsigned char bits;
    Bytes next;
};
constexpr Bytes continuation = {0x80, 0xbf};
constexpr unsigned char continuation_bits = 0x3f;
constexpr unsigned int bits_per_continuation = 6;
constexpr std::array<Lead, 8> leads = {{{{0xc2, 0xdf}, 1, 0x1f, continuation},
                                        {{0xe0, 0xe0}, 2, 0x0f, {0xa0, 0xbf}},
                                        {{0xe1, 0xec}, 2, 0x0f, continuation},
                                        {{0xed, 0xed}, 2, 0x0f, {0x80, 0x9f}},
                                        {{0xee, 0xef}, 2, 0x0f, continuation},
                                        {{0xf0, 0xf0}, 3, 0x07, {0x90, 0xbf}},
                                        {{0xf1, 0xf3}, 3, 0x07, continuation},
                                        {{0xf4, 0xf4}, 3, 0x07, {0x80, 0x8f}}}};

// The strings a terminal sends, as replies and never for a key: OSC, DCS, APC, PM and SOS,
// begun by ESC and a final byte or by the C1 control, as a byte or in UTF-8. A string ends at
// ST (ESC and a backslash, or the C1 control, in UTF-8 or as a byte after an ASCII one, so
// that a character of the string's own text does not end it) or at BEL, as xterm ends its
// own.
constexpr std::size_t string_kinds = 5;
using Introducers = std::array<unsigned char, string_kinds>;
constexpr Introducers string_finals = {']', 'P', '_', '^', 'X'};
constexpr Introducers string_controls = {0x9d, 0x90, 0x9f, 0x9e, 0x98};
constexpr unsigned char bell = 0x07;
// ST in UTF-8, and as a byte.
constexpr std::array<unsigned char, 2> string_terminator = {0xc2, 0x9c};
constexpr unsigned char first_non_ascii = 0x80;
// The C1 forms of CSI and SS3.
constexpr unsigned char csi_control = 0x9b;
constexpr unsigned char ss3_control = 0x8f;
// CSI M, the X10 mouse report, is followed by three bytes of its own: the button and the
// column and row, each of any value.
constexpr unsigned char mouse_final = 'M';
constexpr int mouse_report_bytes = 3;

bool begins_string(const Introducers &introducers, unsigned int value)
{
    return std::find(introducers.begin(), introducers.end(), value) != introducers.end();
}
} // namespace

std::string KeyFilter::keys(std::string_view bytes)
{
    std::string taken;
    for (const char byte : bytes) {
        take(static_cast<unsigned char>(byte), taken);
    }
    return taken;
}

void KeyFilter::take(unsigned char byte, std::string &taken)
{
    switch (state_) {
    case State::ground:
        take_in_ground(byte, taken);
        return;
    case State::control_string_escape:
        // ESC and a backslash end the string; ESC and any other byte end it too, as at a
        // terminal, and begin a sequence of their own.
        state_ = State::ground;
        if (byte == '\\') {
            return;
        }
        state_ = State::escape;
        [[fallthrough]];
    case State::escape:
        // ESC [ and ESC O begin a cursor or function key; ESC ESC may begin one with Alt;
        // ESC ], P, _, ^ and X begin a string; ESC and an intermediate byte begin a sequence
        // that sets something; ESC and any other byte is an Alt combination, or Escape and a
        // key too soon after it to tell apart.
        if (byte == '[') {
            state_ = State::csi_start;
        } else if (begins_string(string_finals, byte)) {
            begin_control_string();
        } else if (byte == 'O') {
            state_ = State::ss3;
        } else if (holds(intermediates, byte)) {
            state_ = State::escape_intermediate;
        } else if (byte != escape_byte) {
            state_ = State::ground;
        }
        return;
    case State::escape_intermediate:
        // A character set's or another setting's sequence, ESC ( 0 and the like, ends at its
        // final byte.
        if (holds(intermediates, byte)) {
            return;
        }
        state_ = State::ground;
        if (!holds(escape_finals, byte)) {
            take_in_ground(byte, taken);
        }
        return;
    case State::csi_start:
        // The Linux console's F1 to F5 are ESC [ [ and one letter.
        if (byte == '[') {
            state_ = State::linux_function_key;
            return;
        }
        if (byte == mouse_final) {
            state_ = State::mouse_report;
            report_left_ = mouse_report_bytes;
            return;
        }
        state_ = State::csi;
        [[fallthrough]];
    case State::csi:
    case State::ss3:
        // Parameter and intermediate bytes go on; a final byte ends the sequence. Any other
        // byte cuts it short and counts afresh.
        if (holds(parameters_and_intermediates, byte)) {
            return;
        }
        state_ = State::ground;
        if (!holds(sequence_finals, byte)) {
            take_in_ground(byte, taken);
        }
        return;
    case State::linux_function_key:
        state_ = State::ground;
        if (!holds(printable_ascii, byte)) {
            take_in_ground(byte, taken);
        }
        return;
    case State::mouse_report:
        if (--report_left_ == 0) {
            state_ = State::ground;
        }
        return;
    case State::utf8:
        take_continuation(byte, taken);
        return;
    case State::control_string:
        take_in_control_string(byte, taken);
        return;
    }
}

void KeyFilter::take_in_ground(unsigned char byte, std::string &taken)
{
    if (holds(printable_ascii, byte)) {
        taken += static_cast<char>(byte);
        return;
    }
    if (byte == escape_byte) {
        state_ = State::escape;
        return;
    }
    const ControlKey *control =
        std::find_if(control_keys.begin(), control_keys.end(),
                     [byte](const ControlKey &key) { return key.byte == byte; });
    if (control != control_keys.end()) {
        taken += control->key;
        return;
    }
    const Lead *lead = std::find_if(leads.begin(), leads.end(),
                                    [byte](const Lead &each) { return holds(each.bytes, byte); });
    if (lead != leads.end()) {
        still_needed_ = lead->following;
        code_point_ = byte & lead->bits;
        next_first_ = lead->next.first;
        next_last_ = lead->next.last;
        character_.assign(1, static_cast<char>(byte));
        state_ = State::utf8;
        return;
    }
    // Every other byte is dropped, but for the C1 controls that begin something: the other
    // control characters, a continuation byte with no lead, and the bytes that UTF-8 never
    // uses.
    begin_introduced(byte);
}

bool KeyFilter::begin_introduced(char32_t control)
{
    if (control == csi_control) {
        state_ = State::csi_start;
    } else if (control == ss3_control) {
        state_ = State::ss3;
    } else if (begins_string(string_controls, control)) {
        begin_control_string();
    } else {
        return false;
    }
    return true;
}

void KeyFilter::take_continuation(unsigned char byte, std::string &taken)
{
    if (!holds(Bytes{next_first_, next_last_}, byte)) {
        // The character is cut short: it is dropped, and the byte counts afresh, unless it
        // is a continuation byte out of range, the rest of the same broken character rather
        // than a C1 control of its own.
        state_ = State::ground;
        if (!holds(continuation, byte)) {
            take_in_ground(byte, taken);
        }
        return;
    }
    code_point_ = (code_point_ << bits_per_continuation) | (byte & continuation_bits);
    character_ += static_cast<char>(byte);
    next_first_ = continuation.first;
    next_last_ = continuation.last;
    if (--still_needed_ == 0) {
        state_ = State::ground;
        if (!begin_introduced(code_point_) && one_column(code_point_)) {
            taken += character_;
        }
    }
}

void KeyFilter::begin_control_string()
{
    state_ = State::control_string;
    string_length_ = 0;
    string_last_ = 0;
}

void KeyFilter::take_in_control_string(unsigned char byte, std::string &taken)
{
    if (++string_length_ > longest_string) {
        state_ = State::ground;
        take_in_ground(byte, taken);
        return;
    }
    const bool terminator = byte == string_terminator[1] && (string_last_ == string_terminator[0] ||
                                                             string_last_ < first_non_ascii);
    if (byte == bell || terminator) {
        state_ = State::ground;
    } else if (byte == escape_byte) {
        state_ = State::control_string_escape;
    }
    string_last_ = byte;
}
} // namespace kiosk
