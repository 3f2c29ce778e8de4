// The catalogue's longest line: the one place outside the catalogue that names every event
// list, so that a list added there is added here beside it.
#include "longest-line.h"
#include "school-namespaces.h"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <string>

std::size_t longest_event_line()
{
    const auto longest_in = [](const auto &events) {
        return std::accumulate(std::begin(events), std::end(events), std::size_t{0},
                               [](std::size_t longest, const std::string &event) {
                                   return std::max(longest, event.size());
                               });
    };
    return std::max({longest_in(engineering::cse::events), longest_in(engineering::ece::events),
                     longest_in(science::events), longest_in(science::math::events),
                     longest_in(science::physics::events)});
}
