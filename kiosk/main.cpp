// mirvale-events-kiosk: holds a kiosk's terminal and runs one query after another on it. Each
// query is the program on a pseudo-terminal of its own, which gets only the keys the
// dialogue takes; the terminal itself stays in raw mode for the whole life of the runner, so
// that no key raises a signal, stops the output or leaves a mark between queries.
//
// usage: mirvale-events-kiosk [--program PATH] [--pause SECONDS] [--idle SECONDS]
#include "key-filter.h"
#include "school-namespaces.h"
#include "texts.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/kd.h>
#include <linux/major.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr const char *name = "mirvale-events-kiosk";

// Each query begins on a terminal as new: RIS, then what the Linux console keeps through it
// or what a terminal may not reset: the character sets G0 and G1 as ASCII with G0 shifted
// in, UTF-8, default colours, the cursor shown, wrapping on, insertion, origin and
// application modes off, the whole screen as scrolling region; the console's blanking and
// powerdown timers off, so that it never blanks; the screen and its scrollback cleared.
constexpr std::string_view fresh_screen = "\033c"
                                          "\033(B\033)B\017\033%G"
                                          "\033[0m\033[?25h\033[?7h\033[4l\033[?6l\033[r"
                                          "\033[?1l\033>\033[?5l\033[20l"
                                          "\033[9;0]\033[14;0]"
                                          "\033[H\033[2J\033[3J";

// How long the terminal may go quiet within one key's sequence of bytes before what came is
// taken as a key of its own: Escape alone, or what is left of one cut short.
constexpr auto key_gap = std::chrono::milliseconds(100);

// Keys that come this soon after the pause's text were typed before the visitor could have
// read it: nobody reads a line and answers it so fast, while a visitor's Enters typed on
// after the answer, a key that bounces, or a busy machine can bring keys this late.
constexpr auto typed_ahead = std::chrono::milliseconds(300);

// The terminal's input and output, as systemd hands it over.
constexpr int terminal_in = STDIN_FILENO;
constexpr int terminal_out = STDOUT_FILENO;

// The signals that do not concern the runner, given `action`: ignored by the runner, back to
// their defaults for the program. They are the ones a terminal or a pipe may raise, and those
// that by default would end the runner at once and leave its terminal raw, such as someone's
// stray kill -USR1: only SIGTERM, SIGINT and SIGHUP end it, and it puts the terminal back.
void set_signals(void (*action)(int))
{
    struct sigaction setting = {};
    setting.sa_handler = action;
    sigemptyset(&setting.sa_mask);
    for (const int signal : {SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM,
                             SIGVTALRM, SIGPROF, SIGIO, SIGPWR}) {
        sigaction(signal, &setting, nullptr);
    }
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
        sigaction(signal, &setting, nullptr);
    }
}

[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

// One line for the journal, with its level.
void log(const char *level, const std::string &line)
{
    // Standard error is unbuffered, and one call writes the whole line at once, which the
    // journal takes as one entry. Nothing is left to tell of a failed write to the journal.
    [[maybe_unused]] const int written =
        std::fprintf(stderr, "%s%s: %s\n", level, name, line.c_str());
}

constexpr Seconds default_pause{60};
constexpr Seconds default_idle{90};
// A second at least: a shorter pause shows no answer long enough to read, and a shorter idle
// time ends a query before anyone can answer. Some eleven days at most: more than any kiosk
// waits, and few enough for any clock.
constexpr int fewest_seconds = 1;
constexpr int most_seconds = 1000000;

struct Options {
    std::string program = MIRVALE_EVENTS_PROGRAM;
    Seconds pause = default_pause;
    Seconds idle = default_idle;
};

// Seconds as a decimal number in the range, a fraction allowed.
std::optional<Seconds> seconds(const std::string &text)
{
    double value = 0;
    const char *const end = std::next(text.data(), static_cast<std::ptrdiff_t>(text.size()));
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || !(value >= fewest_seconds) || value > most_seconds) {
        return std::nullopt;
    }
    return Seconds(value);
}

std::optional<Options> parse(const std::vector<std::string> &arguments)
{
    Options options;
    for (std::size_t i = 0; i < arguments.size(); i += 2) {
        const std::string &option = arguments[i];
        if (option != "--program" && option != "--pause" && option != "--idle") {
            log(SD_ERR, "unknown option " + option +
                            "; usage: mirvale-events-kiosk [--program PATH] [--pause SECONDS] "
                            "[--idle SECONDS]");
            return std::nullopt;
        }
        if (i + 1 == arguments.size()) {
            log(SD_ERR, "option " + option + " needs a value");
            return std::nullopt;
        }
        const std::string &value = arguments[i + 1];
        if (option == "--program") {
            options.program = value;
            continue;
        }
        const std::optional<Seconds> duration = seconds(value);
        if (!duration) {
            std::string complaint = option;
            complaint += " takes a number of seconds from " + std::to_string(fewest_seconds) +
                         " to " + std::to_string(most_seconds) + ", not \"" + value + '"';
            log(SD_ERR, complaint);
            return std::nullopt;
        }
        (option == "--pause" ? options.pause : options.idle) = *duration;
    }
    return options;
}

// --- how wide the terminal must be -----------------------------------------------------

// The longest line of a query answered with Enter: the banner, a prompt with the one
// character of its answer, a listing's event line.
std::size_t longest_answer_line()
{
    std::size_t longest =
        std::max({texts::banner.size(), texts::school_prompt.size() + 1,
                  texts::engineering_prompt.size() + 1, texts::science_prompt.size() + 1,
                  texts::school_complaint.size(), texts::invalid_department.size(),
                  texts::new_query_prompt.size()});
    auto widen = [&longest](const auto &events) {
        longest = std::accumulate(std::begin(events), std::end(events), longest,
                                  [](std::size_t most, const std::string &event) {
                                      return std::max(most, event.size());
                                  });
    };
    widen(engineering::cse::events);
    widen(engineering::ece::events);
    widen(science::events);
    widen(science::math::events);
    widen(science::physics::events);
    return longest;
}

// Ctrl-D at the school question: no answer is echoed, so the Science department question
// and "Invalid input." follow the school question on its line.
std::size_t end_of_input_line()
{
    return texts::school_prompt.size() + texts::science_prompt.size() +
           texts::invalid_department.size();
}

// The Linux console has as many columns as its mode has pixels across, over the 8 of its
// usual fonts; the first of the common modes that gives `columns`.
std::string mode_for(std::size_t columns)
{
    constexpr std::size_t font_width = 8;
    constexpr std::array<std::array<std::size_t, 2>, 5> modes = {
        {{800, 600}, {1024, 768}, {1280, 1024}, {1600, 1200}, {1920, 1080}}};
    const auto *mode = std::find_if(modes.begin(), modes.end(), [columns](const auto &each) {
        return each[0] / font_width >= columns;
    });
    if (mode == modes.end()) {
        return "no common mode gives so many columns at an 8-pixel-wide font";
    }
    return "video=" + std::to_string((*mode)[0]) + 'x' + std::to_string((*mode)[1]) +
           " on the kernel's command line gives the console " +
           std::to_string((*mode)[0] / font_width) + " columns at an 8-pixel-wide font";
}

// Whether the terminal is a Linux console: only a console answers for its keyboard's type.
bool linux_console()
{
    char keyboard = 0;
    return ::ioctl(terminal_out, KDGKBTYPE, &keyboard) == 0;
}

// How a terminal gets `columns`: on a Linux console, a wider mode or a smaller font; another
// terminal (a serial line's, a container's) is as wide as its other end makes it.
std::string widening(std::size_t columns)
{
    if (linux_console()) {
        return "a wider mode or a smaller font widens it: " + mode_for(columns) +
               ", or use setfont";
    }
    return "a terminal of " + std::to_string(columns) + " columns shows it whole";
}

// A terminal too narrow for some line is told of once, for the administrator: one whose
// answers wrap as a warning, one where only the end of input at the school question does
// as a notice. A terminal that reports no size (a serial line) is not judged.
void report_width()
{
    winsize size{};
    if (::ioctl(terminal_out, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return;
    }
    const std::size_t width = size.ws_col;
    const std::size_t answer = longest_answer_line();
    const std::size_t end_of_input = end_of_input_line();
    const std::string ctrl_d = "Ctrl-D at the school question writes a line of " +
                               std::to_string(end_of_input) + " columns";
    if (width < answer) {
        log(SD_WARNING, "the terminal is " + std::to_string(width) +
                            " columns wide, and the longest event line, " + std::to_string(answer) +
                            " columns, wraps (" + ctrl_d + "); " + widening(answer));
    } else if (width < end_of_input) {
        log(SD_NOTICE, "the terminal is " + std::to_string(width) +
                           " columns wide: every answer fits, but " + ctrl_d + ", which wraps; " +
                           widening(end_of_input));
    }
}

// --- the terminal ------------------------------------------------------------------------

// Raw mode from the first moment to the last: no key raises a signal, no flow control, no
// echo, no line editing, and the output passed as it comes (the query's own terminal has
// already turned its line ends into CR LF). The output never waits: a write takes what the
// terminal takes at once. Put back as it was at the end, less the output not yet sent, which
// a line whose output is stopped would otherwise hold the runner's end for, and with its
// output going, for whatever comes next on the terminal to write.
class RawTerminal {
  public:
    RawTerminal()
    {
        if (::tcgetattr(terminal_in, &saved_) != 0) {
            fail("standard input is no terminal");
        }
        termios raw = saved_;
        ::cfmakeraw(&raw);
        raw.c_iflag &= ~static_cast<tcflag_t>(IXOFF | IXANY);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        if (::tcsetattr(terminal_in, TCSANOW, &raw) != 0) {
            fail("tcsetattr");
        }
        flags_ = ::fcntl(terminal_out, F_GETFL);
        if (flags_ < 0 || ::fcntl(terminal_out, F_SETFL, flags_ | O_NONBLOCK) != 0) {
            fail("fcntl on the terminal");
        }
    }
    ~RawTerminal()
    {
        ::tcflush(terminal_out, TCOFLUSH);
        ::tcflow(terminal_out, TCOON);
        ::fcntl(terminal_out, F_SETFL, flags_);
        ::tcsetattr(terminal_in, TCSANOW, &saved_);
    }
    RawTerminal(const RawTerminal &) = delete;
    RawTerminal &operator=(const RawTerminal &) = delete;
    RawTerminal(RawTerminal &&) = delete;
    RawTerminal &operator=(RawTerminal &&) = delete;

  private:
    termios saved_{};
    int flags_ = 0;
};

// --- the runner's output -----------------------------------------------------------------

// The data bits of each character size; CSIZE takes no other value.
constexpr std::array<std::pair<tcflag_t, unsigned int>, 4> character_sizes = {
    {{CS5, 5}, {CS6, 6}, {CS7, 7}, {CS8, 8}}};

// Bits per second of the speeds termios names.
constexpr std::array<std::pair<speed_t, unsigned int>, 31> bauds = {{{B50, 50},
                                                                     {B75, 75},
                                                                     {B110, 110},
                                                                     {B134, 134},
                                                                     {B150, 150},
                                                                     {B200, 200},
                                                                     {B300, 300},
                                                                     {B600, 600},
                                                                     {B1200, 1200},
                                                                     {B1800, 1800},
                                                                     {B2400, 2400},
                                                                     {B4800, 4800},
                                                                     {B9600, 9600},
                                                                     {B19200, 19200},
                                                                     {B38400, 38400},
                                                                     {B57600, 57600},
                                                                     {B115200, 115200},
                                                                     {B230400, 230400},
                                                                     {B460800, 460800},
                                                                     {B500000, 500000},
                                                                     {B576000, 576000},
                                                                     {B921600, 921600},
                                                                     {B1000000, 1000000},
                                                                     {B1152000, 1152000},
                                                                     {B1500000, 1500000},
                                                                     {B2000000, 2000000},
                                                                     {B2500000, 2500000},
                                                                     {B3000000, 3000000},
                                                                     {B3500000, 3500000},
                                                                     {B4000000, 4000000},
                                                                     {B0, 0}}};

// Every pseudo-terminal starts at this speed, and a Linux console reports it too.
constexpr unsigned int default_baud = 38400;

// What the terminal is: a line whose speed tells how long its bytes take, or none.
enum class Line : std::uint8_t {
    serial, // a serial port: its speed is the line's
    pty,    // a pseudo-terminal: its speed is a line's beyond it only if set below the default
    other   // a Linux console, drawn as written, or a terminal of no known kind
};

Line line_kind()
{
    serial_struct serial{};
    if (::ioctl(terminal_out, TIOCGSERIAL, &serial) == 0) {
        return Line::serial;
    }
    struct stat status {};
    if (::fstat(terminal_out, &status) == 0 && S_ISCHR(status.st_mode) &&
        major(status.st_rdev) >= UNIX98_PTY_SLAVE_MAJOR &&
        major(status.st_rdev) < UNIX98_PTY_SLAVE_MAJOR + UNIX98_PTY_MAJOR_COUNT) {
        return Line::pty;
    }
    return Line::other;
}

// How long `count` bytes take on the terminal's line, or nothing for a terminal that has no
// line, or whose line's speed is unknown.
std::optional<Clock::duration> line_time(Line kind, std::size_t count)
{
    termios settings{};
    if (kind == Line::other || ::tcgetattr(terminal_out, &settings) != 0) {
        return std::nullopt;
    }
    const speed_t speed = ::cfgetospeed(&settings);
    const auto *baud = std::find_if(bauds.begin(), bauds.end(),
                                    [speed](const auto &each) { return each.first == speed; });
    if (baud == bauds.end() || baud->second == 0 ||
        (kind == Line::pty && baud->second >= default_baud)) {
        return std::nullopt;
    }
    // A start bit, the data bits, a parity bit if any, and one or two stop bits.
    const tcflag_t size = settings.c_cflag & CSIZE;
    const auto *data = std::find_if(character_sizes.begin(), character_sizes.end(),
                                    [size](const auto &each) { return each.first == size; });
    const unsigned int bits = 1 + data->second + ((settings.c_cflag & PARENB) != 0 ? 1 : 0) +
                              ((settings.c_cflag & CSTOPB) != 0 ? 2 : 1);
    return std::chrono::duration_cast<Clock::duration>(
        Seconds(static_cast<double>(count * bits) / baud->second));
}

// The runner's output on its terminal, which never waits for the terminal: what it does not
// take at once, while its output is stopped (Scroll Lock, flow control) or on a slow line, is
// owed and goes as the terminal takes it. What is owed is bounded; past the bound the output
// is dropped, and the next query's reset redraws the screen.
class Screen {
  public:
    Screen() : line_(line_kind()) {}

    void show(std::string_view bytes);
    // Hands on what is owed, as far as the terminal takes it.
    void flush();
    [[nodiscard]] bool owes() const
    {
        return !owed_.empty();
    }
    // For a new screen: what the old one still owes goes, unsent, and stopped output goes
    // on.
    void restart();
    // When all shown so far has reached the screen, or can have: once nothing is owed, the
    // terminal's output queue is empty, and on a line, its bytes have had the time its speed
    // takes. Nothing while that is not yet known.
    [[nodiscard]] std::optional<Clock::time_point> shown_by() const;

  private:
    Line line_;
    std::string owed_;
    // When the line has sent the bytes handed to it so far.
    Clock::time_point line_free_;
};

// More than a query's whole screen many times over.
constexpr std::size_t most_owed = 16384;

void Screen::show(std::string_view bytes)
{
    if (owed_.size() + bytes.size() > most_owed) {
        return;
    }
    owed_ += bytes;
    flush();
}

void Screen::flush()
{
    while (!owed_.empty()) {
        const ssize_t put = ::write(terminal_out, owed_.data(), owed_.size());
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && errno == EAGAIN) {
            return;
        }
        if (put <= 0) {
            fail("write to the terminal");
        }
        const auto count = static_cast<std::size_t>(put);
        owed_.erase(0, count);
        if (const std::optional<Clock::duration> time = line_time(line_, count)) {
            line_free_ = std::max(line_free_, Clock::now()) + *time;
        }
    }
}

void Screen::restart()
{
    owed_.clear();
    ::tcflush(terminal_out, TCOFLUSH);
    ::tcflow(terminal_out, TCOON);
    line_free_ = Clock::now();
}

std::optional<Clock::time_point> Screen::shown_by() const
{
    int queued = 0;
    if (owes() || (::ioctl(terminal_out, TIOCOUTQ, &queued) == 0 && queued > 0)) {
        return std::nullopt;
    }
    return std::max(line_free_, Clock::now());
}

// --- one query on a pseudo-terminal ------------------------------------------------------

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
    settings.c_cc[VERASE] = kiosk::erase;
    settings.c_cc[VEOF] = kiosk::end_of_input;
    if (::tcsetattr(slave, TCSANOW, &settings) != 0) {
        fail("tcsetattr on the query's terminal");
    }
    winsize size{};
    if (::ioctl(terminal_out, TIOCGWINSZ, &size) == 0) {
        ::ioctl(slave, TIOCSWINSZ, &size);
    }
}

// The program, started on a new pseudo-terminal as its controlling terminal, in a session of
// its own; it dies with the runner.
struct Query {
    pid_t pid = -1;
    int terminal = -1; // the pseudo-terminal's master side
};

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
    if (::pipe2(report.data(), O_CLOEXEC) != 0) {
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
    // The program has started once its end of the pipe closes with nothing written.
    int error = 0;
    ssize_t got = ::read(report[0], &error, sizeof error);
    while (got < 0 && errno == EINTR) {
        got = ::read(report[0], &error, sizeof error);
    }
    ::close(report[0]);
    if (got > 0) {
        ::waitpid(query.pid, nullptr, 0);
        ::close(query.terminal);
        errno = error;
        throw std::system_error(error, std::generic_category(), "cannot run " + program);
    }
    if (::fcntl(query.terminal, F_SETFL, O_NONBLOCK) != 0) {
        fail("fcntl");
    }
    return query;
}

void end_query(Query &query)
{
    if (query.pid > 0) {
        ::kill(query.pid, SIGKILL);
        while (::waitpid(query.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        query.pid = -1;
    }
    if (query.terminal >= 0) {
        ::close(query.terminal);
        query.terminal = -1;
    }
}

// --- the kiosk ---------------------------------------------------------------------------

class Kiosk {
  public:
    Kiosk(Options options, int signals) : options_(std::move(options)), signals_(signals) {}
    ~Kiosk()
    {
        end_query(query_);
    }
    Kiosk(const Kiosk &) = delete;
    Kiosk &operator=(const Kiosk &) = delete;
    Kiosk(Kiosk &&) = delete;
    Kiosk &operator=(Kiosk &&) = delete;

    // Runs queries until a signal ends the runner.
    void run();

  private:
    // Starting: the program runs but its school question has not shown yet, and keys go
    // nowhere. Asking: keys go to the program. Pausing: the answer stands, and only Enter,
    // Ctrl-C or Ctrl-D not typed ahead of the pause (or the time running out) begin the next
    // query.
    enum class Stage : std::uint8_t { starting, asking, pausing };

    void begin_query();
    void begin_pause();
    void forget_keys();
    void copy_output();
    void take_keys();
    void take_signal();
    void pass_on(std::string_view keys);
    void feed_program();
    void resize() const;
    // Notes when the pause's text has reached the screen, once it has.
    void see_pause_shown();
    [[nodiscard]] int poll_timeout() const;
    // What comes of time passing: a key's sequence cut short, the pause's text shown, the
    // query's or the pause's time run out.
    void keep_time();

    Options options_;
    int signals_;
    Screen screen_;
    Query query_;
    Stage stage_ = Stage::starting;
    kiosk::KeyFilter filter_;
    std::string shown_;      // the query's output until its school question has shown
    std::string to_feed_;    // keys the program's terminal has not yet taken
    bool line_open_ = false; // the last byte shown ended no line
    Clock::time_point deadline_;
    // When the pause's text reached the screen; nothing until it has.
    std::optional<Clock::time_point> pause_shown_;
    Clock::time_point last_byte_;
    bool done_ = false;
};

// Never more keys waiting for the program than a visitor could type in a while: a flood's
// excess is dropped.
constexpr std::size_t feed_limit = 4096;
// As much as one read takes from the terminal or the program.
constexpr std::size_t chunk = 4096;
// The longest poll, in milliseconds: the loop wakes at least this often.
constexpr std::chrono::milliseconds::rep longest_wait = 60000;
// How often the terminal's output queue is looked at while the pause's text is in it: no
// event tells when it empties.
constexpr std::chrono::milliseconds::rep queue_look = 10;

void Kiosk::begin_query()
{
    end_query(query_);
    // What the old screen still owes goes, and output held by a terminal's stop (the
    // console's Scroll Lock, flow control) goes on.
    screen_.restart();
    screen_.show(fresh_screen);
    line_open_ = false;
    shown_.clear();
    to_feed_.clear();
    filter_ = kiosk::KeyFilter();
    query_ = start_query(options_.program);
    stage_ = Stage::starting;
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.idle);
}

// Keys typed so far are thrown away, up to the moment before a question or the pause's
// text shows: a key typed once the question shows is the query's.
void Kiosk::forget_keys()
{
    ::tcflush(terminal_in, TCIFLUSH);
    filter_ = kiosk::KeyFilter();
}

void Kiosk::begin_pause()
{
    end_query(query_);
    std::string text;
    if (line_open_) {
        text = "\r\n";
    }
    text += texts::new_query_prompt;
    forget_keys();
    screen_.show(text);
    line_open_ = true;
    stage_ = Stage::pausing;
    pause_shown_.reset();
    see_pause_shown();
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.pause);
}

void Kiosk::see_pause_shown()
{
    if (stage_ == Stage::pausing && !pause_shown_) {
        pause_shown_ = screen_.shown_by();
    }
}

void Kiosk::copy_output()
{
    std::array<char, chunk> buffer{};
    const ssize_t got = ::read(query_.terminal, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        // Every end of the program's terminal is closed: the program has ended.
        begin_pause();
        return;
    }
    const std::string_view output(buffer.data(), static_cast<std::size_t>(got));
    if (stage_ == Stage::starting) {
        shown_ += output;
        if (shown_.find(texts::school_prompt) != std::string::npos) {
            // The question is about to show: keys typed from now on are the query's.
            forget_keys();
            stage_ = Stage::asking;
            deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.idle);
        } else if (shown_.size() > feed_limit) {
            shown_.erase(0, shown_.size() - texts::school_prompt.size());
        }
    }
    screen_.show(output);
    line_open_ = output.back() != '\n';
}

void Kiosk::take_keys()
{
    // Keys may have been thrown away since the terminal was found readable, and a read of
    // none would wait.
    pollfd waiting = {terminal_in, POLLIN, 0};
    if (::poll(&waiting, 1, 0) != 1) {
        return;
    }
    std::array<char, chunk> buffer{};
    const ssize_t got = ::read(terminal_in, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got <= 0) {
        throw std::runtime_error("the terminal has hung up");
    }
    last_byte_ = Clock::now();
    const std::string keys = filter_.keys({buffer.data(), static_cast<std::size_t>(got)});
    switch (stage_) {
    case Stage::starting:
        return;
    case Stage::asking:
        deadline_ = last_byte_ + std::chrono::duration_cast<Clock::duration>(options_.idle);
        pass_on(keys);
        return;
    case Stage::pausing:
        // Keys count from a moment after the text has reached the screen, however long the
        // line took to bring it there.
        see_pause_shown();
        if (pause_shown_ && last_byte_ >= *pause_shown_ + typed_ahead &&
            keys.find_first_of({kiosk::enter, kiosk::interrupt, kiosk::end_of_input}) !=
                std::string::npos) {
            begin_query();
        }
        return;
    }
}

void Kiosk::take_signal()
{
    signalfd_siginfo info{};
    if (::read(signals_, &info, sizeof info) != sizeof info) {
        return;
    }
    if (info.ssi_signo == SIGWINCH) {
        resize();
        return;
    }
    done_ = true;
}

// The query's terminal takes the size of the kiosk's, and the kernel tells the program.
void Kiosk::resize() const
{
    winsize size{};
    if (query_.terminal >= 0 && ::ioctl(terminal_out, TIOCGWINSZ, &size) == 0) {
        ::ioctl(query_.terminal, TIOCSWINSZ, &size);
    }
}

void Kiosk::pass_on(std::string_view keys)
{
    for (const char key : keys) {
        if (key == kiosk::interrupt) {
            begin_query();
            return;
        }
        if (to_feed_.size() >= feed_limit) {
            continue;
        }
        to_feed_ += key;
        // A second end of input after the first: the first only ends a line begun, as at a
        // terminal, and the second then ends the input itself.
        if (key == kiosk::end_of_input) {
            to_feed_ += key;
        }
    }
    feed_program();
}

void Kiosk::feed_program()
{
    if (to_feed_.empty()) {
        return;
    }
    const ssize_t put = ::write(query_.terminal, to_feed_.data(), to_feed_.size());
    if (put > 0) {
        to_feed_.erase(0, static_cast<std::size_t>(put));
    }
}

int Kiosk::poll_timeout() const
{
    auto until = deadline_;
    if (filter_.pending()) {
        until = std::min(until, last_byte_ + key_gap);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, longest_wait);
    if (stage_ == Stage::pausing && !pause_shown_ && !screen_.owes()) {
        wait = std::min(wait, queue_look);
    }
    return static_cast<int>(wait);
}

void Kiosk::run()
{
    begin_query();
    while (!done_) {
        // The terminal's output is waited for only while something is owed to it.
        std::array<pollfd, 4> fds = {{{signals_, POLLIN, 0},
                                      {terminal_in, POLLIN, 0},
                                      {screen_.owes() ? terminal_out : -1, POLLOUT, 0},
                                      {query_.terminal, POLLIN, 0}}};
        if (!to_feed_.empty()) {
            fds[3].events |= POLLOUT;
        }
        const nfds_t count = query_.terminal >= 0 ? 4 : 3;
        const int ready = ::poll(fds.data(), count, poll_timeout());
        if (ready < 0 && errno != EINTR) {
            fail("poll");
        }
        if (fds[0].revents != 0) {
            take_signal();
        }
        if (done_) {
            return;
        }
        if (fds[2].revents != 0) {
            screen_.flush();
        }
        // The program's output first, so that its end is seen before the keys that follow.
        if (count == 4 && (fds[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            copy_output();
        } else if (count == 4 && (fds[3].revents & POLLOUT) != 0) {
            feed_program();
        }
        if (fds[1].revents != 0) {
            take_keys();
        }
        keep_time();
    }
}

void Kiosk::keep_time()
{
    see_pause_shown();
    const auto now = Clock::now();
    if (filter_.pending() && now >= last_byte_ + key_gap) {
        filter_.quiet();
    }
    if (now >= deadline_) {
        begin_query();
    }
}
} // namespace

int main(int argc, char **argv)
{
    // No key can raise a signal once the terminal is raw, which comes next; the ones that
    // end the runner, and a resize of its terminal, are taken in turn with everything else.
    set_signals(SIG_IGN);
    sigset_t taken;
    sigemptyset(&taken);
    for (const int signal : {SIGTERM, SIGHUP, SIGINT, SIGWINCH}) {
        sigaddset(&taken, signal);
    }
    sigprocmask(SIG_BLOCK, &taken, nullptr);

    try {
        // Read before the terminal is raw: leaving raw mode discards the terminal's unsent
        // output, which would take a complaint about an option with it.
        const std::optional<Options> options =
            parse(std::vector<std::string>(std::next(argv), std::next(argv, argc)));
        if (!options) {
            return 2;
        }
        const RawTerminal terminal;
        const int signals = ::signalfd(-1, &taken, SFD_CLOEXEC);
        if (signals < 0) {
            fail("signalfd");
        }
        report_width();
        Kiosk kiosk(*options, signals);
        kiosk.run();
    } catch (const std::exception &error) {
        log(SD_ERR, error.what());
        return 1;
    }
    return 0;
}
