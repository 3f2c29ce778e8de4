// The rules of the two-question dialogue, for every program that holds it: which bytes are
// blanks, which school answers are taken, and which listing a department answer picks.
#pragma once

#include "school-namespaces.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace dialogue {
// The bytes an answer is read past: those that formatted extraction skips in the C locale.
constexpr bool blank(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' ||
           byte == '\f';
}

enum class Branch : std::uint8_t { science, engineering };

// The branch a school answer takes; any other answer is complained about and asked again.
constexpr std::optional<Branch> branch_of(char answer)
{
    if (answer == '1') {
        return Branch::engineering;
    }
    if (answer == '2') {
        return Branch::science;
    }
    return std::nullopt;
}

// Where input ends at the school question, this branch's department is asked.
constexpr Branch branch_at_end = Branch::science;

// The listings of each branch's department question, indexed by the answer: 1, 2, then 3
// for the whole school.
using Listing = void (*)();
constexpr std::size_t listings_per_branch = 3;
using Listings = std::array<Listing, listings_per_branch>;

constexpr Listings engineering_listings = {engineering::cse::show_events,
                                           engineering::ece::show_events, engineering::show_events};
constexpr Listings science_listings = {science::math::show_events, science::physics::show_events,
                                       science::show_events};

constexpr const Listings &listings_of(Branch branch)
{
    return branch == Branch::engineering ? engineering_listings : science_listings;
}

// The listing a department answer picks, by its index; none for an invalid answer, which
// ends the dialogue as the listing would.
constexpr std::optional<std::size_t> listing_of(char answer)
{
    if (answer < '1' || answer > '3') {
        return std::nullopt;
    }
    return static_cast<std::size_t>(answer - '1');
}
} // namespace dialogue
