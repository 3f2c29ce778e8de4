// Every byte a visitor is sent, made once at start-up, so that what a visitor is owed is a
// view of them.
#pragma once

#include "dialogue.h"

#include <array>
#include <cstddef>
#include <string>

// The complaints owed to one visitor go out from one static run of them, and reading stops
// while this many are owed: a visitor who does not read is owed no more than that.
constexpr std::size_t complaint_run = 1024;

struct Replies {
    std::string greeting;
    std::string complaints; // complaint_run of them
    std::string invalid;
    std::string busy;
    // By branch, then by the listing's index.
    std::array<std::array<std::string, dialogue::listings_per_branch>, 2> listings;
};

inline const std::string &listing_of(const Replies &replies, dialogue::Branch branch,
                                     std::size_t index)
{
    return replies.listings.at(branch == dialogue::Branch::engineering ? 1 : 0).at(index);
}

Replies make_replies();
