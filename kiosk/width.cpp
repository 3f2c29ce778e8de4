// How wide the kiosk's terminal must be for the query's lines, and how to widen it.
#include "width.h"
#include "journal.h"
#include "longest-line.h"
#include "raw-terminal.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>

#include <linux/kd.h>
#include <sys/ioctl.h>

namespace kiosk {
namespace {
// The longest line of a query answered with Enter: the banner, a prompt with the one
// character of its answer, a listing's event line.
std::size_t longest_answer_line()
{
    return std::max({texts::banner.size(), texts::school_prompt.size() + 1,
                     texts::engineering_prompt.size() + 1, texts::science_prompt.size() + 1,
                     texts::school_complaint.size(), texts::invalid_department.size(),
                     texts::new_query_prompt.size(), longest_event_line()});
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
} // namespace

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
        log(common::Level::warning, "the terminal is " + std::to_string(width) +
                                        " columns wide, and the longest event line, " +
                                        std::to_string(answer) + " columns, wraps (" + ctrl_d +
                                        "); " + widening(answer));
    } else if (width < end_of_input) {
        log(common::Level::notice, "the terminal is " + std::to_string(width) +
                                       " columns wide: every answer fits, but " + ctrl_d +
                                       ", which wraps; " + widening(end_of_input));
    }
}
} // namespace kiosk
