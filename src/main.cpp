// Entry of mirvale-events: greets the visitor, runs one event query and reports a read or
// write that failed.
#include "events-query.h"
#include "texts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {
// One line on standard error, as the standard tools write it, with the system's reason
// where it is known.
void report(const char *failure, int reason)
{
    std::string line = failure;
    if (reason != 0) {
        line += ": ";
        line += std::strerror(reason);
    }
    line += '\n';
    std::cerr << line;
}
} // namespace

int main()
{
    std::cout << texts::banner << std::endl;
    QueryEvents();

    // The dialogue goes on past a failed read as at the end of input, and past a failed
    // write; only here, once it is over, are the failures reported, so that neither passes
    // for success. std::cin reads through the C stream stdin, whose error indicator tells a
    // read error from the end of input.
    //
    // errno still holds the reason of the failure here, though C lets any library call set it
    // even when it succeeds. That rests on the GNU C library and libstdc++: a stream makes no
    // further system call once it has failed, and the calls that run between the failure and
    // this point leave errno as it was (glibc's stdio saves and restores it around its probe
    // of whether a stream is a terminal). When both streams failed, errno belongs to
    // whichever failed last, which nothing records, so no reason is given.
    std::cout.flush();
    const int reason = errno;
    const bool read_failed = std::ferror(stdin) != 0;
    const bool write_failed = !std::cout;
    if (read_failed) {
        report("mirvale-events: read error", write_failed ? 0 : reason);
    }
    if (write_failed) {
        report("mirvale-events: write error", read_failed ? 0 : reason);
    }
    return read_failed || write_failed ? 1 : 0;
}
