// One query: the program on a pseudo-terminal of its own.
#pragma once

#include <string>

#include <sys/types.h>

namespace kiosk {
// The program, started on a new pseudo-terminal as its controlling terminal, in a session of
// its own; it dies with the runner.
struct Query {
    pid_t pid = -1;
    int terminal = -1; // the pseudo-terminal's master side
};

Query start_query(const std::string &program);
void end_query(Query &query);
} // namespace kiosk
