// One query: the program on a pseudo-terminal of its own.
#pragma once

#include <chrono>
#include <string>

#include <sys/types.h>

namespace kiosk {
// The key that erases the line typed so far on the query's terminal, which no visitor's key
// becomes: the runner's own.
inline constexpr char kill_line = '\x15';

// The program, started on a new pseudo-terminal as its controlling terminal, in a session of
// its own; it dies with the runner. The runner is the reaper of the program's children, so
// that none outlives the query unreaped.
struct Query {
    pid_t pid = -1;
    int terminal = -1; // the pseudo-terminal's master side
    int report = -1;   // a pipe's end that holds the reason the program could not start
};

// Makes the runner the reaper of its children's orphans, where the kernel takes it.
void adopt_orphans();

// Starts the program, and returns at once: whether it could start shows once it has ended.
Query start_query(const std::string &program);

// Why the program could not start, once it has ended without starting; empty if it started.
std::string start_failure(const Query &query);

// Ends the program's whole process group and lets go of its terminal. Never waits: the
// processes are reaped as they end.
void end_query(Query &query);

// Reaps every child and orphan that has ended. Once the program is among them, what is
// left of its process group is ended too, so that its terminal closes.
void reap(Query &query);

// Reaps every child and orphan as it ends, for a while at the most: at the runner's end,
// so that what it ended does not stay behind for another to reap.
void reap_all(std::chrono::milliseconds within);
} // namespace kiosk
