// The time of the server's own work, which leaves out the stalls of the whole process: a
// paused machine, a debugger, a SIGSTOP. A visitor's idleness is judged on it, so that the
// server's stall is no visitor's fault.
#pragma once

#include <atomic>
#include <chrono>

class StallClock {
  public:
    using Clock = std::chrono::steady_clock;

    // Every event loop looks at the time at least once a second: a gap longer than this
    // between any two looks is a stall of the whole process.
    static constexpr std::chrono::seconds longest_gap{2};

    Clock::time_point now()
    {
        const Clock::rep real = Clock::now().time_since_epoch().count();
        Clock::rep last = last_.load(std::memory_order_relaxed);
        while (real > last) {
            if (last_.compare_exchange_weak(last, real, std::memory_order_relaxed)) {
                const Clock::rep gap = real - last;
                const Clock::rep allowed = Clock::duration(longest_gap).count();
                if (gap > allowed) {
                    lost_.fetch_add(gap - allowed, std::memory_order_relaxed);
                }
                break;
            }
        }
        return Clock::time_point(Clock::duration(real - lost_.load(std::memory_order_relaxed)));
    }

  private:
    std::atomic<Clock::rep> last_{Clock::now().time_since_epoch().count()};
    std::atomic<Clock::rep> lost_{0};
};
