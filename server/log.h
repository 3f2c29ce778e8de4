// The server's lines on standard error, with their level where standard error is the
// journal, which reads it from the prefix; a terminal or a file gets the plain line.
#pragma once

#include <string_view>

enum class Level : char { warning = '4', info = '6' };

void log_line(Level level, std::string_view text);
