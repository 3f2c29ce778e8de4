// The runner's lines for the administrator, on standard error.
#pragma once

#include <string>

namespace kiosk {
// One line, with the journal's `level` (SD_ERR and the like) before it where standard error
// is the journal: a terminal or a file gets the line alone.
void log(const char *level, const std::string &line);
} // namespace kiosk
