// The two-question dialogue that picks one listing of the event catalogue.
#include "events-query.h"

#include "dialogue.h"
#include "texts.h"

#include <iostream>
#include <optional>

namespace {
// The next answer, one non-blank byte, into CHOICE; false once input has ended. Each read
// flushes the pending prompt first (std::cin is tied to std::cout). Whatever follows an
// answer on its line is left for the next read.
bool read_answer(char &choice)
{
    char byte = '\0';
    while (std::cin.get(byte)) {
        if (!dialogue::blank(byte)) {
            choice = byte;
            return true;
        }
    }
    return false;
}
} // namespace

void QueryEvents()
{
    char choice = '\0';
    std::cout << texts::school_prompt;
    std::optional<dialogue::Branch> branch;
    while (!branch && read_answer(choice)) {
        branch = dialogue::branch_of(choice);
        if (!branch) {
            std::cout << texts::school_complaint << std::endl;
        }
    }

    // When input ends at the school question, its branch is asked; its department read then
    // fails at once and the run ends as on an invalid answer.
    const dialogue::Branch taken = branch.value_or(dialogue::branch_at_end);
    std::cout << (taken == dialogue::Branch::engineering ? texts::engineering_prompt
                                                         : texts::science_prompt);

    // A failed read is no answer: the school answer must not stand in for the department.
    const std::optional<std::size_t> listing =
        read_answer(choice) ? dialogue::listing_of(choice) : std::nullopt;
    if (!listing) {
        std::cout << texts::invalid_department << std::endl;
        return;
    }
    dialogue::listings_of(taken).at (*listing)();
}
