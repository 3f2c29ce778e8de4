// How many processors the server may run on: those of its affinity, and no more than its
// control group's cpu.max allows it in time.
#pragma once

#include <cstdint>

std::uint32_t processors_allowed();
