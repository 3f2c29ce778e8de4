// The shared places and penalties.
#include "places.h"

#include <sys/socket.h>

Places::Places(Bounds bounds, std::size_t descriptors, Penalties::Terms terms, std::size_t capacity)
    : bounds_(bounds), penalising_(terms.step.count() > 0),
      site_share_(static_cast<double>(bounds.per_network) / bounds.per_site),
      held_by_(2 * std::size_t{bounds.places}), penalties_(terms, capacity), holders_(descriptors),
      evicted_(descriptors)
{
}

Places::Verdict Places::take(int fd, const Network &network, Clock::time_point now, bool holds)
{
    const Network site = site_of(network);
    const std::lock_guard<std::mutex> guard(lock_);
    Verdict verdict = Verdict::placed;
    const std::uint32_t *const from_network = held_by_.find(network);
    const std::uint32_t *const from_site = held_by_.find(site);
    if (penalties_.refused(network, now) || penalties_.refused(site, now)) {
        verdict = Verdict::penalised;
    } else if ((from_network != nullptr && *from_network >= bounds_.per_network) ||
               (from_site != nullptr && *from_site >= bounds_.per_site)) {
        verdict = Verdict::network_full;
    } else if (!holds && held_ >= bounds_.places && !make_room(now)) {
        verdict = Verdict::full;
    }
    if (verdict != Verdict::placed) {
        held_ -= holds ? 1 : 0;
        return verdict;
    }
    held_ += holds ? 0 : 1;
    link(fd, network, now);
    return verdict;
}

bool Places::take_unnamed(Clock::time_point now)
{
    const std::lock_guard<std::mutex> guard(lock_);
    if (held_ >= bounds_.places && !make_room(now)) {
        return false;
    }
    ++held_;
    return true;
}

// The place held longest goes to the newcomer, once held past --idle; its visitor is cut.
bool Places::make_room(Clock::time_point now)
{
    if (oldest_ < 0) {
        return false;
    }
    const int fd = oldest_;
    const Held &oldest = holders_.at(static_cast<std::size_t>(fd));
    if (now - oldest.since < bounds_.idle) {
        return false;
    }
    ++counts_.cut;
    ++counts_.made_room;
    cut_locked(oldest.network, now);
    unlink(fd);
    --held_;
    evicted_.at(static_cast<std::size_t>(fd)) = true;
    // Its loop closes it: the descriptor is still its own, as it gives the place back under
    // this lock before it closes.
    ::shutdown(fd, SHUT_RDWR);
    return true;
}

void Places::link(int fd, const Network &network, Clock::time_point now)
{
    // The table holds at most a network and a site per place: it cannot be full here.
    ++*held_by_.insert(network, 0);
    ++*held_by_.insert(site_of(network), 0);
    Held &holder = holders_.at(static_cast<std::size_t>(fd));
    holder = {true, network, now, newest_, -1};
    (newest_ >= 0 ? holders_.at(static_cast<std::size_t>(newest_)).newer : oldest_) = fd;
    newest_ = fd;
    evicted_.at(static_cast<std::size_t>(fd)) = false;
}

void Places::unlink(int fd)
{
    Held &holder = holders_.at(static_cast<std::size_t>(fd));
    release(holder.network);
    release(site_of(holder.network));
    (holder.older >= 0 ? holders_.at(static_cast<std::size_t>(holder.older)).newer : oldest_) =
        holder.newer;
    (holder.newer >= 0 ? holders_.at(static_cast<std::size_t>(holder.newer)).older : newest_) =
        holder.older;
    holder.linked = false;
}

void Places::release(const Network &network)
{
    std::uint32_t *const count = held_by_.find(network);
    if (count != nullptr && --*count == 0) {
        held_by_.erase(network);
    }
}

void Places::give_back(int fd)
{
    const std::lock_guard<std::mutex> guard(lock_);
    if (holders_.at(static_cast<std::size_t>(fd)).linked) {
        unlink(fd);
        --held_;
    }
}

void Places::give_back_unnamed()
{
    const std::lock_guard<std::mutex> guard(lock_);
    --held_;
}

bool Places::evicted(int fd) const
{
    return evicted_.at(static_cast<std::size_t>(fd));
}

bool Places::take_lingering()
{
    const std::lock_guard<std::mutex> guard(lock_);
    if (lingering_ >= bounds_.lingering) {
        return false;
    }
    ++lingering_;
    return true;
}

void Places::give_back_lingering()
{
    const std::lock_guard<std::mutex> guard(lock_);
    --lingering_;
}

void Places::cut_locked(const Network &network, Clock::time_point now)
{
    if (penalising_) {
        penalties_.cut(network, now);
        penalties_.cut(site_of(network), now, site_share_);
    }
}

void Places::cut(const Network &network, Clock::time_point now)
{
    const std::lock_guard<std::mutex> guard(lock_);
    cut_locked(network, now);
}

void Places::expire(Clock::time_point now)
{
    const std::lock_guard<std::mutex> guard(lock_);
    penalties_.expire(now);
}

std::uint32_t Places::held() const
{
    const std::lock_guard<std::mutex> guard(lock_);
    return held_;
}

std::size_t Places::penalised(Clock::time_point now) const
{
    const std::lock_guard<std::mutex> guard(lock_);
    return penalties_.penalised(now);
}
