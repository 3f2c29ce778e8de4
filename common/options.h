// The programs' command lines: options that each take one value, read from a table that
// also writes the usage, so that the usage names exactly the options taken.
#pragma once

#include "bounded-number.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Takes an option's value into the program's settings; false if the value is refused.
using Setter = std::function<bool(std::string_view)>;

struct Option {
    std::string_view name;       // "--pause"
    std::string_view value_name; // "SECONDS", as the usage shows it
    Setter set;
    bool repeats = false; // each use adds a value, which the usage marks with "..."
};

// The first word that the table did not take, for the program to tell in its own words.
struct OptionFault {
    enum class Kind : std::uint8_t { unknown, no_value, refused };
    Kind kind = Kind::unknown;
    std::string_view option;
    std::string_view value; // the refused one
};

// The words of main's ARGV after the program's name.
std::vector<std::string_view> arguments(int argc, char **argv);

// WORDS as options of TABLE, each followed by its value, which goes to the option's setter
// in turn; the first fault ends the reading.
std::optional<OptionFault> parse_options(const std::vector<Option> &table,
                                         const std::vector<std::string_view> &words);

// "usage: PROGRAM [--name VALUE]...", an option in the order of the table.
std::string usage(std::string_view program, const std::vector<Option> &table);

// A setter that takes a number from LEAST to MOST into FIELD, such as a duration.
template <typename Number, typename Field> Setter bounded(Field &field, Number least, Number most)
{
    return [&field, least, most](std::string_view text) {
        const std::optional<Number> value = bounded_number(text, least, most);
        if (value) {
            field = Field(*value);
        }
        return value.has_value();
    };
}

} // namespace common
