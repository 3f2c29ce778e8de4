// Networks whose visitors were cut, refused for a while: a penalty that grows with each cut
// and fades with time, so that a network that keeps its places by dawdling loses them, and
// one that had a single dawdler is soon let in again.
#pragma once

#include "fixed-map.h"
#include "network.h"

#include <chrono>
#include <cstddef>
#include <vector>

class Penalties {
  public:
    using Clock = std::chrono::steady_clock;

    // Each whole cut adds STEP to the network's penalty, up to MOST; what a network has
    // earned halves every MOST.
    struct Terms {
        std::chrono::seconds step;
        std::chrono::seconds most;
    };
    // At most CAPACITY networks are remembered, in memory taken now: when they are all
    // remembered, the one that has earned least is forgotten to make room for a new cut.
    Penalties(Terms terms, std::size_t capacity);

    // SHARE is how much of a whole cut this one counts: a site, which holds many networks,
    // earns its penalty from many of their cuts.
    void cut(const Network &network, Clock::time_point now, double share = 1);
    [[nodiscard]] bool refused(const Network &network, Clock::time_point now) const;
    // Forgets the networks whose penalty has passed and whose cuts have faded.
    void expire(Clock::time_point now);
    [[nodiscard]] std::size_t penalised(Clock::time_point now) const;

  private:
    struct Record {
        double cuts = 0; // faded by their age
        Clock::time_point at;
        Clock::time_point until;
        // What it has earned as a number that fading leaves in order, since all fade alike:
        // log2 of its cuts at AT, plus AT in halvings. The least is the weakest.
        double strength = 0;
        std::size_t heap_at = 0;
    };
    [[nodiscard]] double faded(const Record &record, Clock::time_point now) const;
    [[nodiscard]] double strength(const Record &record) const;
    // The networks in a binary heap by strength, the weakest first.
    void heap_place(std::size_t at);
    void heap_swap(std::size_t one, std::size_t other);
    void heap_remove(std::size_t at);
    double strength_at(std::size_t at);

    std::chrono::duration<double> step_;
    std::chrono::duration<double> most_;
    FixedMap<Record> records_;
    std::vector<Network> heap_;
};
