// Every text a visitor reads, in one place for every program that shows them: the query
// program's dialogue, and what the kiosk and the network server add around it.
#pragma once

#include <string_view>

namespace texts {
// The dialogue. A prompt has no line end, so that the answer is typed on its line; the
// banner ends in a blank.
inline constexpr std::string_view banner =
    "Welcome to 30th Anniversary of MIRVALE! Check Events by Department: ";
inline constexpr std::string_view school_prompt =
    "Select the school: 1. School of Engineering; 2. School of Science:";
inline constexpr std::string_view school_complaint = "Select from 1 or 2.";
inline constexpr std::string_view engineering_prompt =
    "Select the department: 1. Department of CSE; 2. Department of ECE; 3. All:";
inline constexpr std::string_view science_prompt =
    "Select the department: 1. Department of Mathematics; 2. Department of Physics; 3. All:";
inline constexpr std::string_view invalid_department = "Invalid input.";

// The kiosk, once the answer is shown: it stays until Enter or the pause runs out. No line
// end, as for a prompt.
inline constexpr std::string_view new_query_prompt = "Press Enter for a new query.";
// The kiosk, while the dialogue's program cannot be started.
inline constexpr std::string_view unavailable = "The events guide is not available at the moment.";

// The network server's own line, to a visitor turned away at one of its bounds.
inline constexpr std::string_view busy =
    "Too many visitors at the moment: please try again in a minute.";
} // namespace texts
