// The kiosk's key filter: a small state machine over the bytes a terminal sends for keys.
#include "key-filter.h"

namespace kiosk {
namespace {
constexpr unsigned char escape_byte = 0x1b;

constexpr bool in(unsigned char byte, unsigned char first, unsigned char last)
{
    return byte >= first && byte <= last;
}

// Code points beyond the control characters that would show nothing, or change how the
// rest of the line shows: the C1 controls (which Alt with the keypad can type in UTF-8), the
// line and paragraph separators, the zero-width and direction controls, the byte order mark,
// the interlinear annotation controls, the tags, and the code points that are no characters.
constexpr bool printable(char32_t c)
{
    return c >= 0xa0 && !(c >= 0x200b && c <= 0x200f) && !(c >= 0x2028 && c <= 0x202e) &&
           !(c >= 0x2060 && c <= 0x206f) && c != 0xfeff && !(c >= 0xfff9 && c <= 0xfffb) &&
           !(c >= 0xfdd0 && c <= 0xfdef) && (c & 0xfffeU) != 0xfffeU &&
           !(c >= 0xe0000 && c <= 0xe007f);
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

void KeyFilter::take(unsigned char byte, std::string &keys)
{
    switch (state_) {
    case State::ground:
        take_in_ground(byte, keys);
        return;
    case State::escape:
        // ESC [ and ESC O begin a cursor or function key; ESC ESC may begin one with Alt;
        // ESC and any other byte is an Alt combination, or Escape and a key too soon after it
        // to tell apart.
        if (byte == '[') {
            state_ = State::csi_start;
        } else if (byte == 'O') {
            state_ = State::ss3;
        } else if (byte != escape_byte) {
            state_ = State::ground;
        }
        return;
    case State::csi_start:
        // The Linux console's F1 to F5 are ESC [ [ and one letter.
        if (byte == '[') {
            state_ = State::linux_function_key;
            return;
        }
        state_ = State::csi;
        [[fallthrough]];
    case State::csi:
    case State::ss3:
        // Parameter and intermediate bytes go on; a final byte ends the sequence. Any other
        // byte cuts it short and counts afresh.
        if (in(byte, 0x20, 0x3f)) {
            return;
        }
        state_ = State::ground;
        if (!in(byte, 0x40, 0x7e)) {
            take_in_ground(byte, keys);
        }
        return;
    case State::linux_function_key:
        state_ = State::ground;
        if (!in(byte, 0x20, 0x7e)) {
            take_in_ground(byte, keys);
        }
        return;
    case State::utf8:
        take_continuation(byte, keys);
        return;
    }
}

void KeyFilter::take_in_ground(unsigned char byte, std::string &keys)
{
    if (in(byte, 0x20, 0x7e) || byte == '\t') {
        keys += static_cast<char>(byte);
    } else if (byte == '\r' || byte == '\n') {
        keys += enter;
    } else if (byte == 0x7f || byte == '\b') {
        keys += erase;
    } else if (byte == static_cast<unsigned char>(interrupt) ||
               byte == static_cast<unsigned char>(end_of_input)) {
        keys += static_cast<char>(byte);
    } else if (byte == escape_byte) {
        state_ = State::escape;
    } else if (in(byte, 0xc2, 0xf4)) {
        // A lead byte: how many continuation bytes follow, and the range of the first.
        lowest_ = byte == 0xe0 ? 0xa0 : byte == 0xf0 ? 0x90 : 0x80;
        highest_ = byte == 0xed ? 0x9f : byte == 0xf4 ? 0x8f : 0xbf;
        still_needed_ = byte < 0xe0 ? 1 : byte < 0xf0 ? 2 : 3;
        code_point_ = byte & (byte < 0xe0 ? 0x1fU : byte < 0xf0 ? 0x0fU : 0x07U);
        character_.assign(1, static_cast<char>(byte));
        state_ = State::utf8;
    }
    // Every other byte is dropped: the other control characters, a continuation byte with
    // no lead, and the bytes that UTF-8 never uses.
}

void KeyFilter::take_continuation(unsigned char byte, std::string &keys)
{
    if (!in(byte, lowest_, highest_)) {
        // The character is cut short: it is dropped, and the byte counts afresh.
        state_ = State::ground;
        take_in_ground(byte, keys);
        return;
    }
    code_point_ = (code_point_ << 6U) | (byte & 0x3fU);
    character_ += static_cast<char>(byte);
    lowest_ = 0x80;
    highest_ = 0xbf;
    if (--still_needed_ == 0) {
        state_ = State::ground;
        if (printable(code_point_)) {
            keys += character_;
        }
    }
}
} // namespace kiosk
