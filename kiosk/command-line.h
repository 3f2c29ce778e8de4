// The runner's command line: the program it runs, the pause after an answer and the idle time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiosk {
using Seconds = std::chrono::duration<double>;

inline constexpr Seconds default_pause{60};
inline constexpr Seconds default_idle{90};

struct Options {
    std::string program = MIRVALE_EVENTS_PROGRAM;
    Seconds pause = default_pause;
    Seconds idle = default_idle;
};

// The options among `arguments` (the command line less the program's name), or nothing,
// said in the log, for arguments it cannot take.
std::optional<Options> parse(const std::vector<std::string_view> &arguments);
} // namespace kiosk
