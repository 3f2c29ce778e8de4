// The two-question dialogue that picks one listing of the event catalogue.
#include "events-query.h"

#include "school-namespaces.h"
#include "texts.h"

#include <array>
#include <cstddef>
#include <iostream>

namespace {
// The listings of each branch's department question, indexed by the answer: 1, 2, then 3
// for the whole school.
using Listing = void (*)();

constexpr std::array<Listing, 3> engineering_listings = {
    engineering::cse::show_events, engineering::ece::show_events, engineering::show_events};
constexpr std::array<Listing, 3> science_listings = {
    science::math::show_events, science::physics::show_events, science::show_events};

// Matches none of the answers 1, 2 and 3.
constexpr char no_choice = '\0';
} // namespace

// Each answer is one non-blank byte read by formatted extraction, which flushes the pending
// prompt first (std::cin is tied to std::cout) and skips blanks and line ends. Whatever
// follows an answer on its line is left for the next read.
void QueryEvents()
{
    char choice = no_choice;
    std::cout << texts::school_prompt;
    while (std::cin >> choice && choice != '1' && choice != '2') {
        std::cout << texts::school_complaint << std::endl;
    }

    // When input ends at the school question, the Science branch is asked; its department
    // read then fails at once and the run ends as on an invalid answer.
    const bool engineering_branch = choice == '1';
    std::cout << (engineering_branch ? texts::engineering_prompt : texts::science_prompt);

    // A failed read is no answer: the school answer must not stand in for the department.
    if (!(std::cin >> choice) || choice < '1' || choice > '3') {
        std::cout << texts::invalid_department << std::endl;
        return;
    }
    const auto &listings = engineering_branch ? engineering_listings : science_listings;
    listings[static_cast<std::size_t>(choice - '1')]();
}
