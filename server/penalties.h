// Networks whose visitors were cut, refused for a while: a penalty that grows with each cut
// and fades with time, so that a network that keeps its places by dawdling loses them, and
// one that had a single dawdler is soon let in again.
#pragma once

#include "network.h"

#include <chrono>
#include <cstddef>
#include <unordered_map>

class Penalties {
  public:
    using Clock = std::chrono::steady_clock;

    // Each cut adds STEP to the network's penalty, up to MOST; what a network has earned
    // halves every MOST.
    struct Terms {
        std::chrono::seconds step;
        std::chrono::seconds most;
    };
    // At most CAPACITY networks are remembered: past that a cut costs nothing, as a full
    // table must not cost memory without end.
    Penalties(Terms terms, std::size_t capacity);

    void cut(const Network &network, Clock::time_point now);
    bool refused(const Network &network, Clock::time_point now) const;
    // Forgets the networks whose penalty has passed and whose cuts have faded.
    void expire(Clock::time_point now);
    std::size_t penalised(Clock::time_point now) const;

  private:
    struct Record {
        double cuts = 0; // faded by their age
        Clock::time_point at;
        Clock::time_point until;
    };
    double faded(const Record &record, Clock::time_point now) const;

    std::chrono::duration<double> step_;
    std::chrono::duration<double> most_;
    std::size_t capacity_;
    std::unordered_map<Network, Record, NetworkHash> records_;
};
