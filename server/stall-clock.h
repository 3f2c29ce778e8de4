// The time of the server's own work, which leaves out the stalls of the whole process: a
// paused machine, a debugger, a SIGSTOP. A visitor's idleness is judged on it, so that the
// server's stall is no visitor's fault.
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>

class StallClock {
  public:
    using Clock = std::chrono::steady_clock;
    using Source = Clock::time_point (*)();

    // Every event loop looks at the time at least once a second: a gap longer than this
    // between any two looks is a stall of the whole process.
    static constexpr std::chrono::seconds longest_gap{2};

    // SOURCE: the real time, the steady clock's but in tests.
    explicit StallClock(Source source = Clock::now) : source_(source), last_(source()) {}

    // Never less than an earlier look, from any loop: the gap and the time lost to it are
    // taken together, so that no loop that wakes with the others after a stall reads the
    // one without the other, which would put its time the stall ahead.
    Clock::time_point now()
    {
        const std::lock_guard<std::mutex> guard(lock_);
        const Clock::time_point real = source_();
        if (real > last_) {
            lost_ += std::max(real - last_ - Clock::duration(longest_gap), Clock::duration(0));
            last_ = real;
        }
        return Clock::time_point(last_.time_since_epoch() - lost_);
    }

  private:
    const Source source_;
    std::mutex lock_;
    Clock::time_point last_;
    Clock::duration lost_{0};
};
