// The penalties of networks whose visitors were cut, on a clock of the test's own.
#include "penalties.h"

#include <gtest/gtest.h>

namespace {
using namespace std::chrono_literals;
using Clock = Penalties::Clock;

const Network one{false, 0xC0000207};
const Network other{false, 0xC0000208};
const Clock::time_point start{};

TEST(Penalties, OneCutRefusesTheNetworkForOneStepAlone)
{
    Penalties penalties({10s, 600s}, 100);
    EXPECT_FALSE(penalties.refused(one, start));
    penalties.cut(one, start);
    EXPECT_TRUE(penalties.refused(one, start + 9s));
    EXPECT_FALSE(penalties.refused(one, start + 10s));
    EXPECT_FALSE(penalties.refused(other, start));
    EXPECT_EQ(penalties.penalised(start + 1s), 1U);
}

// Ten cut at once, as ten places held by dawdlers are at --max-time, then again each time
// the network comes back: longer each time, up to the most.
TEST(Penalties, GrowWithRepeatedCutsUpToTheMost)
{
    Penalties penalties({10s, 600s}, 100);
    for (int i = 0; i < 10; ++i) {
        penalties.cut(one, start);
    }
    EXPECT_TRUE(penalties.refused(one, start + 99s));
    EXPECT_FALSE(penalties.refused(one, start + 101s));
    auto at = start + 101s;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < 10; ++i) {
            penalties.cut(one, at);
        }
        at += 1s;
    }
    EXPECT_TRUE(penalties.refused(one, at + 590s));
    EXPECT_FALSE(penalties.refused(one, at + 601s));
}

// Long after, what a network earned has faded: one more cut costs about one step again.
TEST(Penalties, FadeWithTime)
{
    Penalties penalties({10s, 600s}, 100);
    for (int i = 0; i < 10; ++i) {
        penalties.cut(one, start);
    }
    const auto later = start + 3600s;
    penalties.cut(one, later);
    EXPECT_TRUE(penalties.refused(one, later + 9s));
    EXPECT_FALSE(penalties.refused(one, later + 15s));
}

TEST(Penalties, AreForgottenOnceFaded)
{
    Penalties penalties({10s, 600s}, 2);
    penalties.cut(one, start);
    // Past the penalty but not yet faded, the record stays and a cut adds to it.
    penalties.expire(start + 60s);
    penalties.cut(one, start + 60s);
    EXPECT_TRUE(penalties.refused(one, start + 75s));
    penalties.expire(start + 7200s);
    EXPECT_EQ(penalties.penalised(start + 7200s), 0U);
}

// A full table forgets the network that has earned least, its cuts faded by their age, and
// never the new cut.
TEST(Penalties, MakeRoomWhenFullByForgettingTheWeakest)
{
    const Network third{true, 0x20010db800000001};
    const Network fourth{true, 0x20010db800000002};
    Penalties penalties({10s, 600s}, 2);
    penalties.cut(one, start);
    penalties.cut(one, start);
    penalties.cut(other, start);
    penalties.cut(third, start + 1s);
    EXPECT_TRUE(penalties.refused(third, start + 2s));
    EXPECT_TRUE(penalties.refused(one, start + 2s));
    EXPECT_FALSE(penalties.refused(other, start + 2s)) << "the weakest was kept";

    // Third's one cut is less than one's two, though newer: third goes, one stays.
    penalties.cut(fourth, start + 30s);
    EXPECT_TRUE(penalties.refused(fourth, start + 31s));
    penalties.cut(one, start + 32s);
    EXPECT_TRUE(penalties.refused(one, start + 60s)) << "one's earlier cuts were forgotten";
}

// A site earns its penalty from its networks' cuts, each a share of one.
TEST(Penalties, ASiteIsRefusedOnceItsSharesMakeACut)
{
    const Network site = site_of(one);
    Penalties penalties({10s, 600s}, 100);
    for (int i = 0; i < 9; ++i) {
        penalties.cut(site, start, 0.1);
    }
    EXPECT_FALSE(penalties.refused(site, start));
    penalties.cut(site, start, 0.1);
    penalties.cut(site, start, 0.1);
    EXPECT_TRUE(penalties.refused(site, start + 5s));
    EXPECT_FALSE(penalties.refused(one, start + 5s));
}
} // namespace
