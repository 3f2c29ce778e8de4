// The longest line the catalogue writes, for those who size a screen for it.
#pragma once

#include <cstddef>

// The length in bytes of the longest event line of all five event lists.
std::size_t longest_event_line();
