// A visitor's dialogue, byte by byte by the query program's own rules, and the writing of
// what it is owed.
#include "visitor.h"

#include "texts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>

#include <sys/socket.h>
#include <sys/uio.h>

namespace {
constexpr std::size_t drain_chunk = 16384;
constexpr std::size_t drain_most = 262144;
constexpr std::size_t refused_drain_most = 4096;

// The connection's buffers are small (see the listening sockets): a visitor who is owed more
// and reads it, as a flood of complaints is, gets larger ones once it has read far more than
// a visitor who does not read can take into its own buffers, so that it is not held to a
// crawl.
constexpr int wide_buffer = 16384;
constexpr std::uint64_t read_before_widening = 262144;

void widen(int fd)
{
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &wide_buffer, sizeof wide_buffer);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wide_buffer, sizeof wide_buffer);
}
} // namespace

// One answer per non-blank byte, a complaint for each school answer that takes no branch,
// then one department answer; what follows it is never read.
std::size_t answer(Visitor &visitor, std::string_view bytes, const Replies &replies)
{
    std::size_t taken = 0;
    for (const char byte : bytes) {
        ++taken;
        if (dialogue::blank(byte)) {
            continue;
        }
        if (visitor.stage == Stage::school) {
            const std::optional<dialogue::Branch> branch = dialogue::branch_of(byte);
            if (branch) {
                visitor.branch = *branch;
                visitor.prompt = *branch == dialogue::Branch::engineering
                                     ? texts::engineering_prompt
                                     : texts::science_prompt;
                visitor.stage = Stage::department;
            } else {
                ++visitor.complaints;
            }
        } else {
            const std::optional<std::size_t> listing = dialogue::listing_of(byte);
            visitor.last = listing ? std::string_view(listing_of(replies, visitor.branch, *listing))
                                   : std::string_view(replies.invalid);
            visitor.stage = Stage::answered;
            break;
        }
    }
    return taken;
}

// At the school question the program asks its branch's question, and an answer that never
// comes is invalid.
void end_of_input(Visitor &visitor, const Replies &replies)
{
    visitor.input_ended = true;
    if (visitor.stage == Stage::school) {
        visitor.prompt = dialogue::branch_at_end == dialogue::Branch::engineering
                             ? texts::engineering_prompt
                             : texts::science_prompt;
    }
    visitor.last = replies.invalid;
    visitor.stage = Stage::answered;
}

bool owes(const Visitor &visitor)
{
    return !visitor.lead.empty() || visitor.complaints > 0 || !visitor.prompt.empty() ||
           !visitor.last.empty();
}

Progress flush(int fd, Visitor &visitor, const Replies &replies, Clock::time_point now)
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
            add(std::string_view(replies.complaints)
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
        visitor.active = now;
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

// On loopback and on any fast link, reading costs the reader the sender's sending too: what
// a visitor may have drained is bounded, tighter for one turned away, whose reply was a line.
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
