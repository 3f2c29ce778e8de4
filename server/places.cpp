// The shared places and penalties.
#include "places.h"

#include <cmath>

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
    const Holding *const from_network = held_by_.find(network);
    const Holding *const from_site = held_by_.find(site);
    if (penalties_.refused(network, now) || penalties_.refused(site, now)) {
        verdict = Verdict::penalised;
    } else if ((from_network != nullptr && from_network->count >= bounds_.per_network) ||
               (from_site != nullptr && from_site->count >= bounds_.per_site)) {
        verdict = Verdict::network_full;
    } else if (!holds && held_ >= bounds_.places && !make_room(network, now)) {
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
    if (held_ >= bounds_.places && !make_room({}, now)) {
        return false;
    }
    ++held_;
    return true;
}

// The place held longest goes to the newcomer, once held past --idle; short of that, the
// oldest place of the network that has kept its whole share held over that time, though
// each of its visitors leaves before --idle, as a slow-loris does. Its visitor is cut.
bool Places::make_room(const Network &newcomer, Clock::time_point now)
{
    if (oldest_ < 0) {
        return false;
    }
    if (now - holders_.at(static_cast<std::size_t>(oldest_)).since >= bounds_.idle) {
        evict(oldest_, now);
        return true;
    }
    if (!heaviest_ || *heaviest_ == newcomer) {
        return false;
    }
    for (int fd = oldest_; fd >= 0; fd = holders_.at(static_cast<std::size_t>(fd)).newer) {
        if (holders_.at(static_cast<std::size_t>(fd)).network == *heaviest_) {
            evict(fd, now);
            return true;
        }
    }
    heaviest_.reset(); // it holds no place now
    return false;
}

void Places::evict(int fd, Clock::time_point now)
{
    ++counts_.cut;
    ++counts_.made_room;
    cut_locked(holders_.at(static_cast<std::size_t>(fd)).network, now);
    unlink(fd, now);
    --held_;
    evicted_.at(static_cast<std::size_t>(fd)) = true;
    // Its loop closes it: the descriptor is still its own, as it gives the place back under
    // this lock before it closes.
    ::shutdown(fd, SHUT_RDWR);
}

void Places::link(int fd, const Network &network, Clock::time_point now)
{
    // The table holds at most a network and a site per place: it cannot be full here.
    for (const Network &holder : {network, site_of(network)}) {
        Holding *const holding = held_by_.insert(holder, {0, 0, now});
        settle(*holding, now);
        ++holding->count;
    }
    Held &holder = holders_.at(static_cast<std::size_t>(fd));
    holder = {true, network, now, newest_, -1};
    (newest_ >= 0 ? holders_.at(static_cast<std::size_t>(newest_)).newer : oldest_) = fd;
    newest_ = fd;
    evicted_.at(static_cast<std::size_t>(fd)) = false;
}

void Places::unlink(int fd, Clock::time_point now)
{
    Held &holder = holders_.at(static_cast<std::size_t>(fd));
    release(holder.network, now);
    release(site_of(holder.network), now);
    (holder.older >= 0 ? holders_.at(static_cast<std::size_t>(holder.older)).newer : oldest_) =
        holder.newer;
    (holder.newer >= 0 ? holders_.at(static_cast<std::size_t>(holder.newer)).older : newest_) =
        holder.older;
    holder.linked = false;
}

// An average over about --idle, brought up to NOW: what was held fades by e each --idle.
void Places::settle(Holding &holding, Clock::time_point now) const
{
    const std::chrono::duration<double> since = now - holding.at;
    if (since.count() <= 0) {
        return;
    }
    const double kept = std::exp(-since / std::chrono::duration<double>(bounds_.idle));
    holding.average = (holding.average * kept) + (holding.count * (1 - kept));
    holding.at = now;
}

void Places::release(const Network &network, Clock::time_point now)
{
    Holding *const holding = held_by_.find(network);
    if (holding == nullptr) {
        return;
    }
    settle(*holding, now);
    if (--holding->count == 0) {
        held_by_.erase(network);
    }
}

void Places::give_back(int fd, Clock::time_point now)
{
    const std::lock_guard<std::mutex> guard(lock_);
    if (holders_.at(static_cast<std::size_t>(fd)).linked) {
        unlink(fd, now);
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
    // A network counts as keeping its share once its average has come within 1/e of it, as
    // holding it for all of the last --idle makes it.
    const double kept_share = bounds_.per_network * (1 - std::exp(-1.0));
    heaviest_.reset();
    double most = kept_share;
    held_by_.for_each([&](const Network &network, const Holding &holding) {
        Holding settled = holding;
        settle(settled, now);
        if (!network.site && settled.average >= most) {
            heaviest_ = network;
            most = settled.average;
        }
    });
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
