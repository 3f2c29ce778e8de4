// The query's program, started on a pseudo-terminal set up as a terminal of its own, and
// ended with it.
#include "query.h"
#include "fail.h"
#include "key-filter.h"
#include "raw-terminal.h"
#include "signals.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <thread>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace kiosk {
namespace {
// The query's terminal as a terminal of its own would be: canonical, echoing, erasing with
// DEL (whole UTF-8 characters) and ending input with ^D.
void set_up_query_terminal(int slave)
{
    termios settings{};
    if (::tcgetattr(slave, &settings) != 0) {
        fail("tcgetattr on the query's terminal");
    }
    settings.c_iflag |= ICRNL | IUTF8;
    settings.c_iflag &= ~static_cast<tcflag_t>(INLCR | IGNCR | IXON | IXOFF);
    settings.c_oflag |= OPOST | ONLCR;
    settings.c_lflag |= ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | ISIG | IEXTEN;
    settings.c_cc[VERASE] = erase;
    settings.c_cc[VEOF] = end_of_input;
    settings.c_cc[VKILL] = kill_line;
    if (::tcsetattr(slave, TCSANOW, &settings) != 0) {
        fail("tcsetattr on the query's terminal");
    }
    winsize size{};
    if (::ioctl(terminal_out, TIOCGWINSZ, &size) == 0) {
        ::ioctl(slave, TIOCSWINSZ, &size);
    }
}

// What the child of the runner needs to become the query's program.
struct Launch {
    std::string program;
    int slave = -1; // the pseudo-terminal's side for the program
    pid_t runner = -1;
    int report = -1; // a pipe's end for the reason the program could not start
};

// The status of a child that could not become the program, as a shell gives it.
constexpr int cannot_run = 127;

[[noreturn]] void cannot_become_program(int report)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(cannot_run);
}

[[noreturn]] void become_program(Launch launch)
{
    if (::setsid() < 0 || ::ioctl(launch.slave, TIOCSCTTY, 0) != 0 ||
        ::dup2(launch.slave, STDIN_FILENO) < 0 || ::dup2(launch.slave, STDOUT_FILENO) < 0 ||
        ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        cannot_become_program(launch.report);
    }
    // The runner may have died before the line above took effect.
    if (::getppid() != launch.runner) {
        ::_exit(cannot_run);
    }
    set_signals(SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::array<char *, 2> argv = {launch.program.data(), nullptr};
    ::execv(launch.program.c_str(), argv.data());
    cannot_become_program(launch.report);
}

} // namespace

// Where the request is not taken (Debian 12's qemu-user refuses it to the programs it
// emulates), the runner goes on without it: the orphans go to init instead.
void adopt_orphans()
{
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Query start_query(const std::string &program)
{
    Query query;
    query.terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (query.terminal < 0 || ::grantpt(query.terminal) != 0 || ::unlockpt(query.terminal) != 0) {
        fail("posix_openpt");
    }
    constexpr std::size_t longest_name = 128;
    std::array<char, longest_name> slave_name{};
    if (::ptsname_r(query.terminal, slave_name.data(), slave_name.size()) != 0) {
        fail("ptsname_r");
    }
    const int slave = ::open(slave_name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) {
        fail("open the query's terminal");
    }
    set_up_query_terminal(slave);

    std::array<int, 2> report{};
    if (::pipe2(report.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
        fail("pipe2");
    }
    const pid_t runner = ::getpid();
    query.pid = ::fork();
    if (query.pid < 0) {
        fail("fork");
    }
    if (query.pid == 0) {
        become_program({program, slave, runner, report[1]});
    }
    ::close(slave);
    ::close(report[1]);
    query.report = report[0];
    if (::fcntl(query.terminal, F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl");
    }
    return query;
}

std::string start_failure(const Query &query)
{
    int error = 0;
    if (query.report < 0 || ::read(query.report, &error, sizeof error) != sizeof error) {
        return {};
    }
    return std::strerror(error);
}

void end_query(Query &query)
{
    if (query.pid > 0) {
        ::kill(-query.pid, SIGKILL);
        // SIGKILL ends the group at once, but for the rarest of waits in the kernel: it is
        // reaped as it ends, so that the next query begins with nothing of the last one
        // left, and waited for a moment at the most, so that no wait holds the runner.
        constexpr auto longest = std::chrono::milliseconds(100);
        constexpr auto look = std::chrono::milliseconds(1);
        const auto deadline = std::chrono::steady_clock::now() + longest;
        while (::waitpid(-query.pid, nullptr, WNOHANG) >= 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(look);
        }
        query.pid = -1;
    }
    reap(query);
    for (int *const descriptor : {&query.terminal, &query.report}) {
        if (*descriptor >= 0) {
            ::close(*descriptor);
            *descriptor = -1;
        }
    }
}

void reap_all(std::chrono::milliseconds within)
{
    constexpr auto look = std::chrono::milliseconds(5);
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(look);
    }
}

void reap(Query &query)
{
    pid_t child = 0;
    while ((child = ::waitpid(-1, nullptr, WNOHANG)) > 0) {
        // The group's number stays the program's while any of the group lives.
        if (child == query.pid) {
            ::kill(-child, SIGKILL);
            query.pid = -1;
        }
    }
}
} // namespace kiosk
