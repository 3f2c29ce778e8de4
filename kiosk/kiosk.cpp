// The kiosk's loop: the terminal's keys, the program's output, signals and time, each
// taken in turn as it comes.
#include "kiosk.h"
#include "fail.h"
#include "raw-terminal.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <utility>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

namespace kiosk {
namespace {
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

} // namespace

Kiosk::Kiosk(Options options, int signals) : options_(std::move(options)), signals_(signals) {}

Kiosk::~Kiosk()
{
    end_query(query_);
}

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
    filter_ = KeyFilter();
    query_ = start_query(options_.program);
    stage_ = Stage::starting;
    deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(options_.idle);
}

// Keys typed so far are thrown away, up to the moment before a question or the pause's
// text shows: a key typed once the question shows is the query's.
void Kiosk::forget_keys()
{
    ::tcflush(terminal_in, TCIFLUSH);
    filter_ = KeyFilter();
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
            keys.find_first_of({enter, interrupt, end_of_input}) != std::string::npos) {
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
        if (key == interrupt) {
            begin_query();
            return;
        }
        if (to_feed_.size() >= feed_limit) {
            continue;
        }
        to_feed_ += key;
        // A second end of input after the first: the first only ends a line begun, as at a
        // terminal, and the second then ends the input itself.
        if (key == end_of_input) {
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
} // namespace kiosk
