// The event catalogue of the anniversary programme and the listings that show it.
#include <cstddef>
#include <iostream>
#include <string>
#include <string_view>

// Each list is built at start-up and lives until exit. Running out of memory while building
// one ends the process before it has written anything, which is the intended outcome, so
// nothing catches it.
//
// The lists are defined before their declarations are read, so that each takes its size from
// its own lines, and a declaration of another size, a line missing or one too many, does not
// compile.
namespace engineering {
namespace cse {
extern const std::string events[] = {
    "9:00 Making Machine Learning Automated and Trustworthy.",
    "11:00 The Next Frontier in Type Inference.",
    "14:00 AI-Human Teaming for Decision Making.",
};
} // namespace cse

namespace ece {
extern const std::string events[] = {
    "15:00 2D Materials, from Academia to Industry.",
    "16:00 Bridging Vision and Language for Cross-Modal Understanding and Generation.",
};
} // namespace ece
} // namespace engineering

namespace science {
extern const std::string events[] = {
    "10:00 A variational approach to describe the moduli space of minimal immersions in hyperbolic.",
};

namespace math {
extern const std::string events[] = {
    "16:00 Rate of blow up in the thin obstacle problem.",
};
} // namespace math

namespace physics {
extern const std::string events[] = {
    "11:00 Interfacial Dynamics between a Hydrogel and a Fluid: Modeling and Simulation.",
    "14:00 Application of Flow Model to Theoretical Physics.",
};
} // namespace physics
} // namespace science

#include "school-namespaces.h"

namespace {
// Every line is flushed as it is written, so that a reader at the other end of a pipe
// sees each one at once.
void write_console_line(std::string_view text)
{
    std::cout << text << std::endl;
}

template <std::size_t N> void write_event_lines(const std::string (&list)[N])
{
    for (const std::string &event : list) {
        // The line goes out from a copy of its own; should memory run out here, the run ends
        // at this line with the lines before it already written.
        const std::string line = event; // NOLINT(performance-unnecessary-copy-initialization)
        write_console_line(line);
    }
}

// A listing is its header line followed by the lines of its lists, list after list, in
// stored order: nothing is sorted, numbered or separated.
template <std::size_t... N>
void show_listing(std::string_view header, const std::string (&...lists)[N])
{
    write_console_line(header);
    (write_event_lines(lists), ...);
}
} // namespace

namespace engineering {
namespace cse {
void show_events()
{
    show_listing("Welcome to Department of CSE!", events);
}
} // namespace cse

namespace ece {
void show_events()
{
    show_listing("Welcome to Department of ECE!", events);
}
} // namespace ece

void show_events()
{
    show_listing("Welcome to School of Engineering!", cse::events, ece::events);
}
} // namespace engineering

namespace science {
namespace math {
void show_events()
{
    show_listing("Welcome to Department of Mathematics!", events);
}
} // namespace math

namespace physics {
void show_events()
{
    show_listing("Welcome to Department of Physics!", events);
}
} // namespace physics

void show_events()
{
    show_listing("Welcome to School of Science!", events, math::events, physics::events);
}
} // namespace science
