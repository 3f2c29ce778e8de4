// The kiosk screen's cursor, followed through a query's output.
#include "cursor.h"

#include <algorithm>

namespace kiosk {
namespace {
constexpr std::size_t tab_stop = 8;
constexpr unsigned char first_continuation = 0x80;
constexpr unsigned char last_continuation = 0xbf;
} // namespace

void Cursor::home(std::size_t columns, std::size_t rows)
{
    // One unknown size makes both zero, so the other methods need test only one of them.
    const bool known = columns != 0 && rows != 0;
    columns_ = known ? columns : 0;
    rows_ = known ? rows : 0;
    column_ = 0;
    row_ = 0;
}

void Cursor::advance()
{
    // The wrap comes at once: on 80 columns, a character at column 79 leaves the cursor at column
    // 0 of the next row. With no known width the column stays put.
    if (columns_ != 0 && ++column_ >= columns_) {
        column_ = 0;
        row_ = std::min(row_ + 1, rows_ - 1);
    }
}

void Cursor::follow(std::string_view output)
{
    for (const char each : output) {
        const auto byte = static_cast<unsigned char>(each);
        if (byte == '\r') {
            column_ = 0;
        } else if (byte == '\n') {
            // The column is kept. Without the test for zero, rows_ - 1 would wrap round to a huge
            // number.
            row_ = rows_ == 0 ? 0 : std::min(row_ + 1, rows_ - 1);
        } else if (byte == '\b') {
            column_ -= column_ > 0 ? 1 : 0;
        } else if (byte == '\t') {
            // From column 8 to 16; from 77 on 80 columns to 80, held at 79, as a tab never wraps.
            const std::size_t next = (column_ / tab_stop + 1) * tab_stop;
            column_ = columns_ == 0 ? next : std::min(next, columns_ - 1);
        } else if (byte >= ' ' && (byte < first_continuation || byte > last_continuation)) {
            // A character's first byte; its continuation bytes take no column of their own.
            advance();
        }
    }
}

std::size_t Cursor::room() const
{
    // On 80 columns, column 78 gives 1 below, and column 79 would give 0.
    if (columns_ == 0 || column_ + 2 > columns_) {
        return 1;
    }
    return columns_ - column_ - 1;
}
} // namespace kiosk
