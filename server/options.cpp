// The server's options: one table of each option's name, field and bounds, from which the
// command line is read and the usage text is written.
#include "options.h"

#include <array>
#include <charconv>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <variant>

namespace {
constexpr std::uint32_t largest_option = 1000000;
// The top of std::uint32_t itself, so no --max-input value that parses is too large; 4294967296
// already fails in from_chars.
constexpr std::uint32_t largest_input = 4294967295U;
// More event loops than this gain nothing on any machine the server is meant for.
constexpr std::uint32_t most_workers = 1024;

// One row of the table. The field is a pointer to a member of Options, in a variant because some
// options are durations and others plain numbers; both bounds are inclusive.
struct Option {
    std::string_view name;
    std::string_view value; // as the usage names it
    std::variant<std::chrono::seconds Options::*, std::uint32_t Options::*> field;
    std::uint32_t least;
    std::uint32_t most;
};

// The usage lists the rows in this order. A new row needs the array's size raised with it.
// --workers starts at 1, so a 0 in that field, which main takes as one loop per allowed processor,
// can't be given here.
constexpr std::array<Option, 9> table = {{
    {"--idle", "SECONDS", &Options::idle, 1, largest_option},
    {"--max-time", "SECONDS", &Options::max_time, 1, largest_option},
    {"--per-network", "N", &Options::per_network, 1, largest_option},
    {"--per-site", "N", &Options::per_site, 1, largest_option},
    {"--max-visitors", "N", &Options::max_visitors, 1, largest_option},
    {"--max-input", "BYTES", &Options::max_input, 1, largest_input},
    {"--penalty", "SECONDS", &Options::penalty, 0, largest_option},
    {"--max-penalty", "SECONDS", &Options::max_penalty, 1, largest_option},
    {"--workers", "N", &Options::workers, 1, most_workers},
}};
// Taken as often as given, each a balancer's prefix.
constexpr std::string_view proxy_from = "--proxy-from";

// The whole text must be a number within the bounds: "30s" stops short of the end, while "", "-1"
// and "+5" fail to parse at all.
std::optional<std::uint32_t> number(std::string_view text, std::uint32_t least, std::uint32_t most)
{
    std::uint32_t value = 0;
    const char *const begin = text.begin();
    const char *const end = text.end();
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// False for an unknown name or a bad value, with the options left as they were. A repeated
// --proxy-from adds a prefix; any other option given again overwrites the earlier value.
bool set_option(Options &options, std::string_view name, std::string_view value)
{
    if (name == proxy_from) {
        const std::optional<Prefix> prefix = prefix_of(value);
        if (prefix) {
            options.proxy_from.push_back(*prefix);
        }
        return prefix.has_value();
    }
    for (const Option &option : table) {
        if (option.name != name) {
            continue;
        }
        const std::optional<std::uint32_t> given = number(value, option.least, option.most);
        if (given) {
            std::visit(
                [&](auto field) {
                    // The conversion is spelled out because std::chrono::seconds takes a bare
                    // number only explicitly; the reference is stripped to name the field's own
                    // type.
                    options.*field = std::remove_reference_t<decltype(options.*field)>(*given);
                },
                option.field);
        }
        return given.has_value();
    }
    return false;
}
} // namespace

std::optional<Options> parse_options(int argc, char **argv)
{
    Options options;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): main's own array
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    for (std::size_t i = 0; i < words.size(); i += 2) {
        // The length is checked first, so that a last name without its value, as in "--idle 30
        // --workers", is refused before words[i + 1] is read.
        if (i + 1 >= words.size() || !set_option(options, words[i], words[i + 1])) {
            return std::nullopt;
        }
    }
    return options;
}

std::string usage()
{
    std::string text = "usage: mirvale-events-server";
    for (const Option &option : table) {
        text.append(" [").append(option.name).append(" ").append(option.value).append("]");
    }
    return text.append(" [").append(proxy_from).append(" PREFIX]...");
}
