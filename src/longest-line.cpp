// The catalogue's longest line: the one place outside the catalogue that names every event
// list, so that a list added there is added here beside it.
#include "longest-line.h"
#include "school-namespaces.h"

#include <algorithm>
#include <string>

std::size_t longest_event_line()
{
    std::size_t longest = 0;
    auto widen = [&longest](const auto &events) {
        for (const std::string &event : events) {
            longest = std::max(longest, event.size());
        }
    };
    widen(engineering::cse::events);
    widen(engineering::ece::events);
    widen(science::events);
    widen(science::math::events);
    widen(science::physics::events);
    return longest;
}
