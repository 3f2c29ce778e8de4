// Reads the command line by the program's table of options.
#include "options.h"

#include <algorithm>
#include <iterator>

namespace common {

std::vector<std::string_view> arguments(int argc, char **argv)
{
    // The views point into the strings of argv and copy nothing; argc must be at least 1.
    return {std::next(argv), std::next(argv, argc)};
}

std::optional<OptionFault> parse_options(const std::vector<Option> &table,
                                         const std::vector<std::string_view> &words)
{
    // Names stand at even places and values at odd ones, so a value may look like an option:
    // "--pause --idle" hands "--idle" to the setter of --pause.
    for (std::size_t i = 0; i < words.size(); i += 2) {
        const std::string_view name = words[i];
        const auto option = std::find_if(table.begin(), table.end(),
                                         [name](const Option &each) { return each.name == name; });
        if (option == table.end()) {
            return OptionFault{OptionFault::Kind::unknown, name, {}};
        }
        // Checked before words[i + 1] is read, which for a last name would lie past the end.
        if (i + 1 == words.size()) {
            return OptionFault{OptionFault::Kind::no_value, name, {}};
        }
        // Setters run as the words are read, so those before a fault have already changed their
        // settings.
        if (!option->set(words[i + 1])) {
            return OptionFault{OptionFault::Kind::refused, name, words[i + 1]};
        }
    }
    return std::nullopt;
}

std::string usage(std::string_view program, const std::vector<Option> &table)
{
    std::string text = "usage: ";
    text += program;
    for (const Option &option : table) {
        text += " [";
        text += option.name;
        text += ' ';
        text += option.value_name;
        text += option.repeats ? "]..." : "]";
    }
    return text;
}

} // namespace common
