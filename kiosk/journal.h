// The runner's lines for the administrator, under its own name, by the common rule: a level
// only where standard error is the journal.
#pragma once

#include "log.h"

#include <string_view>

namespace kiosk {
inline constexpr std::string_view program_name = "mirvale-events-kiosk";

inline void log(common::Level level, std::string_view text)
{
    common::log(level, program_name, text);
}
} // namespace kiosk
