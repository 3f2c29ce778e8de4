// The replies, the listings among them written by the catalogue itself, into a string.
#include "replies.h"

#include "texts.h"

#include <iostream>
#include <sstream>
#include <string_view>

namespace {
std::string written_by(dialogue::Listing listing)
{
    const std::ostringstream text;
    // The listing prints to std::cout, whose buffer is swapped for the string's meanwhile. The
    // swap holds for the whole process, so no other thread may print during it.
    std::streambuf *const saved = std::cout.rdbuf(text.rdbuf());
    listing();
    // Put back before TEXT is destroyed, or std::cout would be left with a buffer that is gone.
    std::cout.rdbuf(saved);
    return text.str();
}

std::string line(std::string_view text)
{
    return std::string(text) + '\n';
}

std::array<std::string, dialogue::listings_per_branch> written(const dialogue::Listings &listings)
{
    std::array<std::string, dialogue::listings_per_branch> texts;
    for (std::size_t i = 0; i < listings.size(); ++i) {
        texts.at(i) = written_by(listings.at(i));
    }
    return texts;
}
} // namespace

Replies make_replies()
{
    Replies replies;
    replies.greeting = line(texts::banner) + std::string(texts::school_prompt);
    for (std::size_t i = 0; i < complaint_run; ++i) {
        replies.complaints += line(texts::school_complaint);
    }
    replies.invalid = line(texts::invalid_department);
    replies.busy = line(texts::busy);
    // Science first, engineering second: listing_of picks them by these positions, 0 and 1.
    replies.listings = {written(dialogue::science_listings),
                        written(dialogue::engineering_listings)};
    return replies;
}
