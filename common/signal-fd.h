// The signals an event loop takes in turn with everything else, from a descriptor.
#pragma once

#include <initializer_list>

namespace common {

// Blocks SIGNALS for the process and returns a descriptor that reads them, close-on-exec
// and non-blocking; -1, with errno set, if the kernel gives none.
int signal_fd(std::initializer_list<int> signals);

} // namespace common
