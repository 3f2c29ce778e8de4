// mirvale-events-server: the query dialogue for every visitor over TCP, from one process and
// one event loop, on the listening sockets that systemd hands in.
#include "network.h"
#include "penalties.h"
#include "proxy.h"
#include "school-namespaces.h"
#include "texts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// The defaults, as the README gives them.
constexpr seconds default_idle{30};
constexpr seconds default_max_time{120};
constexpr std::uint32_t default_per_network = 10;
constexpr std::uint32_t default_max_visitors = 10000;
// A dialogue takes two answers: a visitor may send this much before the second.
constexpr std::uint32_t default_max_input = 1024;
constexpr seconds default_penalty{10};
constexpr seconds default_max_penalty{600};
constexpr std::uint32_t largest_option = 1000000;
constexpr std::uint32_t largest_input = 4294967295U;

struct Options {
    seconds idle = default_idle;
    seconds max_time = default_max_time;
    std::uint32_t per_network = default_per_network;
    std::uint32_t max_visitors = default_max_visitors;
    std::uint32_t max_input = default_max_input;
    seconds penalty = default_penalty; // 0: none
    seconds max_penalty = default_max_penalty;
    std::vector<Prefix> proxy_from;
};

constexpr std::string_view usage =
    "usage: mirvale-events-server [--idle SECONDS] [--max-time SECONDS] [--per-network N] "
    "[--max-visitors N] [--max-input BYTES] [--penalty SECONDS] [--max-penalty SECONDS] "
    "[--proxy-from PREFIX]...";

std::optional<std::uint32_t> number(std::string_view text, std::uint32_t least, std::uint32_t most)
{
    std::uint32_t value = 0;
    const char *const begin = text.begin();
    const char *const end = text.end();
    const auto [stop, error] = std::from_chars(begin, end, value);
    if (error != std::errc() || stop != end || value < least || value > most) {
        return std::nullopt;
    }
    return value;
}

// Whether the option's name and value are one, set in OPTIONS.
bool set_option(Options &options, const std::array<std::string_view, 2> &option)
{
    const std::string_view name = option[0];
    const std::string_view value = option[1];
    const auto take = [&](auto &field, std::uint32_t least, std::uint32_t most) {
        const std::optional<std::uint32_t> given = number(value, least, most);
        if (given) {
            field = std::remove_reference_t<decltype(field)>(*given);
        }
        return given.has_value();
    };
    if (name == "--idle") {
        return take(options.idle, 1, largest_option);
    }
    if (name == "--max-time") {
        return take(options.max_time, 1, largest_option);
    }
    if (name == "--per-network") {
        return take(options.per_network, 1, largest_option);
    }
    if (name == "--max-visitors") {
        return take(options.max_visitors, 1, largest_option);
    }
    if (name == "--max-input") {
        return take(options.max_input, 1, largest_input);
    }
    if (name == "--penalty") {
        return take(options.penalty, 0, largest_option);
    }
    if (name == "--max-penalty") {
        return take(options.max_penalty, 1, largest_option);
    }
    if (name == "--proxy-from") {
        const std::optional<Prefix> prefix = prefix_of(value);
        if (prefix) {
            options.proxy_from.push_back(*prefix);
        }
        return prefix.has_value();
    }
    return false;
}

std::optional<Options> parse(int argc, char **argv)
{
    Options options;
    // NOLINTNEXTLINE(cppcoreguidelines-pro-bounds-pointer-arithmetic): main's own array
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    for (std::size_t i = 0; i < words.size(); i += 2) {
        if (i + 1 >= words.size() || !set_option(options, {words[i], words[i + 1]})) {
            return std::nullopt;
        }
    }
    return options;
}

// The complaints owed to one visitor go out from one static run of them, and reading stops
// while this many are owed: a visitor who does not read is owed no more than that.
constexpr std::size_t complaint_run = 1024;

// Every byte a visitor is sent, made once at start-up. The listings are written by the
// catalogue itself, into a string.
struct Replies {
    std::string greeting;
    std::string complaints;
    std::string invalid;
    std::string busy;
    std::array<std::array<std::string, 3>, 2> listings; // [engineering?][answer - '1']
};

std::string written_by(void (*listing)())
{
    const std::ostringstream text;
    std::streambuf *const saved = std::cout.rdbuf(text.rdbuf());
    listing();
    std::cout.rdbuf(saved);
    return text.str();
}

std::string line(std::string_view text)
{
    return std::string(text) + '\n';
}

Replies make_replies()
{
    Replies replies;
    replies.greeting = line(texts::banner) + std::string(texts::school_prompt);
    for (std::size_t i = 0; i < complaint_run; ++i) {
        replies.complaints += line(texts::school_complaint);
    }
    replies.invalid = line(texts::invalid_department);
    replies.busy = line(texts::busy);
    replies.listings = {
        {{written_by(science::math::show_events), written_by(science::physics::show_events),
          written_by(science::show_events)},
         {written_by(engineering::cse::show_events), written_by(engineering::ece::show_events),
          written_by(engineering::show_events)}}};
    return replies;
}

bool blank(char byte)
{
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r' || byte == '\v' ||
           byte == '\f';
}

// Where a visitor's dialogue stands. Header: a balancer's connection, whose first bytes say
// whom it is for. Answered: the last text is known, and output may still be owed. Closing:
// everything is sent and the server's side shut down; what the visitor still sends is read
// and dropped, so that the close is clean and not a reset.
enum class Stage : std::uint8_t { header, school, department, answered, closing };

// What a visitor is owed is held as views of the static replies and a count of complaints.
struct Visitor {
    bool open = false;
    bool counted = false; // holds a place within the bounds; a refused visitor does not
    bool engineering = false;
    bool input_ended = false;
    bool lingers = false; // a refused visitor drained before the close
    bool waited = false;  // the last write found the socket's buffer full
    bool widened = false; // given the larger buffers of one who reads
    bool queued = false;  // in the list of those stepped again at the end of the turn
    Stage stage = Stage::school;
    std::uint32_t complaint_sent = 0; // bytes of the first owed complaint already sent
    std::uint64_t complaints = 0;
    std::uint64_t received = 0; // bytes of the dialogue so far
    std::size_t drained = 0;    // bytes read and dropped after the last text
    std::uint64_t sent = 0;
    std::string_view lead; // the rest of the greeting
    std::string_view prompt;
    std::string_view last;
    Network network;
    Clock::time_point started;
    Clock::time_point active; // the last byte in or out, or the start of closing
    // The places held, oldest first, linked by descriptor.
    int older = -1;
    int newer = -1;
};

enum class Progress : std::uint8_t { blocked, more, done, failed };

// Why a visitor is cut: at --idle or --max-time, past --max-input, or to make room.
enum class Cut : std::uint8_t { time, input, room };

struct Counts {
    std::uint64_t served = 0;
    std::uint64_t refused = 0;
    std::uint64_t cut = 0;
    std::uint64_t penalised = 0;  // of those refused, for their network's penalty
    std::uint64_t over_input = 0; // of those cut, past --max-input
    std::uint64_t made_room = 0;  // of those cut, for a newcomer at --max-visitors
};

bool operator!=(const Counts &one, const Counts &other)
{
    return one.served != other.served || one.refused != other.refused || one.cut != other.cut ||
           one.penalised != other.penalised || one.over_input != other.over_input ||
           one.made_room != other.made_room;
}

// How long a closing connection is drained before it is closed regardless, and how many
// refused visitors may be drained at once; past that a refused one is closed at once.
constexpr seconds drain_time{2};
constexpr std::uint32_t refused_lingering_most = 1000;
// Turns of one connection, each a read and a write at most, before the others get theirs:
// a visitor who sends without end gets no more of the loop than any other.
constexpr int step_budget = 8;
// Connections taken from one listening socket before the others get their turn.
constexpr int accept_budget = 64;
constexpr std::size_t events_per_wait = 256;
constexpr std::size_t drain_chunk = 16384;
constexpr std::size_t drain_most = 262144;
constexpr std::size_t refused_drain_most = 4096;
constexpr seconds log_interval{60};
// A balancer sends its header at once: one that has not come whole by then is not coming.
constexpr seconds header_time{5};
// Networks remembered for their penalties, as many as OpenSSH's sshd remembers.
constexpr std::size_t penalised_most = 65536;

// The socket buffers of every connection, inherited from the listening socket: a dialogue
// takes a few bytes in and under 2 KiB out, so that a visitor who sends without reading
// fills them and then waits, holding little of the kernel's memory. A visitor who is owed
// more and reads it, as a flood of complaints is, gets larger ones once it has read far
// more than a visitor who does not read can take into its own buffers, so that it is not
// held to a crawl.
constexpr int send_buffer = 4096;
constexpr int receive_buffer = 2048;
constexpr int wide_buffer = 16384;
constexpr std::uint64_t read_before_widening = 262144;

void widen(int fd)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wide_buffer, sizeof wide_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wide_buffer, sizeof wide_buffer);
}

// More: the buffer was filled and more may wait; done: the visitor's side has ended;
// failed: the visitor sent more than a close is worth. On loopback and on any fast link,
// reading costs the reader the sender's sending too: what a visitor may have drained is
// bounded, tighter for one turned away, whose reply was a line.
Progress drain(int fd, Visitor &visitor)
{
    std::array<char, drain_chunk> dropped{};
    const ssize_t got = ::recv(fd, dropped.data(), dropped.size(), MSG_DONTWAIT);
    if (got > 0) {
        visitor.drained += static_cast<std::size_t>(got);
        return visitor.drained > (visitor.counted ? drain_most : refused_drain_most)
                   ? Progress::failed
                   : Progress::more;
    }
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        return Progress::blocked;
    }
    visitor.input_ended = true;
    return got == 0 ? Progress::done : Progress::failed;
}

bool owes(const Visitor &visitor)
{
    return !visitor.lead.empty() || visitor.complaints > 0 || !visitor.prompt.empty() ||
           !visitor.last.empty();
}

// How many visitors the descriptors allowed can hold, and how many refused ones they can
// drain besides.
struct Places {
    std::uint32_t held = 0;
    std::uint32_t lingering = 0;
};

class Server {
  public:
    Server(Options options, Places places, std::vector<int> listeners);
    int run();

  private:
    void accept_from(int listener);
    void admit(int fd, const sockaddr_storage &address);
    void place(int fd, Visitor &visitor);
    bool make_room();
    void step(int fd);
    bool take_turn(int fd, Visitor &visitor);
    Progress take_header(int fd, Visitor &visitor);
    Progress take_input(int fd, Visitor &visitor);
    std::size_t answer(Visitor &visitor, std::string_view bytes);
    void end_of_input(Visitor &visitor) const;
    Progress flush(int fd, Visitor &visitor);
    void finish(int fd, Visitor &visitor);
    void cut(int fd, Cut why);
    void close_visitor(int fd, bool abort);
    void tick();
    void stop();
    void report();
    void watch_listeners(int operation);

    Options options_;
    Places places_;
    Replies replies_ = make_replies();
    std::vector<int> listeners_;
    int epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    int signals_ = -1;
    std::vector<Visitor> visitors_;
    std::vector<int> again_; // stepped again at the end of this turn
    std::vector<int> stepping_;
    std::unordered_map<Network, std::uint32_t, NetworkHash> per_network_;
    Penalties penalties_{{options_.penalty, options_.max_penalty}, penalised_most};
    int oldest_ = -1;
    int newest_ = -1;
    std::uint32_t held_ = 0;
    std::uint32_t refused_lingering_ = 0;
    std::uint32_t open_ = 0;
    bool accepting_paused_ = false;
    bool stopping_ = false;
    Clock::time_point now_ = Clock::now();
    Clock::time_point next_tick_ = now_;
    Clock::time_point stop_at_;
    std::optional<Clock::time_point> logged_at_;
    Counts counts_;
    Counts notified_;
    Counts logged_;
};

Server::Server(Options options, Places places, std::vector<int> listeners)
    : options_(std::move(options)), places_(places), listeners_(std::move(listeners))
{
    // A hangup stops the server as a stop does: no terminal is behind it to have hung up.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGHUP);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signals_ = ::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = signals_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &event);
    watch_listeners(EPOLL_CTL_ADD);
}

void Server::watch_listeners(int operation)
{
    for (const int listener : listeners_) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = listener;
        ::epoll_ctl(epoll_, operation, listener, &event);
    }
}

int Server::run()
{
    std::array<epoll_event, events_per_wait> events{};
    while (!stopping_ || (open_ > 0 && now_ < stop_at_)) {
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
            (stopping_ ? std::min(next_tick_, stop_at_) : next_tick_) - now_);
        // A millisecond over, so that the tick is due when the wait ends.
        const int timeout =
            again_.empty()
                ? static_cast<int>(std::max<std::chrono::milliseconds::rep>(wait.count() + 1, 1))
                : 0;
        const int ready = ::epoll_wait(epoll_, events.data(), events.size(), timeout);
        now_ = Clock::now();
        for (int i = 0; i < ready; ++i) {
            const int fd = events.at(static_cast<std::size_t>(i)).data.fd;
            if (fd == signals_) {
                stop();
            } else if (std::find(listeners_.begin(), listeners_.end(), fd) != listeners_.end()) {
                accept_from(fd);
            } else {
                step(fd);
            }
        }
        // Swapped, not made anew, so that the loop allocates nothing as it turns.
        stepping_.clear();
        stepping_.swap(again_);
        for (const int fd : stepping_) {
            visitors_.at(static_cast<std::size_t>(fd)).queued = false;
            step(fd);
        }
        if (now_ >= next_tick_) {
            tick();
        }
    }
    for (std::size_t fd = 0; fd < visitors_.size(); ++fd) {
        if (visitors_[fd].open) {
            close_visitor(static_cast<int>(fd), false);
        }
    }
    report();
    return 0;
}

void Server::accept_from(int listener)
{
    // The socket stays readable while connections wait: the loop comes back for the rest.
    for (int i = 0; i < accept_budget; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's type
        auto *const any = reinterpret_cast<sockaddr *>(&address);
        const int fd = ::accept4(listener, any, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            admit(fd, address);
        } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
            // Out of descriptors or memory: the visitors wait in the queue until the next
            // tick rather than spin the loop.
            watch_listeners(EPOLL_CTL_DEL);
            accepting_paused_ = true;
            return;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        }
        // Anything else is one connection gone before it was taken: on to the next.
    }
}

void Server::admit(int fd, const sockaddr_storage &address)
{
    const auto index = static_cast<std::size_t>(fd);
    if (index >= visitors_.size()) {
        visitors_.resize(index + 1);
    }
    Visitor &visitor = visitors_[index];
    visitor = Visitor{};
    visitor.open = true;
    visitor.started = visitor.active = now_;
    visitor.network = network_of(address);
    ++open_;

    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLET;
    event.data.fd = fd;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);

    const bool balancer =
        std::any_of(options_.proxy_from.begin(), options_.proxy_from.end(),
                    [&address](const Prefix &prefix) { return within(address, prefix); });
    if (balancer) {
        visitor.stage = Stage::header;
    } else {
        place(fd, visitor);
    }
    step(fd);
}

// A place for the visitor, or the busy line: for a network under a penalty, one at its
// limit, or a server full of visitors none of whom has been here long.
void Server::place(int fd, Visitor &visitor)
{
    const auto from_network = per_network_.find(visitor.network);
    const bool penalised = penalties_.refused(visitor.network, now_);
    if (penalised ||
        (from_network != per_network_.end() && from_network->second >= options_.per_network) ||
        (held_ >= places_.held && !make_room())) {
        ++counts_.refused;
        counts_.penalised += penalised ? 1 : 0;
        visitor.stage = Stage::answered;
        visitor.last = replies_.busy;
        return;
    }
    visitor.counted = true;
    ++held_;
    ++per_network_[visitor.network];
    visitor.lead = replies_.greeting;
    visitor.older = newest_;
    if (newest_ >= 0) {
        visitors_.at(static_cast<std::size_t>(newest_)).newer = fd;
    } else {
        oldest_ = fd;
    }
    newest_ = fd;
}

// At --max-visitors the longest-held place goes to the newcomer, once it has been held for
// longer than a visitor may be idle: a dialogue takes seconds.
bool Server::make_room()
{
    if (oldest_ < 0 ||
        now_ - visitors_.at(static_cast<std::size_t>(oldest_)).started < options_.idle) {
        return false;
    }
    cut(oldest_, Cut::room);
    return true;
}

// Reads and answers, writes what is owed, and goes round again while reading had stopped at
// the bound and the writing has caught up.
void Server::step(int fd)
{
    Visitor &visitor = visitors_.at(static_cast<std::size_t>(fd));
    for (int turn = 0; visitor.open; ++turn) {
        if (turn == step_budget) {
            // Once: a connection stepped by its event too must not take two turns after.
            if (!visitor.queued) {
                visitor.queued = true;
                again_.push_back(fd);
            }
            return;
        }
        if (!take_turn(fd, visitor)) {
            return;
        }
    }
}

// One turn of a connection: whether another may follow at once.
bool Server::take_turn(int fd, Visitor &visitor)
{
    if (visitor.stage == Stage::closing) {
        const Progress drained = drain(fd, visitor);
        if (drained != Progress::more && drained != Progress::blocked) {
            close_visitor(fd, drained == Progress::failed);
        }
        return drained == Progress::more;
    }
    if (visitor.stage == Stage::header) {
        const Progress header = take_header(fd, visitor);
        if (header == Progress::failed) {
            close_visitor(fd, true);
        }
        if (header != Progress::done) {
            return false;
        }
    }
    const Progress in = take_input(fd, visitor);
    if (!visitor.open) {
        return false;
    }
    const Progress out = in == Progress::failed ? Progress::failed : flush(fd, visitor);
    if (out == Progress::failed) {
        close_visitor(fd, true);
        return false;
    }
    if (out == Progress::done && visitor.stage == Stage::answered) {
        finish(fd, visitor);
        return true;
    }
    return out == Progress::done && in == Progress::more;
}

// A balancer's header, taken whole and no byte further, so that the visitor's own bytes
// follow it: the network it names is the visitor's. Done: the visitor has a place or the
// busy line; failed: no valid header.
Progress Server::take_header(int fd, Visitor &visitor)
{
    std::array<char, proxy_header_most> bytes{};
    const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got < 0) {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::blocked
                                                                         : Progress::failed;
    }
    const ProxyHeader header =
        proxy_header(std::string_view(bytes.data(), static_cast<std::size_t>(got)));
    if (header.state == ProxyHeader::State::incomplete) {
        return got == 0 ? Progress::failed : Progress::blocked;
    }
    if (header.state == ProxyHeader::State::invalid ||
        ::recv(fd, bytes.data(), header.length, MSG_DONTWAIT) !=
            static_cast<ssize_t>(header.length)) {
        return Progress::failed;
    }
    if (header.source) {
        visitor.network = network_of(*header.source);
    }
    visitor.stage = Stage::school;
    visitor.started = visitor.active = now_;
    place(fd, visitor);
    return Progress::done;
}

// Blocked: nothing more to read for now; more: a read's worth was taken and more may wait.
// One read a turn, whatever it holds: blanks cost no complaint, and must not keep the loop.
Progress Server::take_input(int fd, Visitor &visitor)
{
    if (visitor.stage != Stage::school && visitor.stage != Stage::department) {
        return Progress::blocked;
    }
    const std::size_t room = complaint_run - visitor.complaints;
    if (room == 0) {
        return Progress::more;
    }
    std::array<char, complaint_run> bytes{};
    const ssize_t got = ::recv(fd, bytes.data(), room, MSG_DONTWAIT);
    if (got > 0) {
        visitor.active = now_;
        const std::uint64_t allowed = options_.max_input - visitor.received;
        const auto size = static_cast<std::size_t>(got);
        const std::string_view taken(bytes.data(), std::min<std::uint64_t>(size, allowed));
        visitor.received += answer(visitor, taken);
        const bool answered = visitor.stage != Stage::school && visitor.stage != Stage::department;
        if (!answered && size > allowed) {
            cut(fd, Cut::input);
        }
        return Progress::more;
    }
    if (got == 0) {
        end_of_input(visitor);
        return Progress::blocked;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::blocked
                                                                     : Progress::failed;
}

// The program's dialogue, byte by byte: one answer per non-blank byte, a complaint for each
// school answer but 1 and 2, then one department answer; what follows it is never read.
// Returns the bytes the dialogue took.
std::size_t Server::answer(Visitor &visitor, std::string_view bytes)
{
    std::size_t taken = 0;
    for (const char byte : bytes) {
        ++taken;
        if (blank(byte)) {
            continue;
        }
        if (visitor.stage == Stage::school) {
            if (byte == '1' || byte == '2') {
                visitor.engineering = byte == '1';
                visitor.prompt =
                    visitor.engineering ? texts::engineering_prompt : texts::science_prompt;
                visitor.stage = Stage::department;
            } else {
                ++visitor.complaints;
            }
        } else {
            visitor.last = byte >= '1' && byte <= '3'
                               ? replies_.listings.at(visitor.engineering ? 1U : 0U)
                                     .at(static_cast<std::size_t>(byte - '1'))
                               : std::string_view(replies_.invalid);
            visitor.stage = Stage::answered;
            break;
        }
    }
    return taken;
}

// The visitor's half-close is the end of input: at the school question the program asks the
// Science branch's question, and an answer that never comes is invalid.
void Server::end_of_input(Visitor &visitor) const
{
    visitor.input_ended = true;
    if (visitor.stage == Stage::school) {
        visitor.prompt = texts::science_prompt;
    }
    visitor.last = replies_.invalid;
    visitor.stage = Stage::answered;
}
Progress Server::flush(int fd, Visitor &visitor)
{
    constexpr std::size_t complaint_size = texts::school_complaint.size() + 1;
    for (;;) {
        std::array<iovec, 4> parts{};
        std::size_t count = 0;
        const auto add = [&](std::string_view text) {
            if (!text.empty()) {
                // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): iovec is for writing too
                parts.at(count++) = {const_cast<char *>(text.data()), text.size()};
            }
        };
        add(visitor.lead);
        const std::uint64_t owed = visitor.complaints;
        if (owed > 0) {
            add(std::string_view(replies_.complaints)
                    .substr(visitor.complaint_sent,
                            (std::min<std::uint64_t>(owed, complaint_run) * complaint_size) -
                                visitor.complaint_sent));
        }
        // The department's texts follow the complaints, once every one of them is under way.
        if (owed <= complaint_run) {
            add(visitor.prompt);
            add(visitor.last);
        }
        if (count == 0) {
            return Progress::done;
        }
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = count;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            visitor.waited = errno == EAGAIN || errno == EWOULDBLOCK;
            return visitor.waited ? Progress::blocked : Progress::failed;
        }
        visitor.active = now_;
        visitor.sent += static_cast<std::size_t>(sent);
        if (visitor.waited && !visitor.widened && visitor.sent >= read_before_widening) {
            widen(fd);
            visitor.widened = true;
        }
        visitor.waited = false;
        auto left = static_cast<std::size_t>(sent);
        const auto take = [&left](std::string_view &text) {
            const std::size_t part = std::min(left, text.size());
            text.remove_prefix(part);
            left -= part;
        };
        take(visitor.lead);
        if (owed > 0) {
            const std::uint64_t through =
                visitor.complaint_sent +
                std::min<std::uint64_t>(left, (owed * complaint_size) - visitor.complaint_sent);
            left -= static_cast<std::size_t>(through - visitor.complaint_sent);
            visitor.complaints -= through / complaint_size;
            visitor.complaint_sent = static_cast<std::uint32_t>(through % complaint_size);
        }
        take(visitor.prompt);
        take(visitor.last);
    }
}

// Everything is sent: the server's side is shut down, so that the visitor reads to the end,
// and the connection is closed once the visitor's side ends too, or after a while.
void Server::finish(int fd, Visitor &visitor)
{
    ::shutdown(fd, SHUT_WR);
    visitor.stage = Stage::closing;
    visitor.active = now_;
    if (visitor.counted) {
        ++counts_.served;
    } else if (refused_lingering_ < places_.lingering) {
        ++refused_lingering_;
        visitor.lingers = true;
    } else {
        visitor.input_ended = true; // no room to drain it: closed at once
    }
    if (visitor.input_ended) {
        close_visitor(fd, false);
    }
}

// A cut visitor's network is penalised: a network that keeps its places by dawdling, or
// sends without end, is refused for a while, longer the more often it is cut.
void Server::cut(int fd, Cut why)
{
    const Visitor &visitor = visitors_.at(static_cast<std::size_t>(fd));
    ++counts_.cut;
    counts_.over_input += why == Cut::input ? 1 : 0;
    counts_.made_room += why == Cut::room ? 1 : 0;
    if (options_.penalty.count() > 0) {
        penalties_.cut(visitor.network, now_);
    }
    close_visitor(fd, owes(visitor));
}

// Closing frees the descriptor at once; a visitor cut while still owed output is reset, so
// that the kernel holds nothing more for them either.
void Server::close_visitor(int fd, bool abort)
{
    Visitor &visitor = visitors_.at(static_cast<std::size_t>(fd));
    if (visitor.counted) {
        --held_;
        const auto from_network = per_network_.find(visitor.network);
        if (--from_network->second == 0) {
            per_network_.erase(from_network);
        }
        (visitor.older >= 0 ? visitors_.at(static_cast<std::size_t>(visitor.older)).newer
                            : oldest_) = visitor.newer;
        (visitor.newer >= 0 ? visitors_.at(static_cast<std::size_t>(visitor.newer)).older
                            : newest_) = visitor.older;
    } else if (visitor.lingers) {
        --refused_lingering_;
    }
    if (abort) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    ::close(fd);
    visitor.open = false;
    --open_;
}

void Server::tick()
{
    next_tick_ = now_ + seconds(1);
    if (accepting_paused_ && !stopping_) {
        watch_listeners(EPOLL_CTL_ADD);
        accepting_paused_ = false;
    }
    for (std::size_t index = 0; index < visitors_.size(); ++index) {
        const Visitor &visitor = visitors_[index];
        if (!visitor.open) {
            continue;
        }
        const int fd = static_cast<int>(index);
        if (visitor.stage == Stage::closing) {
            if (now_ - visitor.active >= drain_time) {
                close_visitor(fd, false);
            }
        } else if (visitor.stage == Stage::header) {
            if (now_ - visitor.started >= std::min<seconds>(header_time, options_.idle)) {
                close_visitor(fd, true);
            }
        } else if (now_ - visitor.active >= options_.idle ||
                   now_ - visitor.started >= options_.max_time) {
            cut(fd, Cut::time);
        }
    }
    penalties_.expire(now_);
    report();
}

// The counts for `systemctl status` as they change, at most once a second, and in the
// journal at most once a minute; no address, ever.
void Server::report()
{
    const std::string counts = "served " + std::to_string(counts_.served) + ", refused " +
                               std::to_string(counts_.refused) + ", cut " +
                               std::to_string(counts_.cut) + "; refused for a penalty " +
                               std::to_string(counts_.penalised) + ", cut past the input bound " +
                               std::to_string(counts_.over_input) + ", cut to make room " +
                               std::to_string(counts_.made_room);
    if (counts_ != notified_) {
        const std::string status = "STATUS=" + std::to_string(held_) + " visitors now, " +
                                   std::to_string(penalties_.penalised(now_)) +
                                   " networks penalised; since start " + counts;
        sd_notify(0, status.c_str());
        notified_ = counts_;
    }
    if (counts_ != logged_ && (!logged_at_ || now_ - *logged_at_ >= log_interval || stopping_)) {
        std::cerr << "since start: " + counts + "\n" << std::flush;
        logged_ = counts_;
        logged_at_ = now_;
    }
}

// No more visitors are taken; those in mid-dialogue get a second to finish.
void Server::stop()
{
    if (stopping_) {
        return;
    }
    sd_notify(0, "STOPPING=1");
    stopping_ = true;
    stop_at_ = now_ + seconds(1);
    for (const int listener : listeners_) {
        ::close(listener);
    }
    listeners_.clear();
}

// The sockets systemd passed, each made non-blocking, so that accepting stops where the
// queue ends, and with the small buffers that the connections taken from it inherit.
std::vector<int> listening_sockets()
{
    std::vector<int> listeners;
    const int count = sd_listen_fds(1);
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
            continue;
        }
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg): fcntl is the call for it
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
        constexpr int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        listeners.push_back(fd);
    }
    return listeners;
}

// The places the descriptor limit allows, raised to what --max-visitors needs where it may
// be: a descriptor for every visitor held, every refused one drained, and a few of the
// server's own. Short of that, the places shrink to fit, so that a visitor past them reads
// the busy line rather than wait unanswered in the queue; said once, at start.
Places places_for(const Options &options)
{
    constexpr rlim_t own = 32;
    const rlim_t needed = rlim_t{options.max_visitors} + refused_lingering_most + own;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
        return {options.max_visitors, refused_lingering_most};
    }
    if (files.rlim_cur < needed) {
        files.rlim_cur = std::min(needed, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
        ::getrlimit(RLIMIT_NOFILE, &files);
    }
    if (files.rlim_cur >= needed) {
        return {options.max_visitors, refused_lingering_most};
    }
    const rlim_t spare = files.rlim_cur > own ? files.rlim_cur - own : 0;
    const auto lingering =
        static_cast<std::uint32_t>(std::min<rlim_t>(spare / 4, refused_lingering_most));
    const auto held = static_cast<std::uint32_t>(spare - lingering);
    std::cerr << "mirvale-events-server: --max-visitors " + std::to_string(options.max_visitors) +
                     " needs " + std::to_string(needed) + " descriptors, and only " +
                     std::to_string(files.rlim_cur) + " are allowed (LimitNOFILE=): places for " +
                     std::to_string(held) + " visitors at once; the next are turned away\n";
    return {held, lingering};
}
} // namespace

int main(int argc, char **argv)
{
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::cerr << std::string(usage) + "\n";
        return 2;
    }
    std::vector<int> listeners = listening_sockets();
    if (listeners.empty()) {
        std::cerr << "mirvale-events-server: no listening socket was handed in: start it "
                     "through mirvale-events.socket\n";
        return 1;
    }
    Server server(*options, places_for(*options), std::move(listeners));
    sd_notify(0, "READY=1\nSTATUS=Serving; no visitor yet");
    return server.run();
}
