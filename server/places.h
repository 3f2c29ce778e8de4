// The places and the penalties that every event loop shares, behind one lock, so that the
// bounds hold across the loops exactly as in one: a place per visitor up to --max-visitors,
// up to --per-network for a network and --per-site for its site, the networks and sites
// refused for a while after a cut, and at --max-visitors the place held longest, whichever
// loop holds it, going to a newcomer.
#pragma once

#include "fixed-map.h"
#include "network.h"
#include "penalties.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

struct Bounds {
    std::uint32_t places = 0;    // visitors held at once
    std::uint32_t lingering = 0; // refused visitors drained at once
    std::uint32_t per_network = 0;
    std::uint32_t per_site = 0;
    // A place held this long may go to a newcomer at --max-visitors: a dialogue takes seconds.
    std::chrono::seconds idle{0};
};

// What happened to the visitors since start, for the status and the log.
struct Counts {
    std::atomic<std::uint64_t> served{0};
    std::atomic<std::uint64_t> refused{0};
    std::atomic<std::uint64_t> cut{0};
    std::atomic<std::uint64_t> penalised{0};  // of those refused, for their network's penalty
    std::atomic<std::uint64_t> over_input{0}; // of those cut, past --max-input
    std::atomic<std::uint64_t> made_room{0};  // of those cut, for a newcomer at --max-visitors
};

class Places {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict : std::uint8_t { placed, penalised, network_full, full };

    // Places for the visitors of DESCRIPTORS descriptors; a penalty STEP of 0 refuses no one;
    // CAPACITY networks and sites are remembered for their penalties. All taken now.
    Places(Bounds bounds, std::size_t descriptors, Penalties::Terms terms, std::size_t capacity);

    // A place for the visitor on FD from NETWORK; one that HOLDS a place already (as a
    // balancer's connection does while its header comes) keeps it for the visitor, or gives
    // it up.
    Verdict take(int fd, const Network &network, Clock::time_point now, bool holds);
    // A place counted against --max-visitors alone, for a connection that names its network
    // later.
    bool take_unnamed(Clock::time_point now);
    // Gives back FD's place, unless it went to a newcomer already.
    void give_back(int fd, Clock::time_point now);
    void give_back_unnamed();
    bool take_lingering();
    void give_back_lingering();

    void cut(const Network &network, Clock::time_point now);
    void expire(Clock::time_point now);

    [[nodiscard]] std::uint32_t held() const;
    [[nodiscard]] std::size_t penalised(Clock::time_point now) const;
    // Whether FD's place went to a newcomer: its loop closes it. Its socket is shut down, so
    // that the loop hears of it.
    [[nodiscard]] bool evicted(int fd) const;

    Counts &counts()
    {
        return counts_;
    }
    [[nodiscard]] const Counts &counts() const
    {
        return counts_;
    }

  private:
    // What a network or a site holds: its places now, and on average over the last --idle or
    // so, as of AT.
    struct Holding {
        std::uint32_t count = 0;
        double average = 0;
        Clock::time_point at;
    };
    struct Held {
        bool linked = false;
        Network network;
        Clock::time_point since;
        int older = -1;
        int newer = -1;
    };

    bool make_room(const Network &newcomer, Clock::time_point now);
    void evict(int fd, Clock::time_point now);
    void link(int fd, const Network &network, Clock::time_point now);
    void unlink(int fd, Clock::time_point now);
    // The average brought up to NOW.
    void settle(Holding &holding, Clock::time_point now) const;
    // One place fewer for NETWORK, a network or a site.
    void release(const Network &network, Clock::time_point now);
    void cut_locked(const Network &network, Clock::time_point now);

    Counts counts_;
    const Bounds bounds_;
    const bool penalising_;
    // What one network's cut counts towards its site's penalty: the site's share of places.
    const double site_share_;
    mutable std::mutex lock_;
    std::uint32_t held_ = 0;
    std::uint32_t lingering_ = 0;
    FixedMap<Holding> held_by_; // places held by each network and each site
    // The network that has held its whole share, and the most, over the last --idle: found
    // each second, the first to give a place to a newcomer.
    std::optional<Network> heaviest_;
    Penalties penalties_;
    // By descriptor, the places held, oldest first.
    std::vector<Held> holders_;
    std::vector<std::atomic<bool>> evicted_;
    int oldest_ = -1;
    int newest_ = -1;
};
