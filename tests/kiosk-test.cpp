// The kiosk runner end to end, on a pseudo-terminal pair that the test holds as the kiosk's
// terminal: the runner gets the terminal's side, with the built program as its query; the
// test types at the other side and reads what the screen would show.
#include "case-name.h"
#include "command-line.h"
#include "expected-output.h"
#include "temporary-folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <ostream>
#include <poll.h>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <system_error>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {
using namespace std::chrono_literals;
using namespace std::string_literals;

// A file of this test's own: under TMPDIR or the build tree, named for this process too, so
// that test runs side by side never share one.
std::string scratch_path(const std::string &name)
{
    return temporary_folder() + "/" + name + "-" + std::to_string(::getpid());
}
using Clock = std::chrono::steady_clock;

// What the screen gets: the program's texts with the terminal's line ends.
std::string on_screen(std::string text)
{
    std::string shown;
    for (const char c : text) {
        if (c == '\n') {
            shown += '\r';
        }
        shown += c;
    }
    return shown;
}

const std::string banner = on_screen(expected::banner);
const std::string school_prompt = expected::school_prompt;
const std::string complaint = on_screen(expected::complaint);
const std::string engineering_prompt = expected::engineering_prompt;
const std::string science_prompt = expected::science_prompt;
const std::string invalid = on_screen(expected::invalid);
const std::string pause_prompt = "Press Enter for a new query.";
// Keys that come this soon after the pause shows count as typed ahead of it.
constexpr auto typed_ahead = 300ms;
// Long enough after the pause shows for a key to count as typed in it.
constexpr auto pause_settled = typed_ahead + 100ms;
// A query begins with a terminal reset and the screen and scrollback cleared; the test knows
// the beginning and the end of the runner's sequence.
const std::string reset = "\033c";
const std::string cleared = "\033[H\033[2J\033[3J";

// The complaints in SHOWN. The terminal may echo what was typed (the letter x, "1", a line's
// end) within a complaint's line, just before its end: counted without those characters.
std::size_t complaints_in(std::string shown)
{
    const auto echo = [](char c) { return c == 'x' || c == '1' || c == '\r' || c == '\n'; };
    std::string bare = complaint;
    bare.erase(std::remove_if(bare.begin(), bare.end(), echo), bare.end());
    shown.erase(std::remove_if(shown.begin(), shown.end(), echo), shown.end());
    std::size_t count = 0;
    for (std::size_t at = shown.find(bare); at != std::string::npos;
         at = shown.find(bare, at + bare.size())) {
        ++count;
    }
    return count;
}

[[noreturn]] void fail(const char *what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

int milliseconds_until(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// The kiosk's terminal and the runner on it, its standard error the journal's stream as
// systemd names it, unless `journal` is false.
class Kiosk {
  public:
    explicit Kiosk(std::vector<std::string> options, unsigned short columns = 200,
                   bool journal = true)
    {
        terminal_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (terminal_ < 0 || ::grantpt(terminal_) != 0 || ::unlockpt(terminal_) != 0) {
            fail("posix_openpt");
        }
        const winsize size{40, columns, 0, 0};
        ::ioctl(terminal_, TIOCSWINSZ, &size);
        std::array<char, 128> name{};
        if (::ptsname_r(terminal_, name.data(), name.size()) != 0) {
            fail("ptsname_r");
        }
        name_ = name.data();
        std::array<int, 2> errors{};
        if (::pipe2(errors.data(), O_CLOEXEC) != 0) {
            fail("pipe2");
        }
        // The runner's command, under the target's emulator when cross-compiled.
        const CommandLine command({MIRVALE_KIOSK_COMMAND, "--program", MIRVALE_KIOSK_PROGRAM},
                                  options);
        struct stat errors_file = {};
        ::fstat(errors[1], &errors_file);
        const std::string stream =
            std::to_string(errors_file.st_dev) + ':' + std::to_string(errors_file.st_ino);

        // As systemd starts it: a session of its own, the terminal its controlling terminal
        // and its standard input and output, standard error apart.
        pid_ = ::fork();
        if (pid_ < 0) {
            fail("fork");
        }
        if (pid_ == 0) {
            ::setsid();
            const int slave = ::open(name.data(), O_RDWR);
            if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) {
                ::_exit(126);
            }
            ::dup2(slave, STDIN_FILENO);
            ::dup2(slave, STDOUT_FILENO);
            ::dup2(errors[1], STDERR_FILENO);
            ::close(slave);
            std::signal(SIGPIPE, SIG_DFL);
            // Where it is not the journal, the stream named is some other file's.
            ::setenv("JOURNAL_STREAM", journal ? stream.c_str() : "0:0", 1);
            ::execvp(command.program(), command.argv());
            ::_exit(127);
        }
        ::close(errors[1]);
        errors_ = errors[0];
        ::fcntl(terminal_, F_SETFL, O_NONBLOCK);
        ::fcntl(errors_, F_SETFL, O_NONBLOCK);
    }

    ~Kiosk()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(terminal_);
        if (errors_ >= 0) {
            ::close(errors_);
        }
        if (runners_side_ >= 0) {
            ::close(runners_side_);
        }
    }
    Kiosk(const Kiosk &) = delete;
    Kiosk &operator=(const Kiosk &) = delete;

    // Types `keys` in one write, as a terminal sends the bytes of one key, reading the
    // screen meanwhile so that neither side can block the other.
    void type(std::string_view keys)
    {
        const auto deadline = Clock::now() + 10s;
        while (!keys.empty()) {
            if (Clock::now() >= deadline) {
                throw std::runtime_error("the runner took no keys for 10 s");
            }
            pump(50, &keys);
        }
    }

    // Waits for `text` to show after what has been read; returns what showed up to its end
    // and reads on from there. An empty result means it did not show in time.
    std::string await(std::string_view text, std::chrono::milliseconds timeout = 5s)
    {
        const auto deadline = Clock::now() + timeout;
        std::size_t found = std::string::npos;
        while ((found = screen_.find(text, mark_)) == std::string::npos &&
               Clock::now() < deadline) {
            pump(milliseconds_until(deadline), nullptr);
        }
        if (found == std::string::npos) {
            ADD_FAILURE() << "did not show within " << timeout.count() << " ms: \"" << text
                          << "\"; after the last step it shows: \"" << screen_.substr(mark_) << '"';
            return {};
        }
        const std::size_t end = found + text.size();
        std::string shown = screen_.substr(mark_, end - mark_);
        mark_ = end;
        return shown;
    }

    // What shows within `time` after what has been read, all of it read.
    std::string within(std::chrono::milliseconds time)
    {
        const auto deadline = Clock::now() + time;
        while (Clock::now() < deadline) {
            pump(milliseconds_until(deadline), nullptr);
        }
        std::string shown = screen_.substr(mark_);
        mark_ = screen_.size();
        return shown;
    }

    // Reads until nothing new has shown for `time`: the runner has taken the keys typed so
    // far, and whatever they began has shown, however slowly (under an emulator) it comes.
    std::string until_quiet(std::chrono::milliseconds time)
    {
        const auto deadline = Clock::now() + 30s;
        auto quiet_since = Clock::now();
        std::size_t seen = screen_.size();
        while (Clock::now() - quiet_since < time && Clock::now() < deadline) {
            pump(10, nullptr);
            if (screen_.size() != seen) {
                seen = screen_.size();
                quiet_since = Clock::now();
            }
        }
        std::string shown = screen_.substr(mark_);
        mark_ = screen_.size();
        return shown;
    }
    void settle(std::chrono::milliseconds time)
    {
        until_quiet(time);
    }

    // A fresh query: the reset, what the Linux console needs beyond it, the screen and its
    // scrollback cleared, then the greeting and the school question alone.
    void await_new_query(std::chrono::milliseconds timeout = 5s)
    {
        const std::string shown = await(school_prompt, timeout);
        const std::size_t begins = shown.rfind(reset);
        ASSERT_NE(begins, std::string::npos) << "no reset before the query: \"" << shown << '"';
        const std::string fresh = cleared + banner + school_prompt;
        ASSERT_GE(shown.size(), begins + fresh.size());
        EXPECT_EQ(shown.substr(shown.size() - fresh.size()), fresh);
        const std::string settings = shown.substr(begins, shown.size() - fresh.size() - begins);
        for (const char *setting : {"\033(B", "\033)B", "\017", "\033[0m", "\033[?25h", "\033[?7h",
                                    "\033[9;0]", "\033[14;0]", "\033[?1049l", "\033]2;\007"}) {
            EXPECT_NE(settings.find(setting), std::string::npos)
                << "the reset lacks " << setting + 1;
        }
    }

    // The runner's standard error, all of it so far.
    std::string errors()
    {
        std::array<char, 4096> buffer{};
        ssize_t got = 0;
        while ((got = ::read(errors_, buffer.data(), buffer.size())) > 0) {
            errors_text_.append(buffer.data(), static_cast<std::size_t>(got));
        }
        return errors_text_;
    }

    // The settings of the terminal, which both sides share.
    termios settings() const
    {
        termios now{};
        ::tcgetattr(terminal_, &now);
        return now;
    }

    pid_t pid() const
    {
        return pid_;
    }

    // Stops or restarts the output of the runner's side, as the console's Scroll Lock or a
    // serial line's flow control does.
    void stop_output()
    {
        flow(TCOOFF);
    }
    void restart_output()
    {
        flow(TCOON);
    }

    // From now on the screen is at the other end of a line of `baud`: the terminal reports
    // that speed, and each byte shows only once the line has had the time to bring it. A
    // `baud` of 0 leaves the screen the terminal itself, whatever speed it reports.
    void set_line(speed_t speed, unsigned int baud)
    {
        termios line = settings();
        ::cfsetospeed(&line, speed);
        ::cfsetispeed(&line, speed);
        if (::tcsetattr(terminal_, TCSANOW, &line) != 0) {
            fail("tcsetattr");
        }
        // A start bit, eight data bits, a stop bit.
        bytes_per_second_ = baud / 10.0;
    }

    // Whether a byte written on the runner's side, now that the runner has ended, gets
    // through: whether the terminal's output goes.
    bool output_goes()
    {
        const int side = runners_side();
        const int flags = ::fcntl(side, F_GETFL);
        ::fcntl(side, F_SETFL, flags | O_NONBLOCK);
        const bool written = ::write(side, "x", 1) == 1;
        ::fcntl(side, F_SETFL, flags);
        return written && within(100ms).find('x') != std::string::npos;
    }

    // Hangs up the runner's side, as a serial line's lost carrier does: every descriptor of
    // it is cut, and the terminal stays, to be opened again. False where that is not
    // allowed here.
    bool hang_up_line()
    {
        const int side = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        const bool hung = side >= 0 && ::ioctl(side, TIOCVHANGUP, 0) == 0;
        if (side >= 0) {
            ::close(side);
        }
        return hung;
    }

    // Closes the test's side of the terminal, as a terminal emulator's window closed does.
    void close_terminal()
    {
        ::close(terminal_);
        terminal_ = -1;
    }

    void resize(unsigned short rows, unsigned short columns)
    {
        const winsize size{rows, columns, 0, 0};
        if (::ioctl(terminal_, TIOCSWINSZ, &size) != 0) {
            fail("TIOCSWINSZ");
        }
    }

    // The program of the current query: the runner's only child.
    pid_t query() const
    {
        const std::string path =
            "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        FILE *children = std::fopen(path.c_str(), "r");
        if (children == nullptr) {
            return -1;
        }
        long child = -1;
        if (std::fscanf(children, "%ld", &child) != 1) {
            child = -1;
        }
        std::fclose(children);
        return static_cast<pid_t>(child);
    }

    // The size of the query's own terminal, or nothing if it cannot be had.
    std::optional<winsize> query_size() const
    {
        const std::string path = "/proc/" + std::to_string(query()) + "/fd/0";
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            return std::nullopt;
        }
        winsize size{};
        const bool got = ::ioctl(fd, TIOCGWINSZ, &size) == 0;
        ::close(fd);
        return got ? std::optional<winsize>(size) : std::nullopt;
    }

    // How many bytes the runner has read so far, from its terminal and from its query's.
    unsigned long long read_by_runner() const
    {
        const std::string path = "/proc/" + std::to_string(pid_) + "/io";
        FILE *io = std::fopen(path.c_str(), "r");
        unsigned long long read = 0;
        if (io == nullptr || std::fscanf(io, "rchar: %llu", &read) != 1) {
            ADD_FAILURE() << "cannot read " << path;
        }
        if (io != nullptr) {
            std::fclose(io);
        }
        return read;
    }

    // Sends `signal` and waits for the runner to end; its exit status, or 128 + the signal
    // that ended it, or -1 if it did not end in time.
    int end(int signal)
    {
        ::kill(pid_, signal);
        const auto deadline = Clock::now() + 5s;
        int status = 0;
        while (Clock::now() < deadline) {
            pump(10, nullptr);
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        return -1;
    }

  private:
    // The runner's side of the terminal, opened here too.
    int runners_side()
    {
        if (runners_side_ < 0) {
            runners_side_ = ::open(name_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        }
        if (runners_side_ < 0) {
            fail("open the runner's side");
        }
        return runners_side_;
    }

    void flow(int action)
    {
        if (::tcflow(runners_side(), action) != 0) {
            fail("tcflow on the runner's side");
        }
    }

    // Bytes read come down the line, if there is one, before they show.
    void receive(std::string_view bytes)
    {
        if (bytes_per_second_ == 0) {
            screen_ += bytes;
            return;
        }
        const auto now = Clock::now();
        const auto starts = on_line_.empty() ? now : std::max(now, line_free_);
        on_line_.push_back({starts, std::string(bytes)});
        line_free_ = starts + line_time(bytes.size());
    }

    Clock::duration line_time(std::size_t count) const
    {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(static_cast<double>(count) / bytes_per_second_));
    }

    // Shows what the line has brought by now.
    void bring()
    {
        const auto now = Clock::now();
        while (!on_line_.empty()) {
            Sent &first = on_line_.front();
            const double sent =
                std::chrono::duration<double>(now - first.starts).count() * bytes_per_second_;
            const auto count =
                std::min(first.bytes.size(), static_cast<std::size_t>(std::max(sent, 0.0)));
            screen_.append(first.bytes, 0, count);
            first.bytes.erase(0, count);
            first.starts += line_time(count);
            if (!first.bytes.empty()) {
                return;
            }
            on_line_.erase(on_line_.begin());
        }
    }

    void pump(int wait_ms, std::string_view *keys)
    {
        pollfd fds[1] = {{terminal_, POLLIN, 0}};
        if (keys != nullptr && !keys->empty()) {
            fds[0].events |= POLLOUT;
        }
        if (::poll(fds, 1, on_line_.empty() ? wait_ms : std::min(wait_ms, 1)) < 0 &&
            errno != EINTR) {
            fail("poll");
        }
        if ((fds[0].revents & POLLIN) != 0) {
            std::array<char, 65536> buffer{};
            const ssize_t got = ::read(terminal_, buffer.data(), buffer.size());
            if (got > 0) {
                receive({buffer.data(), static_cast<std::size_t>(got)});
            }
        }
        bring();
        if ((fds[0].revents & POLLOUT) != 0) {
            const ssize_t put = ::write(terminal_, keys->data(), keys->size());
            if (put > 0) {
                keys->remove_prefix(static_cast<std::size_t>(put));
            }
        }
        if ((fds[0].revents & POLLHUP) != 0) {
            // The runner's end is closed: nothing more will come.
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
    }

    // Bytes on the line, from when the line begins to send them.
    struct Sent {
        Clock::time_point starts;
        std::string bytes;
    };

    pid_t pid_ = -1;
    int terminal_ = -1;
    std::string name_;      // of the runner's side
    int runners_side_ = -1; // opened to stop its output
    int errors_ = -1;
    double bytes_per_second_ = 0; // of the line, or 0 for none
    std::vector<Sent> on_line_;
    Clock::time_point line_free_;
    std::string screen_;
    std::size_t mark_ = 0;
    std::string errors_text_;
};

// Why the runner cannot be tried here, if it cannot: it needs pseudo-terminals, which a
// root without a devpts file system at /dev/pts (a bare chroot) lacks, and the test finds the
// runner's query in /proc.
std::string unusable_here()
{
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0) {
        return std::string("no pseudo-terminal can be opened here (") + std::strerror(errno) +
               "): the runner needs a devpts file system at /dev/pts";
    }
    ::close(terminal);
    if (::access("/proc/self/stat", R_OK) != 0) {
        return "no /proc here, where the test finds the runner's query";
    }
    return {};
}

// Tests of the runner, each skipped, saying why, where it cannot run.
class OnATerminal : public ::testing::Test {
  protected:
    void SetUp() override
    {
        const std::string why = unusable_here();
        if (!why.empty()) {
            GTEST_SKIP() << why;
        }
    }
};

// A kiosk at its first query, with a pause and an idle time long enough never to end a step
// of a test by themselves.
class KioskTest : public OnATerminal {
  protected:
    void SetUp() override
    {
        OnATerminal::SetUp();
        if (IsSkipped()) {
            return;
        }
        kiosk.emplace(std::vector<std::string>{"--pause", "30", "--idle", "30"});
        kiosk->await_new_query();
    }

    // Types `keys` and expects the screen to show `shown` next, up to its end; a step that
    // ends at the pause waits until it takes keys.
    void step(std::string_view keys, const std::string &shown)
    {
        kiosk->type(keys);
        EXPECT_EQ(kiosk->await(shown), shown);
        if (shown.size() >= pause_prompt.size() &&
            shown.compare(shown.size() - pause_prompt.size(), pause_prompt.size(), pause_prompt) ==
                0) {
            EXPECT_EQ(kiosk->within(pause_settled), "");
        }
    }

    enum class Stage { school, department, pause };

    // From a new query to `stage`: the department question of Engineering, or the pause after
    // the ECE listing.
    void reach(Stage stage)
    {
        if (stage != Stage::school) {
            step("1\r", "1\r\n" + engineering_prompt);
        }
        if (stage == Stage::pause) {
            step("2\r", "2\r\n" + on_screen(expected::ece) + pause_prompt);
        }
    }

    std::optional<Kiosk> kiosk;
};

TEST_F(KioskTest, AnswersAQueryThenPauses)
{
    step("1\r", "1\r\n" + engineering_prompt);
    step("3\r", "3\r\n" + on_screen(expected::engineering) + pause_prompt);
    kiosk->type("\r");
    kiosk->await_new_query();
    step("2\r", "2\r\n" + science_prompt);
    step("3\r", "3\r\n" + on_screen(expected::science) + pause_prompt);
}

// --- each key at each stage --------------------------------------------------------------

struct IgnoredKey {
    const char *name;
    std::string bytes;
};

// Keys that do nothing, each as a terminal sends it. Escape and the Alt combinations end on
// a byte that could begin more, so that the runner must wait for the terminal to go quiet.
const std::vector<IgnoredKey> ignored_keys = {
    {"CursorUp", "\033[A"},
    {"CursorLeftInApplicationMode", "\033OD"},
    {"CtrlCursorRight", "\033[1;5C"},
    {"F1", "\033OP"},
    {"F5", "\033[15~"},
    {"F12", "\033[24~"},
    {"LinuxConsoleF1", "\033[[A"},
    {"PageDown", "\033[6~"},
    {"Escape", "\033"},
    {"EscapeTwice", "\033\033"},
    {"AltX", "\033x"},
    {"AltDigit", "\0332"},
    {"AltLeftBracket", "\033["},
    {"Invisible", "\033[8m"},
    {"Colour", "\033[31;43m"},
    {"LineDrawing", "\033(0"},
    {"LineDrawingAsG1", "\033)0"},
    {"ScreenAlignment", "\033#8"},
    {"ShiftOut", "\016"},
    {"ClearScreen", "\033[2J"},
    {"TerminalReset", "\033c"},
    {"CtrlZ", "\x1a"},
    {"CtrlBackslash", "\x1c"},
    {"CtrlS", "\x13"},
    {"CtrlQ", "\x11"},
    {"CtrlU", "\x15"},
    {"CtrlW", "\x17"},
    {"CtrlV", "\x16"},
    {"CtrlR", "\x12"},
    {"CtrlA", "\x01"},
    {"CtrlG", "\x07"},
    {"Null", "\0"s},
    {"C1ControlInUtf8", "\xc2\x9b"},
    {"C1ControlAsByte", "\x9b"},
    {"LeadByteAlone", "\xc3"},
    {"CharacterCutShort", "\xe2\x82"},
    {"StrayContinuation", "\xa9"},
    {"Overlong", "\xc0\xb1"},
    {"ByteFF", "\xff"},
    {"RightToLeftOverride", "\xe2\x80\xae"},
};

// Long enough for the runner to take a pending Escape as a key of its own.
constexpr auto quiet = 250ms;

TEST_F(KioskTest, IgnoredKeysAtTheSchoolQuestion)
{
    for (const IgnoredKey &key : ignored_keys) {
        SCOPED_TRACE(key.name);
        kiosk->type(key.bytes);
        std::this_thread::sleep_for(quiet);
        // Neither an answer nor a mark on the screen: the next key is the first the program
        // sees, and its echo is all that shows before its complaint.
        kiosk->type("x\r");
        EXPECT_EQ(kiosk->await(complaint), "x\r\n" + complaint);
    }
}

TEST_F(KioskTest, IgnoredKeysAtTheDepartmentQuestion)
{
    for (const IgnoredKey &key : ignored_keys) {
        SCOPED_TRACE(key.name);
        reach(Stage::department);
        kiosk->type(key.bytes);
        std::this_thread::sleep_for(quiet);
        step("2\r", "2\r\n" + on_screen(expected::ece) + pause_prompt);
        kiosk->type("\r");
        kiosk->await_new_query();
    }
}

TEST_F(KioskTest, IgnoredKeysInThePause)
{
    reach(Stage::pause);
    for (const IgnoredKey &key : ignored_keys) {
        kiosk->type(key.bytes);
    }
    kiosk->type("2\t \x7f\b");
    // Nothing shows, and the pause stays.
    EXPECT_EQ(kiosk->within(2 * quiet), "");
    kiosk->type("\r");
    kiosk->await_new_query();
    // The keys of the pause are not the next query's either.
    step("1\r", "1\r\n" + engineering_prompt);
}

// Backspace as most terminals send it.
const std::string del = "\x7f";

// Keys that reach the program as typed, and what the terminal's line discipline makes of
// them at the school question.
struct TypedKey {
    const char *name;
    std::string keys;
    std::string shown; // after the school question
    // The echo of a line typed ahead, which comes before the program answers the first as
    // a rule, but may come among its answers, or after them, when the program is quick.
    std::string ahead = {};
};

// A failure names the case rather than dump its bytes.
void PrintTo(const TypedKey &each, std::ostream *out)
{
    *out << each.name;
}

class TypedKeys : public KioskTest, public ::testing::WithParamInterface<TypedKey> {};

TEST_P(TypedKeys, ReachTheProgramAsTyped)
{
    kiosk->type(GetParam().keys);
    std::string shown = kiosk->await(science_prompt);
    std::string expected = GetParam().shown + science_prompt;
    // Wherever the echo of the line typed ahead came, the rest is as typed.
    for (std::string *text : {&shown, &expected}) {
        const std::size_t ahead =
            GetParam().ahead.empty() ? std::string::npos : text->find(GetParam().ahead);
        if (ahead != std::string::npos) {
            text->erase(ahead, GetParam().ahead.size());
        }
    }
    EXPECT_EQ(shown, expected);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheSchoolQuestion, TypedKeys,
    ::testing::Values(
        TypedKey{"Digit", "2\r", "2\r\n"},
        // The terminal echoes a line typed ahead before the program answers the first.
        TypedKey{"Letter", "a\r2\r", "a\r\n2\r\n" + complaint, "2\r\n"},
        // A letter of two bytes is two answers to the program.
        TypedKey{"LetterOfTwoBytes", "\xc3\xa9\r2\r", "\xc3\xa9\r\n2\r\n" + complaint + complaint,
                 "2\r\n"},
        TypedKey{"Tab", "\t2\r", "\t2\r\n"}, TypedKey{"EnterAsLineFeed", "2\n", "2\r\n"},
        TypedKey{"BackspaceAsDel", "x" + del + "2\r", "x\b \b2\r\n"},
        TypedKey{"BackspaceAsCtrlH", "x\b2\r", "x\b \b2\r\n"},
        // The whole letter goes at once, as one character of the line.
        TypedKey{"BackspaceAfterLetterOfTwoBytes", "\xc3\xa9" + del + "2\r", "\xc3\xa9\b \b2\r\n"},
        // Nothing to erase: the question stays.
        TypedKey{"BackspaceOnEmptyLine", del + del + "2\r", "2\r\n"},
        TypedKey{"EnterAlone", "\r\r2\r", "\r\n\r\n2\r\n"}),
    case_name<TypedKey>);

// What a terminal may send that shows nothing as typed, or not as the program reads it:
// none of it reaches the program, so that the answer after it is the first thing the program
// reads. A string's digits would answer the school question; a character that shows nothing,
// or takes two columns, would be a complaint the visitor cannot account for.
class NothingTyped : public KioskTest, public ::testing::WithParamInterface<IgnoredKey> {};

// A failure names the case rather than dump its bytes.
void PrintTo(const IgnoredKey &each, std::ostream *out)
{
    *out << each.name;
}

TEST_P(NothingTyped, ReachesTheProgram)
{
    kiosk->type(GetParam().bytes);
    kiosk->type("1\r");
    EXPECT_EQ(kiosk->await(engineering_prompt), "1\r\n" + engineering_prompt);
}

INSTANTIATE_TEST_SUITE_P(
    AtTheSchoolQuestion, NothingTyped,
    ::testing::Values(
        IgnoredKey{"TitleString", "\033]2;2 title\033\\"},
        IgnoredKey{"TitleStringEndedByBell", "\033]0;2\a"},
        IgnoredKey{"DeviceControlString", "\033P2$r0m\033\\"},
        IgnoredKey{"ApplicationProgramCommand", "\033_2\033\\"},
        IgnoredKey{"PrivacyMessage", "\033^2\033\\"}, IgnoredKey{"StartOfString", "\033X2\033\\"},
        IgnoredKey{"TitleStringInC1", "\xc2\x9d"
                                      "2;2\xc2\x9c"},
        IgnoredKey{"SoftHyphen", "\xc2\xad"}, IgnoredKey{"CombiningGraphemeJoiner", "\xcd\x8f"},
        IgnoredKey{"ArabicLetterMark", "\xd8\x9c"},
        IgnoredKey{"HangulChoseongFiller", "\xe1\x85\x9f"},
        IgnoredKey{"MongolianVowelSeparator", "\xe1\xa0\x8e"},
        IgnoredKey{"HangulFiller", "\xe3\x85\xa4"},
        IgnoredKey{"VariationSelector16", "\xef\xb8\x8f"},
        IgnoredKey{"HalfwidthHangulFiller", "\xef\xbe\xa0"},
        IgnoredKey{"VariationSelector17", "\xf3\xa0\x84\x80"},
        IgnoredKey{"LoneCombiningMark", "\xcc\x81"},
        // Backspace erases one column, and the program's line loses the whole
        // character: half of a wide one would stay on the screen.
        IgnoredKey{"IdeographThenBackspace", "\xe4\xb8\xad\x7f"},
        IgnoredKey{"FullwidthDigit", "\xef\xbc\x92"}, IgnoredKey{"Emoji", "\xf0\x9f\x98\x80"},
        // The C1 controls as bytes of their own and in UTF-8, and a mouse report.
        IgnoredKey{"TitleStringAsBytes", "\x9d"
                                         "0;evil\x07"},
        IgnoredKey{"DeviceControlStringAsBytes", "\x90"
                                                 "1$r0m\x9c"},
        IgnoredKey{"CursorUpAfterCsiAsByte", "\x9b"
                                             "A"},
        IgnoredKey{"F1AfterSs3AsByte", "\x8f"
                                       "P"},
        IgnoredKey{"CtrlCursorUpAfterCsiInUtf8", "\xc2\x9b"
                                                 "1;5A"},
        IgnoredKey{"MouseReport", "\033[M 22"}),
    case_name<IgnoredKey>);

// --- Ctrl-C and Ctrl-D -------------------------------------------------------------------

TEST_F(KioskTest, CtrlCBeginsTheNextQuery)
{
    for (const Stage stage : {Stage::school, Stage::department, Stage::pause}) {
        SCOPED_TRACE(static_cast<int>(stage));
        reach(stage);
        // A line begun, for the new query not to inherit.
        kiosk->type("7");
        const pid_t before = kiosk->query();
        kiosk->type("\x03");
        kiosk->await_new_query();
        EXPECT_NE(kiosk->query(), before);
        step("2\r", "2\r\n" + science_prompt);
        kiosk->type("\x03");
        kiosk->await_new_query();
    }
}

TEST_F(KioskTest, CtrlDEndsTheInputThenPauses)
{
    // At the school question: the Science question and "Invalid input." on its line.
    step("\x04", science_prompt + invalid + pause_prompt);
    kiosk->type("\r");
    kiosk->await_new_query();
    // With an answer begun on the line: the line, then the end of input.
    step("1\x04", "1" + engineering_prompt + invalid + pause_prompt);
    kiosk->type("\r");
    kiosk->await_new_query();
    // At the department question, with and without an answer begun.
    reach(Stage::department);
    step("\x04", invalid + pause_prompt);
    kiosk->type("\r");
    kiosk->await_new_query();
    reach(Stage::department);
    step("3\x04", "3" + on_screen(expected::engineering) + pause_prompt);
    // In the pause: the next query.
    kiosk->type("\x04");
    kiosk->await_new_query();
}

// --- between queries ---------------------------------------------------------------------

TEST_F(KioskTest, EnterInThePauseBeginsTheNextQueryAtOnce)
{
    reach(Stage::pause);
    const auto pressed = Clock::now();
    kiosk->type("\r");
    kiosk->await_new_query(500ms);
    EXPECT_LT(Clock::now() - pressed, 500ms);
}

// `shown` less the empty lines it holds, each ended by CR LF: how many, and what is left.
std::pair<int, std::string> without_empty_lines(const std::string &shown)
{
    int empty = 0;
    std::string rest;
    std::size_t begins = 0;
    for (std::size_t end = 0; (end = shown.find("\r\n", begins)) != std::string::npos;
         begins = end + 2) {
        if (end == begins) {
            ++empty;
        } else {
            rest.append(shown, begins, end + 2 - begins);
        }
    }
    return {empty, rest + shown.substr(begins)};
}

TEST_F(KioskTest, KeysTypedAheadDoNotEndThePause)
{
    // The lines after the answer reach the program's terminal, which echoes them, and end
    // with it; or they reach the runner only after the program, and are gone. The kernel
    // promises no order between the echo of a line and the program's answer to the line
    // before it, nor that the runner reads the keys of one write at once: the echoes may come
    // before the answer, among its lines, after it, or not at all.
    reach(Stage::department);
    kiosk->type("3\r\r\r\r");
    const std::string shown = kiosk->await(pause_prompt);
    ASSERT_EQ(shown.rfind("3\r\n", 0), 0U) << shown;
    const auto [empty, rest] = without_empty_lines(shown.substr(3));
    EXPECT_LE(empty, 3) << shown;
    EXPECT_EQ(rest, on_screen(expected::engineering) + pause_prompt) << shown;
    EXPECT_EQ(kiosk->within(500ms), "");
    kiosk->type("\r");
    kiosk->await_new_query();
}

TEST_F(KioskTest, KeysJustAfterThePauseShowsDoNotEndIt)
{
    // Keys that come late, as from a busy machine, or an Enter that bounces: each key that
    // ends the pause, typed in the first half of its first moment.
    reach(Stage::department);
    kiosk->type("2\r");
    kiosk->await(pause_prompt);
    for (const char *key : {"\r", "\x03", "\x04"}) {
        kiosk->type(key);
        std::this_thread::sleep_for(typed_ahead / 4);
    }
    EXPECT_EQ(kiosk->within(pause_settled), "");
    kiosk->type("\r");
    kiosk->await_new_query(500ms);
}

// A program that takes its time to start, so that keys typed after the Enter or the Ctrl-C
// that asks for a new query surely come before its question shows.
std::string slow_program()
{
    const std::string path = scratch_path("slow-mirvale-events");
    FILE *script = std::fopen(path.c_str(), "w");
    if (script == nullptr) {
        fail("fopen");
    }
    std::fprintf(script, "#!/bin/sh\nsleep 0.3\nexec '%s'\n", MIRVALE_KIOSK_PROGRAM);
    std::fclose(script);
    ::chmod(path.c_str(), 0755);
    return path;
}

class KioskBetweenQueries : public OnATerminal {
  protected:
    // A query answered to its pause, which has settled.
    static void answered(Kiosk &kiosk)
    {
        kiosk.type("2\r");
        kiosk.await(science_prompt);
        kiosk.type("1\r");
        kiosk.await(pause_prompt);
        std::this_thread::sleep_for(pause_settled);
    }
};

TEST_F(KioskBetweenQueries, KeysBeforeTheQuestionShowsGoNowhere)
{
    Kiosk kiosk({"--program", slow_program(), "--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    answered(kiosk);
    // Enter, then answers; Ctrl-C, then answers.
    for (const char *ask : {"\r", "\x03"}) {
        SCOPED_TRACE(ask);
        kiosk.type(ask);
        std::this_thread::sleep_for(50ms);
        kiosk.type("1\r1\r");
        kiosk.await_new_query();
        EXPECT_EQ(kiosk.within(300ms), "");
        kiosk.type("2\r");
        EXPECT_EQ(kiosk.await(science_prompt), "2\r\n" + science_prompt);
    }
}

// A line begun before the question shows and ended just after it goes whole: the program
// would take an empty line from "1" and Enter, and a 2 that nobody answered from "12".
TEST_F(KioskBetweenQueries, ALineBegunBeforeTheQuestionShowsGoesWhole)
{
    Kiosk kiosk({"--program", slow_program(), "--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    answered(kiosk);
    for (const char *rest : {"\r", "2\r"}) {
        SCOPED_TRACE(rest);
        kiosk.type("\r");
        // Before the slow program's question, which takes 300 ms to come.
        std::this_thread::sleep_for(200ms);
        kiosk.type("1");
        const auto begun = Clock::now();
        kiosk.await(school_prompt);
        kiosk.type(rest);
        ASSERT_LT(Clock::now() - begun, typed_ahead) << "the line's end came too late to tell";
        EXPECT_EQ(kiosk.within(pause_settled), "");
        answered(kiosk);
    }
}

// --- time --------------------------------------------------------------------------------

class KioskTime : public OnATerminal {};

TEST_F(KioskTime, TheIdleQueryEndsAndTheNextBegins)
{
    Kiosk kiosk({"--idle", "1", "--pause", "30"});
    kiosk.await_new_query();
    // Untouched at the school question.
    const auto shown = Clock::now();
    kiosk.await_new_query(3s);
    EXPECT_GT(Clock::now() - shown, 900ms);
    // Left at the department question, after keys that kept it alive a while.
    kiosk.type("1\r");
    kiosk.await(engineering_prompt);
    std::this_thread::sleep_for(600ms);
    kiosk.type("\033[A");
    const auto touched = Clock::now();
    EXPECT_EQ(kiosk.within(700ms), "");
    kiosk.await_new_query(3s);
    EXPECT_GT(Clock::now() - touched, 900ms);
    kiosk.type("2\r");
    EXPECT_EQ(kiosk.await(science_prompt), "2\r\n" + science_prompt);
}

TEST_F(KioskTime, ThePauseEndsAndTheNextBegins)
{
    Kiosk kiosk({"--pause", "1", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.type("1\r1\r");
    kiosk.await(pause_prompt);
    const auto paused = Clock::now();
    kiosk.await_new_query(3s);
    EXPECT_GT(Clock::now() - paused, 900ms);
}

// The descriptors a process has open.
std::size_t open_descriptors(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir(path.c_str()), ::closedir);
    if (!folder) {
        ADD_FAILURE() << "cannot read " << path;
        return 0;
    }
    std::size_t count = 0;
    while (const dirent *entry = ::readdir(folder.get())) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    return count;
}

// A kiosk runs for days: query after query leaves nothing behind.
TEST_F(KioskTest, TwoHundredQueriesLeaveNothingOpen)
{
    const std::size_t open = open_descriptors(kiosk->pid());
    for (int i = 0; i < 200; ++i) {
        kiosk->type("1\r");
        kiosk->await(engineering_prompt);
        kiosk->type("\x03");
        kiosk->await_new_query();
    }
    EXPECT_EQ(open_descriptors(kiosk->pid()), open);
}

// --- floods ------------------------------------------------------------------------------

// Bytes that are no key: the controls other than the keys, and what is no character.
std::string no_keys(std::size_t count)
{
    std::string bytes;
    std::mt19937 random(42);
    std::uniform_int_distribution<int> byte(0, 255);
    while (bytes.size() < count) {
        const int b = byte(random);
        const bool control = b < 0x20 && b != '\r' && b != '\n' && b != '\t' && b != '\b' &&
                             b != 0x03 && b != 0x04 && b != 0x1b;
        // Continuation bytes with no lead, and bytes UTF-8 never uses.
        const bool no_character = (b >= 0x80 && b <= 0xc1) || b >= 0xf5;
        if (control || no_character) {
            bytes += static_cast<char>(b);
        }
    }
    return bytes;
}

TEST_F(KioskTest, AFloodOfBytesThatAreNoKeysShowsNothing)
{
    kiosk->type(no_keys(1 << 18));
    EXPECT_EQ(kiosk->within(300ms), "");
    kiosk->type("2\r");
    EXPECT_EQ(kiosk->await(science_prompt), "2\r\n" + science_prompt);
}

TEST_F(KioskTest, AFloodOfRandomBytesNeverHangs)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 8; ++round) {
        std::string bytes;
        for (int i = 0; i < 1 << 16; ++i) {
            bytes += static_cast<char>(byte(random));
        }
        kiosk->type(bytes);
    }
    // Whatever state the flood left, Ctrl-C once the runner has gone quiet gives a fresh
    // query: the flood's own Ctrl-Cs begin queries, whose first keys go nowhere until their
    // question shows, and its ends of input begin pauses, which take no key at first.
    kiosk->settle(pause_settled);
    kiosk->type("\x03");
    kiosk->await_new_query();
    kiosk->type("1\r");
    EXPECT_EQ(kiosk->await(engineering_prompt), "1\r\n" + engineering_prompt);
}

// --- the terminal and the runner's end ---------------------------------------------------

TEST_F(KioskTest, HoldsTheTerminalRaw)
{
    const termios raw = kiosk->settings();
    EXPECT_EQ(raw.c_lflag & (ISIG | ICANON | ECHO | IEXTEN), 0U);
    EXPECT_EQ(raw.c_iflag & (IXON | IXOFF | ICRNL | BRKINT), 0U);
    EXPECT_EQ(raw.c_oflag & OPOST, 0U);
}

// Whether `pid` is a process that has not ended: neither gone nor a zombie.
bool alive(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *stat = std::fopen(path.c_str(), "r");
    if (stat == nullptr) {
        return false;
    }
    char state = 'X';
    const bool read = std::fscanf(stat, "%*d (%*[^)]) %c", &state) == 1;
    std::fclose(stat);
    return read && state != 'Z' && state != 'X';
}

// The settings of a terminal as new.
termios new_terminal_settings()
{
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios settings{};
    if (terminal < 0 || ::tcgetattr(terminal, &settings) != 0) {
        fail("posix_openpt");
    }
    ::close(terminal);
    return settings;
}

struct Ending {
    const char *name;
    int signal;
    int status; // of the runner
};

// A failure names the case rather than dump its bytes.
void PrintTo(const Ending &each, std::ostream *out)
{
    *out << each.name;
}

class Endings : public OnATerminal, public ::testing::WithParamInterface<Ending> {};

// However the runner ends, its query ends with it; and when it ends cleanly, the terminal
// is as it was.
TEST_P(Endings, EndTheQueryAndRestoreTheTerminal)
{
    Kiosk kiosk({});
    kiosk.await_new_query();
    const pid_t query = kiosk.query();
    ASSERT_GT(query, 0);
    ASSERT_TRUE(alive(query));
    EXPECT_EQ(kiosk.end(GetParam().signal), GetParam().status);
    const auto deadline = Clock::now() + 2s;
    while (alive(query) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(alive(query));
    if (GetParam().status == 0) {
        const termios before = new_terminal_settings();
        const termios after = kiosk.settings();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, Endings,
                         ::testing::Values(Ending{"Term", SIGTERM, 0}, Ending{"Hangup", SIGHUP, 0},
                                           Ending{"Interrupt", SIGINT, 0},
                                           Ending{"Kill", SIGKILL, 128 + SIGKILL}),
                         case_name<Ending>);

class KioskHangUp : public OnATerminal {};

// The line hangs up at a question: the runner waits for it and begins afresh on it.
TEST_F(KioskHangUp, TheRunnerWaitsForTheLineToComeBack)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.type("1\r");
    kiosk.await(engineering_prompt);
    if (!kiosk.hang_up_line()) {
        GTEST_SKIP() << "no hang-up of a terminal here: " << std::strerror(errno);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(alive(kiosk.pid()));
    kiosk.await_new_query(3s);
    kiosk.type("2\r");
    EXPECT_EQ(kiosk.await(science_prompt), "2\r\n" + science_prompt);
    // The kernel's own SIGHUP came with the hang-up; anyone else's still ends the runner.
    EXPECT_EQ(kiosk.end(SIGHUP), 0);
}

class KioskEnd : public OnATerminal {};

// A pseudo-terminal whose other side has closed never comes back: the runner ends.
TEST_F(KioskHangUp, APseudoTerminalClosedEndsTheRunner)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.close_terminal();
    EXPECT_EQ(kiosk.end(0), 1);
    EXPECT_NE(kiosk.errors().find("the terminal has hung up for good"), std::string::npos)
        << kiosk.errors();
}

// A program that cannot start leaves the runner up, with a line on the screen, trying again
// until the program is there; SIGTERM ends it at any moment of that.
struct Unavailable {
    const char *name;
    const char *error; // as the runner logs it
    void (*make)(const std::string &path);
};

// A failure names the case rather than dump its bytes.
void PrintTo(const Unavailable &each, std::ostream *out)
{
    *out << each.name;
}

class Unavailables : public OnATerminal, public ::testing::WithParamInterface<Unavailable> {};

const std::string unavailable = "The events guide is not available at the moment.";

TEST_P(Unavailables, ShowALineUntilTheProgramIsBack)
{
    const std::string path = scratch_path(std::string("unavailable-") + GetParam().name);
    ::unlink(path.c_str());
    GetParam().make(path);
    Kiosk kiosk({"--program", path, "--pause", "30", "--idle", "30"});
    const std::string shown = kiosk.await(unavailable);
    EXPECT_NE(shown.find(reset), std::string::npos) << shown;
    // Nothing more while it stays away: no flicker of a screen redrawn at each try.
    EXPECT_EQ(kiosk.within(2500ms), "");
    EXPECT_TRUE(alive(kiosk.pid()));
    EXPECT_NE(
        kiosk.errors().find("mirvale-events-kiosk: cannot run " + path + ": " + GetParam().error),
        std::string::npos)
        << kiosk.errors();
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(MIRVALE_KIOSK_PROGRAM, path.c_str()), 0);
    kiosk.await_new_query(6s);
    kiosk.type("2\r");
    EXPECT_EQ(kiosk.await(science_prompt), "2\r\n" + science_prompt);
    const auto sent = Clock::now();
    EXPECT_EQ(kiosk.end(SIGTERM), 0);
    EXPECT_LT(Clock::now() - sent, 1s);
    ::unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Programs, Unavailables,
                         ::testing::Values(Unavailable{"Missing", "No such file or directory",
                                                       [](const std::string &) {}},
                                           Unavailable{"NotExecutable", "Permission denied",
                                                       [](const std::string &path) {
                                                           FILE *file =
                                                               std::fopen(path.c_str(), "w");
                                                           ASSERT_NE(file, nullptr);
                                                           std::fclose(file);
                                                       }},
                                           Unavailable{
                                               "EndsAtOnce", "it ended before its first question",
                                               [](const std::string &path) {
                                                   FILE *file = std::fopen(path.c_str(), "w");
                                                   ASSERT_NE(file, nullptr);
                                                   std::fputs("#!/bin/sh\nexit 1\n", file);
                                                   std::fclose(file);
                                                   ::chmod(path.c_str(), 0755);
                                               }}),
                         case_name<Unavailable>);

TEST_F(KioskEnd, AProgramRemovedWhileRunningIsUnavailableAndSigtermStillEnds)
{
    const std::string path = scratch_path("removed-mirvale-events");
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink(MIRVALE_KIOSK_PROGRAM, path.c_str()), 0);
    Kiosk kiosk({"--program", path, "--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    ::unlink(path.c_str());
    kiosk.type("\x03");
    kiosk.await(unavailable);
    EXPECT_TRUE(alive(kiosk.pid()));
    const auto sent = Clock::now();
    EXPECT_EQ(kiosk.end(SIGTERM), 0);
    EXPECT_LT(Clock::now() - sent, 1s);
}

TEST_F(KioskEnd, ABadOptionIsRefused)
{
    for (const char *option : {"--pause=5", "--idle"}) {
        Kiosk kiosk({option});
        EXPECT_EQ(kiosk.end(0), 2);
    }
    for (const char *option : {"--pause", "--idle"}) {
        for (const char *seconds : {"0", "-1", "x", "1s", "", "0.001", "0.999", "1000000.5"}) {
            Kiosk kiosk({option, seconds});
            EXPECT_EQ(kiosk.end(0), 2) << option << ' ' << seconds;
            EXPECT_NE(kiosk.errors().find(std::string(option) +
                                          " takes a number of seconds from 1 to 1000000"),
                      std::string::npos)
                << kiosk.errors();
        }
    }
}

TEST_F(KioskEnd, TheEndsOfTheRangeAreTaken)
{
    for (const char *seconds : {"1", "1000000"}) {
        Kiosk kiosk({"--pause", seconds, "--idle", seconds});
        kiosk.await_new_query();
        EXPECT_EQ(kiosk.end(SIGTERM), 0) << seconds;
    }
}

// --- output the terminal does not take at once --------------------------------------------

// The terminal's output stopped, as by the console's Scroll Lock or a serial line's flow
// control: the runner goes on taking keys, signals and its own deadlines.
class KioskStopped : public OnATerminal {};

TEST_F(KioskStopped, KeysGoOnAndTheOutputFollowsOnceItGoesOn)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.stop_output();
    kiosk.type("1\r");
    EXPECT_EQ(kiosk.within(300ms), "");
    kiosk.restart_output();
    EXPECT_EQ(kiosk.await(engineering_prompt), "1\r\n" + engineering_prompt);
    kiosk.type("2\r");
    EXPECT_EQ(kiosk.await(pause_prompt), "2\r\n" + on_screen(expected::ece) + pause_prompt);
}

TEST_F(KioskStopped, CtrlCBeginsTheNextQueryAndTheOutputGoesOn)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.stop_output();
    kiosk.type("1");
    std::this_thread::sleep_for(100ms);
    kiosk.type("\x03");
    kiosk.await_new_query();
    kiosk.type("2\r");
    EXPECT_EQ(kiosk.await(science_prompt), "2\r\n" + science_prompt);
}

TEST_F(KioskStopped, TheIdleQueryAndThePauseEndAndTheOutputGoesOn)
{
    Kiosk kiosk({"--pause", "1", "--idle", "1"});
    kiosk.await_new_query();
    kiosk.stop_output();
    kiosk.type("1");
    kiosk.await_new_query(3s);
    kiosk.type("1\r3\r");
    kiosk.await(pause_prompt);
    kiosk.stop_output();
    kiosk.await_new_query(3s);
}

struct Stopped {
    const char *name;
    std::string keys; // typed once the output has stopped
};

// A failure names the case rather than dump its bytes.
void PrintTo(const Stopped &each, std::ostream *out)
{
    *out << each.name;
}

class StoppedAt : public OnATerminal, public ::testing::WithParamInterface<Stopped> {};

TEST_P(StoppedAt, SigtermEndsTheRunnerAtOnce)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.stop_output();
    kiosk.type(GetParam().keys);
    // Long enough for the program to answer, and the runner to owe the answer.
    std::this_thread::sleep_for(300ms);
    const auto sent = Clock::now();
    EXPECT_EQ(kiosk.end(SIGTERM), 0);
    EXPECT_LT(Clock::now() - sent, 1s);
    const termios before = new_terminal_settings();
    const termios after = kiosk.settings();
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    // Left with its output going, for whatever comes next on the terminal.
    EXPECT_TRUE(kiosk.output_goes());
}

INSTANTIATE_TEST_SUITE_P(Stages, StoppedAt,
                         ::testing::Values(Stopped{"BeforeAnyKey", ""},
                                           Stopped{"AtTheSchoolQuestion", "1"},
                                           Stopped{"AtTheDepartmentQuestion", "1\r"},
                                           Stopped{"InThePause", "1\r3\r"}),
                         case_name<Stopped>);

// A kiosk at its first query with its terminal's output stopped.
class KioskStoppedAtFirst : public KioskTest {
  protected:
    void SetUp() override
    {
        KioskTest::SetUp();
        if (!IsSkipped()) {
            kiosk->stop_output();
        }
    }
};

TEST_F(KioskStoppedAtFirst, WhatIsOwedIsShownWholeOnceTheOutputGoesOn)
{
    // The second answer comes while the screen owes the first one's echo and question.
    kiosk->type("1\r");
    std::this_thread::sleep_for(100ms);
    kiosk->type("3\r");
    EXPECT_EQ(kiosk->within(300ms), "");
    kiosk->restart_output();
    EXPECT_EQ(kiosk->await(pause_prompt), "1\r\n" + engineering_prompt + "3\r\n" +
                                              on_screen(expected::engineering) + pause_prompt);
}

TEST_F(KioskStoppedAtFirst, LinesTypedWhileTheScreenOwesAreBounded)
{
    // The first line goes to the program at once; three more wait for the screen, and the
    // rest go.
    for (int line = 0; line < 6; ++line) {
        kiosk->type("x\r");
        std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(200ms);
    kiosk->restart_output();
    // The lines that wait go on together, their echoes before their answers.
    const std::string shown = kiosk->within(500ms);
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 'x'), 4) << shown;
    EXPECT_EQ(shown.size(), 4 * ("x\r\n" + complaint).size()) << shown;
    kiosk->type("2\r");
    EXPECT_EQ(kiosk->await(science_prompt), "2\r\n" + science_prompt);
}

// The screen at the end of a 9600-baud line, which brings a byte in about a millisecond.
class KioskOnASlowLine : public OnATerminal {
  protected:
    // A kiosk at its first question with a pause of `pause` seconds, its screen from now on
    // at the end of the line.
    Kiosk &start(const char *pause)
    {
        slow.emplace(std::vector<std::string>{"--pause", pause, "--idle", "30"});
        slow->await_new_query();
        slow->set_line(B9600, 9600);
        return *slow;
    }

    std::optional<Kiosk> slow;
};

TEST_F(KioskOnASlowLine, ThePauseCountsFromWhenTheAnswerHasShown)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.set_line(B9600, 9600);
    kiosk.type("1\r");
    kiosk.await(engineering_prompt);
    // The answer and the pause's text, some 350 bytes, take longer to show than the pause's
    // first moment lasts. Keys typed just after they have shown do not end the pause.
    kiosk.type("3\r");
    const auto asked = Clock::now();
    kiosk.await(pause_prompt);
    EXPECT_GT(Clock::now() - asked, typed_ahead);
    for (const char *key : {"\r", "\x03", "\x04"}) {
        std::this_thread::sleep_for(typed_ahead / 6);
        kiosk.type(key);
    }
    EXPECT_EQ(kiosk.within(pause_settled), "");
    kiosk.type("\r");
    kiosk.await_new_query();
}

// The pause's time runs from when its text has shown, not from when the runner wrote it: the
// Engineering listing and the pause's text take some 0.36 s to come down the line, and the
// next question some 0.2 s more.
TEST_F(KioskOnASlowLine, ThePauseRunsItsWholeTimeOnceShown)
{
    Kiosk &kiosk = start("1");
    kiosk.type("1\r3\r");
    kiosk.await(pause_prompt);
    const auto shown = Clock::now();
    kiosk.await_new_query(3s);
    EXPECT_GT(Clock::now() - shown, 1s);
}

// A visitor's line of 4,000 letters makes no backlog that locks the pause: the line's keys
// stop at the end of the screen's line, and the answers to all of them, the question after
// them and the answer show whole before the pause's text.
TEST_F(KioskOnASlowLine, ALongLineLeavesTheAnswerWholeAndThePauseQuick)
{
    Kiosk &kiosk = start("30");
    kiosk.type(std::string(4000, 'x') + "\r1\r1\r");
    // What fits after the question on a line of 200 columns.
    const std::size_t room = 200 - school_prompt.size() - 1;
    const std::string answer = on_screen(expected::cse) + pause_prompt;
    const std::string shown = kiosk.await(answer, 20s);
    const auto answered_at = Clock::now();
    // The echo of the lines typed ahead comes as the terminal gives it, among the answers.
    const std::string echoed = shown.substr(0, shown.find(complaint));
    EXPECT_EQ(std::count(echoed.begin(), echoed.end(), 'x'), room);
    EXPECT_EQ(complaints_in(shown), room) << shown;
    EXPECT_NE(shown.find(engineering_prompt), std::string::npos);
    // Well past the pause's first moment, also for a runner that a busy machine wakes late.
    std::this_thread::sleep_for(1s);
    kiosk.type("\r");
    kiosk.await_new_query(2s);
    EXPECT_LT(Clock::now() - answered_at, 2s);
}

// The runner hands a slow pseudo-terminal its bytes no faster than its line brings them, and
// so an Enter soon after the pause's text has come out of the terminal ends the pause. A
// runner that wrote them all at once, a second's worth of them, would still reckon them on
// their way and ignore it. The screen here is the terminal itself, which shows each byte as
// it comes.
TEST_F(KioskOnASlowLine, AnEnterSoonAfterTheTextHasComeEndsThePause)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    kiosk.set_line(B9600, 0);
    kiosk.type(std::string(4000, 'x') + "\r1\r1\r");
    kiosk.await(on_screen(expected::cse) + pause_prompt, 20s);
    const auto shown = Clock::now();
    std::this_thread::sleep_for(pause_settled);
    kiosk.type("\r");
    kiosk.await_new_query(2s);
    EXPECT_LT(Clock::now() - shown, 2s);
}

// --- what a visitor types ---------------------------------------------------------------

// Nothing a visitor types pushes the query's texts off the screen or stands where a
// question would: a line's keys stop at the end of the screen's line, and an empty line
// stops at its last row. 200 columns and 40 rows, as every kiosk here has.
class KioskVisitorsLine : public KioskTest {};

TEST_F(KioskVisitorsLine, SpacesCannotScrollTheQuestionAwayForAForgedOne)
{
    // Under Debian 12's qemu-user (7.2) a flood typed in one go shows nothing until the next
    // key comes, which neither qemu 10 nor a machine of its own does: not tried emulated.
    if (MIRVALE_EMULATED) {
        GTEST_SKIP() << "a flood typed in one go is not tried under an emulator";
    }
    const std::size_t room = 200 - school_prompt.size() - 1;
    std::string forged = on_screen(expected::banner);
    forged.erase(forged.find('\r'));
    kiosk->type(std::string(8000, ' ') + forged + std::string(200, ' ') + school_prompt);
    EXPECT_EQ(kiosk->until_quiet(500ms), std::string(room, ' '));
    // The next visitor's answer, a while later, takes the line afresh for the real question.
    std::this_thread::sleep_for(1100ms);
    kiosk->type("2\r");
    std::string erased;
    for (std::size_t i = 0; i < room; ++i) {
        erased += "\b \b";
    }
    EXPECT_EQ(kiosk->await(science_prompt), erased + "2\r\n" + science_prompt);
}

// A line of blanks ended with Enter is erased, not ended: the question's line stays the one
// typed on, and what the last visitor left there goes at the next one's first key.
TEST_F(KioskVisitorsLine, AForgedQuestionGoesAtTheNextVisitorsKey)
{
    const std::size_t room = 200 - school_prompt.size() - 1;
    kiosk->type(std::string(room, ' ') + "\r" + school_prompt);
    std::string erased;
    for (std::size_t i = 0; i < room; ++i) {
        erased += "\b \b";
    }
    EXPECT_EQ(kiosk->within(500ms), std::string(room, ' ') + erased + school_prompt);
    std::this_thread::sleep_for(1100ms);
    kiosk->type("2\r");
    const std::string shown = kiosk->await(science_prompt);
    EXPECT_EQ(shown.find(complaint), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - science_prompt.size() - 3), "2\r\n" + science_prompt);
}

TEST_F(KioskVisitorsLine, EmptyLinesStopAtTheLastRow)
{
    // The banner and the question take the first two rows.
    kiosk->type(std::string(100, '\r'));
    std::string lines;
    for (int row = 2; row < 40; ++row) {
        lines += "\r\n";
    }
    EXPECT_EQ(kiosk->within(500ms), lines);
    kiosk->type("2\r");
    EXPECT_EQ(kiosk->await(science_prompt), "2\r\n" + science_prompt);
}

// Lines typed in one go, each within the line: a dialogue's answers after a wrong one reach
// the program, and no more, whose answers would be screens' worth.
TEST_F(KioskVisitorsLine, LinesTypedInOneGoAreBounded)
{
    // Under Debian 12's qemu-user (7.2) a flood typed in one go shows nothing until the next
    // key comes, which neither qemu 10 nor a machine of its own does: not tried emulated.
    if (MIRVALE_EMULATED) {
        GTEST_SKIP() << "a flood typed in one go is not tried under an emulator";
    }
    const std::size_t room = 200 - school_prompt.size() - 1;
    std::string lines;
    for (int line = 0; line < 30; ++line) {
        lines += std::string(room, 'x') + '\r';
    }
    kiosk->type(lines);
    const std::string shown = kiosk->until_quiet(1s);
    const std::size_t complaints = complaints_in(shown);
    // Three lines of each read the runner makes of them, which a busy machine may make two.
    EXPECT_GE(complaints, 3 * room);
    EXPECT_LE(complaints, 6 * room);
    kiosk->type("2\r");
    EXPECT_EQ(kiosk->await(science_prompt), "2\r\n" + science_prompt);
}

// After a wrong answer the program waits on a line of its own, where a visitor could type a
// question and walk away: a line left begun is erased before the next visitor comes, and
// the next answer goes to the real question.
TEST_F(KioskVisitorsLine, AQuestionTypedAndLeftIsErased)
{
    kiosk->type("9\r");
    kiosk->await(complaint);
    kiosk->type(school_prompt);
    EXPECT_EQ(kiosk->within(500ms), school_prompt);
    std::string erased;
    for (std::size_t i = 0; i < school_prompt.size(); ++i) {
        erased += "\b \b";
    }
    EXPECT_EQ(kiosk->within(2s), erased);
    kiosk->type("2\r");
    EXPECT_EQ(kiosk->await(science_prompt), "2\r\n" + science_prompt);
}

TEST_F(KioskVisitorsLine, ErasingMakesRoomAgain)
{
    const std::size_t room = 200 - school_prompt.size() - 1;
    kiosk->type(std::string(room + 5, 'x'));
    EXPECT_EQ(kiosk->within(300ms), std::string(room, 'x'));
    kiosk->type(del + "1");
    EXPECT_EQ(kiosk->within(300ms), "\b \b1");
}

// --- the program's children --------------------------------------------------------------

// The processes of process group `group`, zombies too.
int processes_in(pid_t group)
{
    std::unique_ptr<DIR, int (*)(DIR *)> folder(::opendir("/proc"), ::closedir);
    int count = 0;
    while (const dirent *entry = ::readdir(folder.get())) {
        const std::string path = std::string("/proc/") + entry->d_name + "/stat";
        FILE *stat = entry->d_name[0] >= '1' && entry->d_name[0] <= '9'
                         ? std::fopen(path.c_str(), "r")
                         : nullptr;
        if (stat == nullptr) {
            continue;
        }
        long in_group = 0;
        if (std::fscanf(stat, "%*d (%*[^)]) %*c %*d %ld", &in_group) == 1 && in_group == group) {
            ++count;
        }
        std::fclose(stat);
    }
    return count;
}

// Whether the processes of `group` are all gone within a second.
bool group_ends(pid_t group)
{
    const auto deadline = Clock::now() + 1s;
    while (processes_in(group) > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    return processes_in(group) == 0;
}

// A program that leaves two children behind, which hold its terminal open and outlive its
// terminal's hang-up.
std::string forking_program(bool waits)
{
    const std::string path =
        scratch_path(std::string(waits ? "waiting" : "execing") + "-mirvale-events");
    FILE *script = std::fopen(path.c_str(), "w");
    if (script == nullptr) {
        fail("fopen");
    }
    std::fprintf(script, "#!/bin/sh\ntrap '' HUP\nsleep 100 &\nsleep 100 &\n%s'%s'\n",
                 waits ? "" : "exec ", MIRVALE_KIOSK_PROGRAM);
    std::fclose(script);
    ::chmod(path.c_str(), 0755);
    return path;
}

class KioskChildren : public OnATerminal, public ::testing::WithParamInterface<bool> {};

TEST_P(KioskChildren, EndWithTheQuery)
{
    // Debian 12's qemu-user refuses a reaper of orphans to the programs it emulates.
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        GTEST_SKIP() << "no reaper of orphans here: " << std::strerror(errno);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    Kiosk kiosk({"--program", forking_program(GetParam()), "--pause", "30", "--idle", "30"});
    for (const char *ending : {"\x03", "1\r3\r"}) {
        SCOPED_TRACE(ending);
        kiosk.await_new_query();
        const pid_t group = kiosk.query();
        ASSERT_GT(group, 0);
        ASSERT_GE(processes_in(group), 3);
        kiosk.type(ending);
        if (ending[0] != '\x03') {
            // The program's own end, though its children hold its terminal.
            kiosk.await(pause_prompt);
            std::this_thread::sleep_for(pause_settled);
            kiosk.type("\r");
        }
        EXPECT_TRUE(group_ends(group));
    }
    kiosk.await_new_query();
    const pid_t group = kiosk.query();
    EXPECT_EQ(kiosk.end(SIGTERM), 0);
    EXPECT_TRUE(group_ends(group));
}

INSTANTIATE_TEST_SUITE_P(Programs, KioskChildren, ::testing::Bool());

// --- signals -----------------------------------------------------------------------------

struct Signal {
    const char *name;
    int number;
};

// A failure names the case rather than dump its bytes.
void PrintTo(const Signal &each, std::ostream *out)
{
    *out << each.name;
}

class IgnoredSignals : public OnATerminal, public ::testing::WithParamInterface<Signal> {};

// Signals that by default would end the runner at once and leave its terminal raw.
TEST_P(IgnoredSignals, LeaveTheQueryAsItWas)
{
    Kiosk kiosk({"--pause", "30", "--idle", "30"});
    kiosk.await_new_query();
    const pid_t query = kiosk.query();
    // qemu's user mode keeps the last real-time signals for itself: the last one that can be
    // sent stands for them.
    int number = GetParam().number;
    int sent = ::kill(kiosk.pid(), number);
    while (sent != 0 && errno == EINVAL && number > SIGRTMIN) {
        sent = ::kill(kiosk.pid(), --number);
    }
    ASSERT_EQ(sent, 0) << "signal " << number;
    EXPECT_EQ(kiosk.within(300ms), "");
    ASSERT_TRUE(alive(kiosk.pid()));
    EXPECT_EQ(kiosk.query(), query);
    kiosk.type("2\r");
    EXPECT_EQ(kiosk.await(science_prompt), "2\r\n" + science_prompt);
    EXPECT_EQ(kiosk.end(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, IgnoredSignals,
    ::testing::Values(Signal{"User1", SIGUSR1}, Signal{"User2", SIGUSR2}, Signal{"Alarm", SIGALRM},
                      Signal{"VirtualAlarm", SIGVTALRM}, Signal{"Profiling", SIGPROF},
                      Signal{"Io", SIGIO}, Signal{"Power", SIGPWR},
                      Signal{"FirstRealTime", SIGRTMIN}, Signal{"LastRealTime", SIGRTMAX}),
    case_name<Signal>);

bool same_size(const std::optional<winsize> &size, unsigned short rows, unsigned short columns)
{
    return size && size->ws_row == rows && size->ws_col == columns;
}

TEST_F(KioskTest, AResizeReachesTheQuery)
{
    ASSERT_TRUE(same_size(kiosk->query_size(), 40, 200));
    kiosk->resize(50, 132);
    const auto deadline = Clock::now() + 2s;
    while (!same_size(kiosk->query_size(), 50, 132) && Clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(same_size(kiosk->query_size(), 50, 132));
    // The next query has its size from the start.
    kiosk->type("\x03");
    kiosk->await_new_query();
    EXPECT_TRUE(same_size(kiosk->query_size(), 50, 132));
}

// --- the width of the terminal -----------------------------------------------------------

struct Width {
    const char *name;
    unsigned short columns;
    std::string level; // of the report, or empty for none
};

// A failure names the case rather than dump its bytes.
void PrintTo(const Width &each, std::ostream *out)
{
    *out << each.name;
}

class Widths : public OnATerminal, public ::testing::WithParamInterface<Width> {};

// The longest event line is 94 columns; Ctrl-D at the school question writes 166.
TEST_P(Widths, ANarrowTerminalIsReportedOnce)
{
    Kiosk kiosk({}, GetParam().columns);
    kiosk.await_new_query();
    for (int i = 0; i < 3; ++i) {
        kiosk.type("\x03");
        kiosk.await_new_query();
    }
    EXPECT_EQ(kiosk.end(SIGTERM), 0);
    const std::string errors = kiosk.errors();
    if (GetParam().level.empty()) {
        EXPECT_EQ(errors, "");
        return;
    }
    const std::string columns = std::to_string(GetParam().columns) + " columns wide";
    EXPECT_EQ(errors.find(GetParam().level + "mirvale-events-kiosk: the terminal is " + columns),
              0U)
        << errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
    EXPECT_NE(errors.find("166 columns"), std::string::npos) << errors;
    const std::string needed = GetParam().level == "<4>" ? "94" : "166";
    if (GetParam().level == "<4>") {
        EXPECT_NE(errors.find("94 columns"), std::string::npos) << errors;
    }
    // A pseudo-terminal is no Linux console, whose mode and font would widen it.
    EXPECT_NE(errors.find("a terminal of " + needed + " columns shows it whole"), std::string::npos)
        << errors;
    EXPECT_EQ(errors.find("video="), std::string::npos) << errors;
}

// Started by hand, or with standard error no longer the journal that some process before it
// was handed, the runner writes its lines with no level, which only the journal reads.
TEST_F(OnATerminal, ALevelGoesOnlyToTheJournal)
{
    for (const bool journal : {false, true}) {
        Kiosk kiosk({}, 80, journal);
        kiosk.await_new_query();
        EXPECT_EQ(kiosk.end(SIGTERM), 0);
        EXPECT_EQ(kiosk.errors().rfind(journal ? "<4>mirvale-events-kiosk: the terminal is 80 "
                                               : "mirvale-events-kiosk: the terminal is 80 ",
                                       0),
                  0U)
            << kiosk.errors();
    }
}

INSTANTIATE_TEST_SUITE_P(Columns, Widths,
                         ::testing::Values(Width{"Console80", 80, "<4>"},
                                           Width{"JustTooNarrowForEvents", 93, "<4>"},
                                           Width{"WideEnoughForEvents", 94, "<5>"},
                                           Width{"JustTooNarrowForCtrlD", 165, "<5>"},
                                           Width{"WideEnoughForAll", 166, ""}),
                         case_name<Width>);
} // namespace
