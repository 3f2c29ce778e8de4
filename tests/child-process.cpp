// Spawns the program under test and talks to it through pipes, with deadlines and a bound on
// its output, so that a program that hangs or loops fails its test instead of stalling the
// run.
#include "child-process.h"
#include "command-line.h"
#include "temporary-folder.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;

// Far more than any run of the tests writes: the most is some 100 KiB of complaints.
constexpr std::size_t output_limit = 16U << 20U;

[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

int milliseconds_until(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads what is there; closes the descriptor at end of output.
void drain(int &fd, std::string &text)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
        if (text.size() > output_limit) {
            throw std::runtime_error("the program wrote more than 16 MiB: it loops");
        }
    } else if (got == 0 || errno != EINTR) {
        close_fd(fd);
    }
}
} // namespace

Child::Child(Output output, int input)
{
    // A child that ends before reading all its input must not kill the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);

    int in[2] = {input, -1};
    int out[2] = {-1, -1};
    int err[2];
    const bool output_pipe = output == Output::pipe || output == Output::reader_gone;
    if ((input < 0 && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(err, O_CLOEXEC) != 0 ||
        (output_pipe && ::pipe2(out, O_CLOEXEC) != 0)) {
        fail("pipe2");
    }
    // The test's end of the input is never blocked on: it is written only as far as the pipe
    // takes it, while the output is read, so that neither side can wait on the other.
    if (input < 0 && ::fcntl(in[1], F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl");
    }
    if (output == Output::reader_gone) {
        close_fd(out[0]);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    switch (output) {
    case Output::pipe:
    case Output::reader_gone:
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        break;
    case Output::full_device:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        break;
    case Output::closed:
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        break;
    case Output::limited_file: {
        std::string name = temporary_folder() + "/mirvale-events-output-XXXXXX";
        out[1] = ::mkostemp(name.data(), O_CLOEXEC);
        if (out[1] < 0) {
            fail("mkostemp");
        }
        ::unlink(name.c_str());
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        break;
    }
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

    // The program itself gets the default action for SIGPIPE, as from a shell.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    // The file's limit is this process's while it spawns, and an ignored SIGXFSZ stays
    // ignored in the child.
    rlimit file_size{};
    ::getrlimit(RLIMIT_FSIZE, &file_size);
    if (output == Output::limited_file) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limited{file_limit, file_size.rlim_max};
        if (::setrlimit(RLIMIT_FSIZE, &limited) != 0) {
            fail("setrlimit");
        }
    }
    // The program's command, under the target's emulator when cross-compiled.
    const CommandLine command({MIRVALE_EVENTS_COMMAND}, {});
    const int spawned =
        posix_spawnp(&pid_, command.program(), &actions, &attributes, command.argv(), environ);
    ::setrlimit(RLIMIT_FSIZE, &file_size);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    if (input < 0) {
        ::close(in[0]);
    }
    ::close(err[1]);
    if (out[1] >= 0) {
        ::close(out[1]);
    }
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    if (spawned != 0) {
        pid_ = -1;
        errno = spawned;
        fail("posix_spawn");
    }
}

Child::~Child()
{
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    close_fd(in_);
    close_fd(out_);
    close_fd(err_);
}

// One round of waiting on the pipes, for at most `wait_ms`.
void Child::pump(int wait_ms, std::string_view *pending)
{
    pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {-1, POLLOUT, 0}};
    if (pending != nullptr && !pending->empty()) {
        fds[2].fd = in_;
    }
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) {
        fail("poll");
    }
    if (ready <= 0) {
        return;
    }
    if (fds[0].revents != 0) {
        drain(out_, out_text_);
    }
    if (fds[1].revents != 0) {
        drain(err_, err_text_);
    }
    if (fds[2].revents != 0) {
        const ssize_t put = ::write(in_, pending->data(), pending->size());
        if (put >= 0) {
            pending->remove_prefix(static_cast<std::size_t>(put));
        } else if (errno == EPIPE) {
            pending->remove_prefix(pending->size()); // the child has stopped reading
        } else if (errno != EINTR && errno != EAGAIN) {
            fail("write");
        }
    }
}

void Child::write(std::string_view input)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!input.empty()) {
        if (Clock::now() >= deadline) {
            throw std::runtime_error("the program did not take its input in time");
        }
        pump(milliseconds_until(deadline), &input);
    }
}

void Child::close_input()
{
    close_fd(in_);
}

void Child::pump_while(std::chrono::milliseconds timeout, const std::function<bool()> &go_on)
{
    const auto deadline = Clock::now() + timeout;
    while (go_on() && Clock::now() < deadline) {
        pump(milliseconds_until(deadline), nullptr);
    }
}

const std::string &Child::read_output(std::string_view expected, std::chrono::milliseconds timeout)
{
    // On course while what has come is a proper beginning of what is expected.
    pump_while(timeout, [&] {
        return out_ >= 0 && out_text_.size() < expected.size() &&
               expected.substr(0, out_text_.size()) == out_text_;
    });
    return out_text_;
}

bool Child::output_ended(std::chrono::milliseconds timeout)
{
    pump_while(timeout, [&] { return out_ >= 0; });
    return out_ < 0;
}

Outcome Child::finish(std::chrono::milliseconds timeout)
{
    close_input();
    pump_while(timeout, [&] { return out_ >= 0 || err_ >= 0; });
    if (out_ >= 0 || err_ >= 0) {
        throw std::runtime_error("the program did not end in time");
    }
    int wait_status = 0;
    if (::waitpid(pid_, &wait_status, 0) != pid_) {
        fail("waitpid");
    }
    pid_ = -1;
    const int status =
        WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
    return {out_text_, err_text_, status};
}

Outcome run_program(std::string_view input, Output output)
{
    Child child(output);
    child.write(input);
    return child.finish(std::chrono::seconds(10));
}
