// The kiosk's loop: the terminal's keys, the program's output, signals and time, each
// taken in turn as it comes.
#include "kiosk.h"
#include "fail.h"
#include "journal.h"
#include "raw-terminal.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>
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
// powerdown timers off, so that it never blanks; the normal screen rather than the
// alternate one, an empty window title; the screen and its scrollback cleared.
constexpr std::string_view fresh_screen = "\033c"
                                          "\033(B\033)B\017\033%G"
                                          "\033[0m\033[?25h\033[?7h\033[4l\033[?6l\033[r"
                                          "\033[?1l\033>\033[?5l\033[20l"
                                          "\033[9;0]\033[14;0]"
                                          "\033[?1049l\033[?47l\033]2;\007"
                                          "\033[H\033[2J\033[3J";

// How long the terminal may go quiet within one key's sequence of bytes before what came is
// taken as a key of its own: Escape alone, or what is left of one cut short.
constexpr auto key_gap = std::chrono::milliseconds(100);

// Keys that come this soon after the pause's text, or after keys thrown away before a
// question showed, were typed before the visitor could have read it: nobody reads a line and
// answers it so fast, while a visitor's Enters typed on after the answer, a key that bounces,
// or a busy machine can bring keys this late.
constexpr auto typed_ahead = std::chrono::milliseconds(300);

// The tries at starting a program that could not start: soon at first, for a program
// being replaced, then less often, for one that stays missing.
constexpr auto first_retry = std::chrono::seconds(1);
constexpr auto longest_retry = std::chrono::seconds(4);

// How long the runner's end waits for the processes it ended: SIGKILL ends them at once,
// and the runner ends within its second whatever they do.
constexpr auto last_reaping = std::chrono::milliseconds(200);

// Where the pseudo-terminals' devices are.
constexpr std::string_view pseudo_terminals = "/dev/pts/";
// How often a hung-up terminal is looked at for its line's return.
constexpr auto line_look = std::chrono::seconds(1);

// As much as one read takes from the terminal or the program.
constexpr std::size_t chunk = 4096;
// The longest poll, in milliseconds: the loop wakes at least this often.
constexpr std::chrono::milliseconds::rep longest_wait = 60000;
// How often the terminal's output queue is looked at while the pause's text is in it: no
// event tells when it empties.
constexpr std::chrono::milliseconds::rep queue_look = 10;
// A tab takes the columns to the next stop, as many as this at the most.
constexpr std::size_t tab_width = 8;
// Keys after this long a quiet are someone's new start, maybe a new visitor's.
constexpr auto new_visitor = std::chrono::seconds(1);
// A line begun and left this long is erased: a visitor who walked away from it may have
// typed a question of their own on it, which would stand there for the next one to answer.
constexpr auto line_left = std::chrono::seconds(2);
// The bytes of a UTF-8 character after its first.
constexpr unsigned int continuation_mask = 0xc0;
constexpr unsigned int continuation_bits = 0x80;
// Lines typed ahead of the program that wait for it: enough for a dialogue's two answers
// after a wrong one, and their answers no more than a screen's worth of bytes.
constexpr std::size_t lines_ahead = 3;

// The lines among `keys` that end with something on them: an empty line asks the program
// for nothing.
std::size_t line_ends(const std::string &keys)
{
    std::size_t count = 0;
    for (std::size_t i = 1; i < keys.size(); ++i) {
        const auto ends = [&keys](std::size_t at) {
            return keys[at] == enter || keys[at] == end_of_input;
        };
        count += ends(i) && !ends(i - 1) ? 1U : 0U;
    }
    return count;
}

Clock::duration after(Seconds time)
{
    return std::chrono::duration_cast<Clock::duration>(time);
}
} // namespace

Kiosk::Kiosk(Options options, int signals, const RawTerminal &terminal)
    : options_(std::move(options)), signals_(signals), terminal_(terminal),
      terminal_name_(terminal_name())
{
}

Kiosk::~Kiosk()
{
    end_query(query_);
    reap_all(last_reaping);
}

void Kiosk::begin_query()
{
    end_query(query_);
    // What the old screen still owes goes, and output held by a terminal's stop (the
    // console's Scroll Lock, flow control) goes on. A program that could not start keeps
    // its line on the screen until it shows something of its own.
    screen_.restart();
    if (!unavailable_shown_) {
        screen_.show(fresh_screen);
    }
    winsize size{};
    if (::ioctl(terminal_out, TIOCGWINSZ, &size) != 0) {
        size = {};
    }
    cursor_.home(size.ws_col, size.ws_row);
    line_open_ = false;
    shown_.clear();
    to_feed_.clear();
    line_length_ = 0;
    line_room_ = 0;
    line_blank_ = true;
    unechoed_lines_ = 0;
    forgotten_.reset();
    filter_ = KeyFilter();
    stage_ = Stage::starting;
    try {
        query_ = start_query(options_.program);
    } catch (const std::system_error &error) {
        // Out of processes or pseudo-terminals for now, as a program that cannot start.
        begin_unavailable(error.what());
        return;
    }
    deadline_ = Clock::now() + after(options_.idle);
}

void Kiosk::begin_unavailable(const std::string &why)
{
    end_query(query_);
    if (why != failure_) {
        log(common::Level::error, "cannot run " + options_.program + ": " + why + "; trying again");
        failure_ = why;
    }
    if (!unavailable_shown_) {
        screen_.restart();
        std::string text(fresh_screen);
        text += texts::unavailable;
        screen_.show(text);
        unavailable_shown_ = true;
        retry_after_ = first_retry;
    } else {
        retry_after_ = std::min<Clock::duration>(2 * retry_after_, longest_retry);
    }
    stage_ = Stage::unavailable;
    deadline_ = Clock::now() + retry_after_;
}

void Kiosk::hang_up()
{
    if (stage_ == Stage::hung_up) {
        return;
    }
    end_query(query_);
    log(common::Level::notice, "the terminal has hung up; waiting for its line to come back");
    stage_ = Stage::hung_up;
    deadline_ = Clock::now() + line_look;
}

void Kiosk::reconnect()
{
    const int fd = open_again(terminal_name_);
    deadline_ = Clock::now() + line_look;
    // A pseudo-terminal's other end that has closed is gone for good, and with it the
    // terminal's name, unlike a serial port's device, which stays or comes back.
    if (fd < 0 && (terminal_name_.empty() ||
                   (errno == ENOENT && terminal_name_.rfind(pseudo_terminals, 0) == 0))) {
        throw std::runtime_error("the terminal has hung up for good");
    }
    if (fd < 0) {
        return;
    }
    terminal_.reconnect(fd);
    log(common::Level::notice, "the terminal's line is back");
    // The new line's screen is drawn afresh, whatever the old one showed.
    unavailable_shown_ = false;
    stage_ = Stage::starting;
    begin_query();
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
    // Until its text has shown the pause has not begun; a terminal whose output stays
    // stopped holds it no longer than a query left idle.
    deadline_ = Clock::now() + after(options_.pause + options_.idle);
    see_pause_shown();
}

void Kiosk::see_pause_shown()
{
    if (stage_ == Stage::pausing && !pause_shown_) {
        pause_shown_ = screen_.shown_by();
        if (pause_shown_) {
            deadline_ = *pause_shown_ + after(options_.pause);
        }
    }
}

void Kiosk::copy_output()
{
    std::array<char, chunk> buffer{};
    const ssize_t got = ::read(query_.terminal, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        return;
    }
    if (got > 0) {
        show_output({buffer.data(), static_cast<std::size_t>(got)});
        return;
    }
    // Every end of the program's terminal is closed: the program has ended, with its
    // process group. One that ends before its question has not served.
    if (stage_ == Stage::starting) {
        const std::string why = start_failure(query_);
        begin_unavailable(why.empty() ? "it ended before its first question" : why);
        return;
    }
    begin_pause();
}

void Kiosk::show_output(std::string_view output)
{
    if (unavailable_shown_) {
        screen_.show(fresh_screen);
        unavailable_shown_ = false;
    }
    if (stage_ == Stage::starting) {
        shown_ += output;
        if (shown_.find(texts::school_prompt) != std::string::npos) {
            // The question is about to show: keys typed from now on are the query's.
            int waiting = 0;
            if (::ioctl(terminal_in, FIONREAD, &waiting) == 0 && waiting > 0) {
                forgotten_ = Clock::now();
            }
            forget_keys();
            stage_ = Stage::asking;
            deadline_ = Clock::now() + after(options_.idle);
            if (!failure_.empty()) {
                log(common::Level::notice, options_.program + " runs again");
                failure_.clear();
            }
        } else if (shown_.size() > chunk) {
            shown_.erase(0, shown_.size() - texts::school_prompt.size());
        }
    }
    screen_.show(output);
    cursor_.follow(output);
    const auto lines = static_cast<std::size_t>(std::count(output.begin(), output.end(), '\n'));
    unechoed_lines_ -= std::min(unechoed_lines_, lines);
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
        throw HungUp();
    }
    const auto now = Clock::now();
    new_visit_ = now - last_byte_ >= new_visitor;
    last_byte_ = now;
    const std::string keys = filter_.keys({buffer.data(), static_cast<std::size_t>(got)});
    switch (stage_) {
    case Stage::starting:
        forgotten_ = now;
        return;
    case Stage::unavailable:
    case Stage::hung_up:
        return;
    case Stage::asking:
        // The rest of what was typed before the question showed goes too: of "12" and
        // Enter, the program would take a 2 that nobody answered, of "1" and Enter an
        // empty line that moves the answer off the question's line.
        if (forgotten_ && now < *forgotten_ + typed_ahead) {
            forgotten_ = now;
            return;
        }
        forgotten_.reset();
        deadline_ = last_byte_ + after(options_.idle);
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
    if (info.ssi_signo == SIGCHLD) {
        // The program's end closes its terminal, which tells the rest; its children, which
        // may hold the terminal too, end with it.
        reap(query_);
        return;
    }
    // The kernel's SIGHUP tells of the line's hang-up, which the runner outlasts; anyone
    // else's asks the runner to end.
    if (info.ssi_signo == SIGHUP && info.ssi_code == SI_KERNEL) {
        hang_up();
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

bool Kiosk::fits_line(char key)
{
    if (key == enter || key == end_of_input) {
        const bool empty = line_length_ == 0;
        const bool blank = line_blank_;
        line_length_ = 0;
        line_blank_ = true;
        if (key == end_of_input) {
            return true;
        }
        // A line of blanks is erased rather than ended: the dialogue passes over it, and
        // ended it would only move what is typed next off the question's line.
        if (!empty && blank) {
            to_feed_ += kill_line;
            return false;
        }
        // An empty line that ends on the last row would only scroll the query's texts away.
        if (empty) {
            if (cursor_.on_last_row(unechoed_lines_)) {
                return false;
            }
            ++unechoed_lines_;
        }
        return true;
    }
    if (key == erase) {
        line_length_ -= line_length_ > 0 ? 1 : 0;
        return true;
    }
    // A UTF-8 character's continuation bytes go with its first.
    if ((static_cast<unsigned char>(key) & continuation_mask) == continuation_bits) {
        return character_fits_;
    }
    if (line_length_ == 0) {
        line_room_ = cursor_.room();
    }
    if (new_visit_ && line_length_ > 0) {
        // Someone types after a while at a line begun, as the next visitor would at what
        // the last one left: the line is erased for the new one, who answers the question.
        to_feed_ += kill_line;
        line_length_ = 0;
        line_blank_ = true;
    }
    new_visit_ = false;
    const std::size_t width = key == '\t' ? tab_width : 1;
    character_fits_ = line_length_ + width <= line_room_;
    if (character_fits_) {
        line_length_ += width;
        line_blank_ = line_blank_ && (key == ' ' || key == '\t');
    }
    return character_fits_;
}

void Kiosk::pass_on(std::string_view keys)
{
    for (const char key : keys) {
        if (key == interrupt) {
            begin_query();
            return;
        }
        // While the screen owes output the program gets no keys, and a visitor's lines
        // typed on past a dialogue's answers go, so that the program never owes more than
        // a few lines' answers; the keys of one read go on together, as typed.
        if (line_ends(to_feed_) >= lines_ahead || to_feed_.size() >= chunk || !fits_line(key)) {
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
    // While the screen owes output, keys wait.
    if (to_feed_.empty() || screen_.owes() || query_.terminal < 0) {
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
    if (const std::optional<Clock::time_point> paced = screen_.paced_until()) {
        until = std::min(until, *paced);
    }
    if (stage_ == Stage::asking && line_length_ > 0) {
        until = std::min(until, last_byte_ + line_left);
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
        try {
            wait_and_take();
        } catch (const HungUp &) {
            hang_up();
        }
    }
}

void Kiosk::wait_and_take()
{
    // The terminal's output is waited for only while something is owed to it; the
    // program's only while nothing is, so that what it writes waits in its own terminal,
    // and the program with it, until the screen has taken what came before. A terminal
    // that has hung up is not waited for at all.
    const bool up = stage_ != Stage::hung_up;
    const bool owes = screen_.owes();
    // A slow pseudo-terminal is always ready to take more, and its pace tells instead.
    const bool paced = screen_.paced_until().has_value();
    const int program = query_.terminal >= 0 && !owes ? query_.terminal : -1;
    std::array<pollfd, 4> fds = {{{signals_, POLLIN, 0},
                                  {up ? terminal_in : -1, POLLIN, 0},
                                  {up && owes && !paced ? terminal_out : -1, POLLOUT, 0},
                                  {program, POLLIN, 0}}};
    if (!to_feed_.empty()) {
        fds[3].events |= POLLOUT;
    }
    const int ready = ::poll(fds.data(), fds.size(), poll_timeout());
    if (ready < 0 && errno != EINTR) {
        fail("poll");
    }
    if (fds[0].revents != 0) {
        take_signal();
    }
    if (done_) {
        return;
    }
    if (fds[2].revents != 0 || (up && paced)) {
        screen_.flush();
    }
    // The program's output first, so that its end is seen before the keys that follow.
    if ((fds[3].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        copy_output();
    } else if ((fds[3].revents & POLLOUT) != 0) {
        feed_program();
    }
    if (fds[1].revents != 0) {
        take_keys();
    }
    feed_program();
    keep_time();
}

void Kiosk::keep_time()
{
    see_pause_shown();
    const auto now = Clock::now();
    if (filter_.pending() && now >= last_byte_ + key_gap) {
        filter_.quiet();
    }
    if (stage_ == Stage::asking && line_length_ > 0 && now >= last_byte_ + line_left) {
        to_feed_ += kill_line;
        line_length_ = 0;
        line_blank_ = true;
        feed_program();
    }
    if (now < deadline_) {
        return;
    }
    if (stage_ == Stage::hung_up) {
        reconnect();
    } else {
        begin_query();
    }
}
} // namespace kiosk
