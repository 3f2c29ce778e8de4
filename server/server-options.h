// The server's options, each with its bounds, as the command line sets them.
#pragma once

#include "network.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The defaults, as the manual page gives them.
namespace defaults {
constexpr std::chrono::seconds idle{30};
constexpr std::chrono::seconds max_time{120};
constexpr std::uint32_t per_network = 10;
// A site, an IPv4 /24 or an IPv6 /48, holds this many places at most across its networks:
// a tenth of the server.
constexpr std::uint32_t per_site = 1000;
constexpr std::uint32_t max_visitors = 10000;
// A dialogue takes two answers: a visitor may send this much before the second.
constexpr std::uint32_t max_input = 1024;
constexpr std::chrono::seconds penalty{10};
constexpr std::chrono::seconds max_penalty{600};
} // namespace defaults

struct Options {
    std::chrono::seconds idle = defaults::idle;
    std::chrono::seconds max_time = defaults::max_time;
    std::uint32_t per_network = defaults::per_network;
    std::uint32_t per_site = defaults::per_site;
    std::uint32_t max_visitors = defaults::max_visitors;
    std::uint32_t max_input = defaults::max_input;
    std::chrono::seconds penalty = defaults::penalty; // 0: none
    std::chrono::seconds max_penalty = defaults::max_penalty;
    std::uint32_t workers = 0; // 0: one for each processor the server may run on
    std::vector<Prefix> proxy_from;
};

// The options of the command line; none where one is unknown or out of its bounds.
std::optional<Options> parse_options(int argc, char **argv);
// What the server says of a command line it does not take.
std::string usage();
