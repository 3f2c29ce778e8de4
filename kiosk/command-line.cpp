// The runner's options and their ranges, read by the common table of options.
#include "command-line.h"
#include "journal.h"
#include "options.h"

#include <string>
#include <vector>

namespace kiosk {
namespace {
// A second at least: a shorter pause shows no answer long enough to read, and a shorter idle
// time ends a query before anyone can answer. Some eleven days at most: more than any kiosk
// waits, and few enough for any clock.
constexpr int fewest_seconds = 1;
constexpr int most_seconds = 1000000;

// An option of seconds in the range. Its members are set one by one: clang-analyzer takes a
// setter moved in by aggregate initialisation for a leak.
common::Option seconds(std::string_view name, Seconds &field)
{
    common::Option option;
    option.name = name;
    option.value_name = "SECONDS";
    option.set = common::bounded(field, static_cast<double>(fewest_seconds),
                                 static_cast<double>(most_seconds));
    return option;
}
} // namespace

std::optional<Options> parse(const std::vector<std::string_view> &arguments)
{
    Options options;
    const std::vector<common::Option> table = {{"--program", "PATH",
                                                [&options](std::string_view path) {
                                                    options.program = path;
                                                    return true;
                                                }},
                                               seconds("--pause", options.pause),
                                               seconds("--idle", options.idle)};
    const std::optional<common::OptionFault> fault = common::parse_options(table, arguments);
    if (!fault) {
        return options;
    }
    const std::string option(fault->option);
    switch (fault->kind) {
    case common::OptionFault::Kind::unknown:
        log(common::Level::error,
            "unknown option " + option + "; " + common::usage(program_name, table));
        break;
    case common::OptionFault::Kind::no_value:
        log(common::Level::error, "option " + option + " needs a value");
        break;
    case common::OptionFault::Kind::refused:
        log(common::Level::error,
            option + " takes a number of seconds from " + std::to_string(fewest_seconds) + " to " +
                std::to_string(most_seconds) + ", not \"" + std::string(fault->value) + '"');
        break;
    }
    return std::nullopt;
}
} // namespace kiosk
