// A worker's event loop: accepting, stepping each visitor's dialogue, and the bounds of time.
#include "worker.h"

#include "proxy.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>

#include <sys/epoll.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

namespace {
using std::chrono::seconds;

// How long a closing connection is drained before it is closed regardless.
constexpr seconds drain_time{2};
// Turns of one connection, each a read and a write at most, before the others get theirs:
// a visitor who sends without end gets no more of the loop than any other.
constexpr int step_budget = 8;
// Connections taken from one listening socket before the others get their turn: fewer where
// several loops share its queue, so that a loop that loses its processor holds few of those
// waiting, and the loops that are idle take the rest.
constexpr int accept_budget_alone = 64;
constexpr int accept_budget_shared = 8;
constexpr std::size_t events_per_wait = 256;
// A balancer sends its header at once: one that has not come whole by then is not coming.
constexpr seconds header_time{5};
} // namespace

Worker::Worker(const Shared &shared, Report *report)
    : shared_(shared), options_(shared.options), report_(report),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)), now_(shared.clock.now()), next_tick_(now_)
{
    // Room for every descriptor, taken now, so that the loop allocates nothing as it turns.
    again_.reserve(shared_.visitors.size());
    stepping_.reserve(shared_.visitors.size());
    mine_.resize(shared_.visitors.size());
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = shared_.signals;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, shared_.signals, &event);
    watch_listeners(EPOLL_CTL_ADD);
}

Worker::~Worker()
{
    ::close(epoll_);
}

bool Worker::mine(int fd) const
{
    return mine_.at(static_cast<std::size_t>(fd)) != 0;
}

Visitor &Worker::visitor_at(int fd)
{
    return shared_.visitors.at(static_cast<std::size_t>(fd));
}

// Each loop waits on every listening socket, and the kernel wakes one of those waiting for
// each connection.
void Worker::watch_listeners(int operation)
{
    for (const int listener : shared_.listeners) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLEXCLUSIVE;
        event.data.fd = listener;
        ::epoll_ctl(epoll_, operation, listener, &event);
    }
}

void Worker::run()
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
        now_ = shared_.clock.now();
        for (int i = 0; i < ready; ++i) {
            const int fd = events.at(static_cast<std::size_t>(i)).data.fd;
            if (fd == shared_.signals) {
                stop();
            } else if (std::find(shared_.listeners.begin(), shared_.listeners.end(), fd) !=
                       shared_.listeners.end()) {
                accept_from(fd);
            } else {
                step(fd);
            }
        }
        // Swapped, not made anew, so that the loop allocates nothing as it turns.
        stepping_.clear();
        stepping_.swap(again_);
        for (const int fd : stepping_) {
            visitor_at(fd).queued = false;
            step(fd);
        }
        if (now_ >= next_tick_) {
            tick();
        }
    }
    while (oldest_ >= 0) {
        close_visitor(oldest_, false);
    }
}

void Worker::accept_from(int listener)
{
    // The socket stays readable while connections wait: the loop comes back for the rest.
    const int budget = shared_.workers > 1 ? accept_budget_shared : accept_budget_alone;
    for (int i = 0; i < budget; ++i) {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the socket API's type
        auto *const any = reinterpret_cast<sockaddr *>(&address);
        const int fd = ::accept4(listener, any, &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Another loop may have seen the stop first: one taken after it is not served.
        if (fd >= 0 && shared_.stopping.load()) {
            ::close(fd);
            stop();
            return;
        }
        if (fd >= 0 && static_cast<std::size_t>(fd) < shared_.visitors.size()) {
            admit(fd, address);
        } else if (fd >= 0) {
            // Past every descriptor the bounds use, every place and every drain is taken:
            // the busy line, and the close at once, as for any visitor refused then.
            ++shared_.places.counts().refused;
            ::send(fd, shared_.replies.busy.data(), shared_.replies.busy.size(),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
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

// The visitor's first turn comes at once, before the connection is watched: a visit whose
// answers came with the handshake ends within it and is never watched at all.
void Worker::admit(int fd, const sockaddr_storage &address)
{
    mine_.at(static_cast<std::size_t>(fd)) = 1;
    Visitor &visitor = visitor_at(fd);
    visitor = Visitor{};
    visitor.started = visitor.active = now_;
    visitor.network = network_of(address);
    ++open_;
    visitor.older = newest_;
    (newest_ >= 0 ? visitor_at(newest_).newer : oldest_) = fd;
    newest_ = fd;

    const bool balancer =
        std::any_of(options_.proxy_from.begin(), options_.proxy_from.end(),
                    [&address](const Prefix &prefix) { return within(address, prefix); });
    if (!balancer) {
        place(fd, visitor, false);
    } else if (shared_.places.take_unnamed(now_)) {
        visitor.unnamed = true;
        visitor.stage = Stage::header;
    } else {
        ++shared_.places.counts().refused;
        visitor.stage = Stage::answered;
        visitor.last = shared_.replies.busy;
    }
    step(fd);
    if (mine(fd)) {
        visitor.watched = true;
        watch(fd, visitor, EPOLL_CTL_ADD);
    }
}

// Readable always; writable only once a write has found the buffer full, since a socket is
// writable almost always and each such event would be a turn for nothing.
void Worker::watch(int fd, const Visitor &visitor, int operation) const
{
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET | (visitor.writes_watched ? EPOLLOUT : 0U);
    event.data.fd = fd;
    ::epoll_ctl(epoll_, operation, fd, &event);
}

// A place for the visitor, or the busy line: for a network or a site under a penalty, one at
// its limit, or a server full of visitors none of whom has been here long. HOLDS: the visitor
// holds an unnamed place, which becomes its own or is given up.
void Worker::place(int fd, Visitor &visitor, bool holds)
{
    const Places::Verdict verdict = shared_.places.take(fd, visitor.network, now_, holds);
    visitor.unnamed = false;
    if (verdict != Places::Verdict::placed) {
        ++shared_.places.counts().refused;
        shared_.places.counts().penalised += verdict == Places::Verdict::penalised ? 1 : 0;
        visitor.stage = Stage::answered;
        visitor.last = shared_.replies.busy;
        return;
    }
    visitor.counted = true;
    visitor.lead = shared_.replies.greeting;
}

// Reads and answers, writes what is owed, and goes round again while reading had stopped at
// the bound and the writing has caught up.
void Worker::step(int fd)
{
    // An event or a second turn may come for a descriptor closed meanwhile, and then taken by
    // another loop: once closed, a visitor is never looked at again but through its
    // descriptor's ownership.
    if (!mine(fd)) {
        return;
    }
    Visitor &visitor = visitor_at(fd);
    if (visitor.counted && shared_.places.evicted(fd)) {
        close_visitor(fd, owes(visitor)); // its place went to a newcomer, and it was cut
        return;
    }
    for (int turn = 0; mine(fd); ++turn) {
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
bool Worker::take_turn(int fd, Visitor &visitor)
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
    if (!mine(fd)) {
        return false;
    }
    const Progress out =
        in == Progress::failed ? Progress::failed : flush(fd, visitor, shared_.replies, now_);
    if (out == Progress::failed) {
        close_visitor(fd, true);
        return false;
    }
    if (out == Progress::blocked && !visitor.writes_watched) {
        visitor.writes_watched = true;
        if (visitor.watched) {
            watch(fd, visitor, EPOLL_CTL_MOD);
        }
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
Progress Worker::take_header(int fd, Visitor &visitor)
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
    place(fd, visitor, true);
    return Progress::done;
}

// Blocked: nothing more to read for now; more: a read's worth was taken and more may wait.
// One read a turn, whatever it holds: blanks cost no complaint, and must not keep the loop.
Progress Worker::take_input(int fd, Visitor &visitor)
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
        visitor.received += answer(visitor, taken, shared_.replies);
        const bool answered = visitor.stage != Stage::school && visitor.stage != Stage::department;
        if (!answered && size > allowed) {
            cut(fd, Cut::input);
        }
        return Progress::more;
    }
    if (got == 0) {
        end_of_input(visitor, shared_.replies);
        return Progress::blocked;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Progress::blocked
                                                                     : Progress::failed;
}

// Everything is sent: the connection is closed once the visitor's side ends too, or after a
// while; until then the server's side is shut down, so that the visitor reads to the end.
// A visitor whose side has ended already is closed at once: nothing unread is left to turn
// the close into a reset.
void Worker::finish(int fd, Visitor &visitor)
{
    visitor.stage = Stage::closing;
    visitor.active = now_;
    if (visitor.counted) {
        ++shared_.places.counts().served;
    } else if (shared_.places.take_lingering()) {
        visitor.lingers = true;
    } else {
        visitor.input_ended = true; // no room to drain it: closed at once
    }
    // One read first, as the visitor's end often came with its answers: then the close is
    // clean at once, with no shutdown and no wait.
    if (!visitor.input_ended && drain(fd, visitor) == Progress::failed) {
        close_visitor(fd, true);
    } else if (visitor.input_ended) {
        close_visitor(fd, false);
    } else {
        ::shutdown(fd, SHUT_WR);
    }
}

// A cut visitor's network is penalised: a network that keeps its places by dawdling, or
// sends without end, is refused for a while, longer the more often it is cut.
void Worker::cut(int fd, Cut why)
{
    const Visitor &visitor = visitor_at(fd);
    Counts &counts = shared_.places.counts();
    ++counts.cut;
    counts.over_input += why == Cut::input ? 1 : 0;
    shared_.places.cut(visitor.network, now_);
    close_visitor(fd, owes(visitor));
}

// Closing frees the descriptor at once; a visitor cut while still owed output is reset, so
// that the kernel holds nothing more for them either.
void Worker::close_visitor(int fd, bool abort)
{
    const Visitor &visitor = visitor_at(fd);
    (visitor.older >= 0 ? visitor_at(visitor.older).newer : oldest_) = visitor.newer;
    (visitor.newer >= 0 ? visitor_at(visitor.newer).older : newest_) = visitor.older;
    if (visitor.counted) {
        shared_.places.give_back(fd, now_);
    } else if (visitor.unnamed) {
        shared_.places.give_back_unnamed();
    } else if (visitor.lingers) {
        shared_.places.give_back_lingering();
    }
    if (abort) {
        const linger now{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    mine_.at(static_cast<std::size_t>(fd)) = 0;
    --open_;
    ::close(fd);
}

// Each visitor past a bound of time is stepped first, to read what it has sent meanwhile: a
// stall of the server, or a turn that found more ready than it could take, leaves answers
// waiting that were sent in time.
void Worker::tick()
{
    next_tick_ = now_ + seconds(1);
    if (accepting_paused_ && !stopping_) {
        watch_listeners(EPOLL_CTL_ADD);
        accepting_paused_ = false;
    }
    const auto past_bounds = [this](const Visitor &visitor) {
        switch (visitor.stage) {
        case Stage::closing:
            return now_ - visitor.active >= drain_time;
        case Stage::header:
            return now_ - visitor.started >= std::min<seconds>(header_time, options_.idle);
        default:
            return now_ - visitor.active >= options_.idle ||
                   now_ - visitor.started >= options_.max_time;
        }
    };
    for (int fd = oldest_; fd >= 0;) {
        const Visitor &visitor = visitor_at(fd);
        const int current = fd;
        fd = visitor.newer;
        if (!past_bounds(visitor)) {
            continue;
        }
        step(current);
        // Stepping may have made room by cutting the next: the walk starts again, through
        // those it has judged already.
        if (fd >= 0 && !mine(fd)) {
            fd = oldest_;
        }
        if (!mine(current) || !past_bounds(visitor)) {
            continue;
        }
        if (visitor.stage == Stage::closing) {
            close_visitor(current, false);
        } else if (visitor.stage == Stage::header) {
            close_visitor(current, true);
        } else {
            cut(current, Cut::time);
        }
    }
    shared_.places.expire(now_);
    if (report_ != nullptr) {
        report_->tell(now_, false);
    }
}

// No more visitors are taken; those in mid-dialogue get a second to finish. The listening
// sockets are closed once every loop has ended.
void Worker::stop()
{
    if (stopping_) {
        return;
    }
    if (!shared_.stopping.exchange(true)) {
        sd_notify(0, "STOPPING=1");
    }
    stopping_ = true;
    stop_at_ = now_ + seconds(1);
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, shared_.signals, nullptr);
    if (!accepting_paused_) {
        watch_listeners(EPOLL_CTL_DEL);
    }
}
