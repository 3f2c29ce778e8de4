// The runner's options and their ranges.
#include "options.h"
#include "log.h"

#include <systemd/sd-daemon.h>

#include <charconv>
#include <cstddef>
#include <iterator>
#include <system_error>

namespace kiosk {
namespace {
// A second at least: a shorter pause shows no answer long enough to read, and a shorter idle
// time ends a query before anyone can answer. Some eleven days at most: more than any kiosk
// waits, and few enough for any clock.
constexpr int fewest_seconds = 1;
constexpr int most_seconds = 1000000;

// Seconds as a decimal number in the range, a fraction allowed.
std::optional<Seconds> seconds(const std::string &text)
{
    double value = 0;
    const char *const end = std::next(text.data(), static_cast<std::ptrdiff_t>(text.size()));
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !(value >= fewest_seconds) || value > most_seconds) {
        return std::nullopt;
    }
    return Seconds(value);
}
} // namespace

std::optional<Options> parse(const std::vector<std::string> &arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string &option = arguments[i];
        if (option != "--program" && option != "--pause" && option != "--idle") {
            log(SD_ERR, "unknown option " + option +
                            "; usage: mirvale-events-kiosk [--program PATH] [--pause SECONDS] "
                            "[--idle SECONDS]");
            return std::nullopt;
        }
        if (i + 1 == arguments.size()) {
            log(SD_ERR, "option " + option + " needs a value");
            return std::nullopt;
        }
        const std::string &value = arguments[i + 1];
        if (option == "--program") {
            options.program = value;
            continue;
        }
        const std::optional<Seconds> duration = seconds(value);
        if (!duration) {
            std::string complaint = option;
            complaint += " takes a number of seconds from " + std::to_string(fewest_seconds) +
                         " to " + std::to_string(most_seconds) + ", not \"" + value + '"';
            log(SD_ERR, complaint);
            return std::nullopt;
        }
        (option == "--pause" ? options.pause : options.idle) = *duration;
    }
    return options;
}
} // namespace kiosk
