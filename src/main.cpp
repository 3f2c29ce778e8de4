// Entry of mirvale-events: greets the visitor, runs one event query and reports a read or
// write that failed.
#include "events-query.h"
#include "texts.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <streambuf>
#include <string>
#include <string_view>

namespace {
// std::cout's buffer: each flush is one write(2) of what was put since the last, made from
// here. Through the C stream stdout, std::cout's default, a flush passes six calls in
// libstdc++ and the C library on its way to write(2), here two, and returning from each right
// after a system call is slow (some 10 ns a call where it was measured, likely the kernel's
// return-predictor mitigations): a run of rejected answers, one write a line, took 1.7 times
// as long as a plain write a line. Like the C stream it writes on after a short write and
// stops at an error, which fails std::cout and leaves errno as the write left it.
class StandardOutput final : public std::streambuf {
  public:
    StandardOutput()
    {
        empty();
    }

  protected:
    int sync() override
    {
        std::string_view pending(pbase(), static_cast<std::size_t>(pptr() - pbase()));
        empty();
        while (!pending.empty()) {
            const ssize_t written = ::write(STDOUT_FILENO, pending.data(), pending.size());
            if (written <= 0) {
                return -1;
            }
            pending.remove_prefix(static_cast<std::size_t>(written));
        }
        return 0;
    }

    // std::streambuf calls it, when the buffer is full; cppcheck sees no caller.
    // cppcheck-suppress unusedFunction
    int_type overflow(int_type byte) override
    {
        if (sync() != 0) {
            return traits_type::eof();
        }
        if (traits_type::eq_int_type(byte, traits_type::eof())) {
            return traits_type::not_eof(byte);
        }
        return sputc(traits_type::to_char_type(byte));
    }

  private:
    void empty()
    {
        setp(buffer_.data(),
             std::next(buffer_.data(), static_cast<std::ptrdiff_t>(buffer_.size())));
    }

    // As large as the C stream stdout's buffer on a pipe; no line comes near it.
    static constexpr std::size_t buffer_size = 4096;
    std::array<char, buffer_size> buffer_{};
};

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
    StandardOutput output;
    std::streambuf *const stdio_output = std::cout.rdbuf(&output);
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
    // The standard streams are flushed once more at exit, when this buffer is gone.
    std::cout.rdbuf(stdio_output);
    return read_failed || write_failed ? 1 : 0;
}
