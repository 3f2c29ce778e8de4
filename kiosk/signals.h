// The signals that do not concern the runner.
#pragma once

namespace kiosk {
// Gives them `action`: ignored by the runner, back to their defaults for the program. They
// are the ones a terminal or a pipe may raise, and those that by default would end the runner
// at once and leave its terminal raw, such as someone's stray kill -USR1: only SIGTERM,
// SIGINT and SIGHUP end it, and it puts the terminal back.
void set_signals(void (*action)(int));
} // namespace kiosk
