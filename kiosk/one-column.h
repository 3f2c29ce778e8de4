// Which characters take exactly one column on a terminal and show something there.
#pragma once

namespace kiosk {
// Whether `c` is a letter, digit, punctuation mark or symbol one column wide, or the space:
// what shows as typed and goes with one Backspace. Marks, which join the character before
// them, characters that show nothing, and wide characters are not.
bool one_column(char32_t c);
} // namespace kiosk
