// Spawns the program under test and talks to it through pipes, with deadlines so that a
// program that hangs fails its test instead of stalling the run.
#include "child-process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

extern char **environ;

namespace {
using Clock = std::chrono::steady_clock;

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
    char buffer[4096];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got > 0) {
        text.append(buffer, static_cast<std::size_t>(got));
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
    if ((input < 0 && ::pipe2(in, O_CLOEXEC) != 0) || ::pipe2(err, O_CLOEXEC) != 0 ||
        (output == Output::pipe && ::pipe2(out, O_CLOEXEC) != 0)) {
        fail("pipe2");
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    switch (output) {
    case Output::pipe:
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        break;
    case Output::full_device:
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/full", O_WRONLY, 0);
        break;
    case Output::closed:
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
        break;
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

    char program[] = MIRVALE_EVENTS_PATH;
    char *argv[] = {program, nullptr};
    const int spawned = posix_spawn(&pid_, program, &actions, &attributes, argv, environ);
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
        fail("posix_spawn " MIRVALE_EVENTS_PATH);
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

// One round of waiting on the pipes: returns false when nothing was ready in time.
bool Child::pump(int wait_ms, std::string_view *pending)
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
        return ready < 0;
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
    return true;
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

const std::string &Child::read_output(std::size_t size, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    while (out_text_.size() < size && out_ >= 0 && Clock::now() < deadline) {
        pump(milliseconds_until(deadline), nullptr);
    }
    return out_text_;
}

bool Child::output_ended(std::chrono::milliseconds timeout)
{
    read_output(std::string::npos, timeout);
    return out_ < 0;
}

Outcome Child::finish(std::chrono::milliseconds timeout)
{
    close_input();
    const auto deadline = Clock::now() + timeout;
    while ((out_ >= 0 || err_ >= 0) && Clock::now() < deadline) {
        pump(milliseconds_until(deadline), nullptr);
    }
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
