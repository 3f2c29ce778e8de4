// The server's options: one table of each option's name, field and bounds, from which the
// command line is read and the usage text is written.
#include "server-options.h"

#include "options.h"

#include <string_view>

namespace {
constexpr std::string_view program = "mirvale-events-server";
constexpr std::uint32_t largest_option = 1000000;
constexpr std::uint32_t largest_input = 4294967295U;
// More event loops than this gain nothing on any machine the server is meant for.
constexpr std::uint32_t most_workers = 1024;

// The table, its setters writing into OPTIONS.
std::vector<common::Option> table(Options &options)
{
    const auto seconds = [](std::chrono::seconds &field, std::uint32_t least) {
        return common::bounded<std::uint32_t>(field, least, largest_option);
    };
    const auto count = [](std::uint32_t &field, std::uint32_t least, std::uint32_t most) {
        return common::bounded<std::uint32_t>(field, least, most);
    };
    return {
        {"--idle", "SECONDS", seconds(options.idle, 1)},
        {"--max-time", "SECONDS", seconds(options.max_time, 1)},
        {"--per-network", "N", count(options.per_network, 1, largest_option)},
        {"--per-site", "N", count(options.per_site, 1, largest_option)},
        {"--max-visitors", "N", count(options.max_visitors, 1, largest_option)},
        {"--max-input", "BYTES", count(options.max_input, 1, largest_input)},
        {"--penalty", "SECONDS", seconds(options.penalty, 0)},
        {"--max-penalty", "SECONDS", seconds(options.max_penalty, 1)},
        {"--workers", "N", count(options.workers, 1, most_workers)},
        {"--proxy-from", "PREFIX",
         [&options](std::string_view text) {
             const std::optional<Prefix> prefix = prefix_of(text);
             if (prefix) {
                 options.proxy_from.push_back(*prefix);
             }
             return prefix.has_value();
         },
         true},
    };
}
} // namespace

std::optional<Options> parse_options(int argc, char **argv)
{
    Options options;
    if (common::parse_options(table(options), common::arguments(argc, argv))) {
        return std::nullopt;
    }
    return options;
}

std::string usage()
{
    Options unused;
    return common::usage(program, table(unused));
}
