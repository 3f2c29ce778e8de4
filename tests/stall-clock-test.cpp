// The server's clock, which leaves out the stalls of the whole process, on a time of the
// test's own.
#include "stall-clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {
using namespace std::chrono_literals;
using Clock = StallClock::Clock;

std::atomic<Clock::rep> real{0};

Clock::time_point fake_now()
{
    return Clock::time_point(Clock::duration(real.load()));
}

void advance(Clock::duration by)
{
    real += by.count();
}

TEST(StallClock, CountsAStallAsTheLongestGapAndShorterGapsWhole)
{
    real = 0;
    StallClock clock(fake_now);
    const Clock::time_point start = clock.now();
    advance(1500ms);
    EXPECT_EQ(clock.now() - start, 1500ms);
    advance(60s);
    EXPECT_EQ(clock.now() - start, 1500ms + StallClock::longest_gap);
    advance(1s);
    EXPECT_EQ(clock.now() - start, 2500ms + StallClock::longest_gap);
}

// Every loop wakes at once after a stall and looks at the time: none reads it further on
// than the longest gap, nor later further back, as a loop that read the gap's end before
// another had counted the time lost to it would.
TEST(StallClock, LoopsThatWakeTogetherAfterAStallReadNoMoreThanTheLongestGap)
{
    real = 0;
    StallClock clock(fake_now);
    constexpr int loops = 16;
    constexpr int stalls = 300;
    std::atomic<int> arrived{0};
    std::atomic<int> round{0};
    std::atomic<int> wrong{0};
    Clock::time_point before = clock.now();
    // The latest time a loop may read in this round.
    std::atomic<Clock::rep> ceiling{0};
    std::vector<std::thread> threads;
    for (int loop = 0; loop < loops; ++loop) {
        threads.emplace_back([&] {
            for (int stall = 1; stall <= stalls; ++stall) {
                while (round.load() < stall) {
                    std::this_thread::yield();
                }
                const Clock::time_point first = clock.now();
                const Clock::time_point second = clock.now();
                if (second < first || first.time_since_epoch().count() > ceiling.load()) {
                    ++wrong;
                }
                ++arrived;
            }
        });
    }
    for (int stall = 1; stall <= stalls; ++stall) {
        advance(10s);
        ceiling = (before + StallClock::longest_gap).time_since_epoch().count();
        round = stall;
        while (arrived.load() < loops * stall) {
            std::this_thread::yield();
        }
        const Clock::time_point after = clock.now();
        if (after - before != StallClock::longest_gap) {
            ++wrong;
        }
        before = after;
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}
} // namespace
