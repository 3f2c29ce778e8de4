// The runner's failures of a system call, as exceptions that end the runner with the reason.
#pragma once

#include <cerrno>
#include <system_error>

namespace kiosk {
[[noreturn]] inline void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}
} // namespace kiosk
