// Where the cursor of the kiosk's screen stands, followed from what the runner shows on it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiosk {
// The column and row of the cursor on a screen of a given size, for output that holds only
// what a query writes: characters one column wide, and CR, LF, Backspace and Tab. Lines wrap
// at the last column, and the screen scrolls at its last row.
class Cursor {
  public:
    // A cleared screen, the cursor at its top left; a size of zero is one not known, on
    // which no line is judged full and no row the last.
    void home(std::size_t columns, std::size_t rows);
    void follow(std::string_view output);

    // How many characters fit from the cursor to the end of its line, less the cell under
    // the last, where the next would wrap; at least one, for an answer.
    [[nodiscard]] std::size_t room() const;
    // Whether the cursor, `below` rows further down, is on the last row.
    [[nodiscard]] bool on_last_row(std::size_t below) const
    {
        return rows_ != 0 && row_ + below + 1 >= rows_;
    }

  private:
    void advance();

    std::size_t columns_ = 0;
    std::size_t rows_ = 0;
    std::size_t column_ = 0;
    std::size_t row_ = 0;
};
} // namespace kiosk
