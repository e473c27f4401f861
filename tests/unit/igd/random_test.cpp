// SPDX-License-Identifier: BSD-3-Clause
// getRandomPort: range, reversed and extreme bounds, seeding once.
// srandom and rand are wrapped at link time: srandom calls are counted and
// rand can be given scripted draws so both ends of a range are shown.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <time.h>

#include <deque>

#include "nat_traversal.h"

namespace {
int seedCalls = 0;
unsigned lastSeed = 0;
time_t timeAtSeed = 0;
std::deque<int> scriptedDraws;
int draws = 0;
} // namespace

extern "C" {
void __real_srandom(unsigned seed);
int __real_rand(void);

void __wrap_srandom(unsigned seed)
{
    seedCalls++;
    lastSeed = seed;
    timeAtSeed = time(nullptr);
    __real_srandom(seed);
}

int __wrap_rand(void)
{
    draws++;
    if (scriptedDraws.empty())
        return __real_rand();
    int r = scriptedDraws.front();
    scriptedDraws.pop_front();
    return r;
}
}

namespace {

struct DrawCase {
    int minPort, maxPort, r, want;
};

TEST(GetRandomPort, ScriptedDraws)
{
    const DrawCase cases[] = {
        {32768, 65535, 0, 32768},
        {32768, 65535, 32767, 65535},
        {32768, 65535, 32768, 32768},
        {32768, 65535, RAND_MAX, 65535},
        {32768, 65535, 12345, 32768 + 12345},
        {8080, 8080, 0, 8080},
        {8080, 8080, RAND_MAX, 8080},
        // Reversed bounds: the span between the two.
        {100, 10, 0, 10},
        {100, 10, 90, 100},
        {100, 10, 91, 10},
        {65535, 32768, 32767, 65535},
        // Extremes: the size (2^32) does not fit 32 bits, nor does it wrap.
        {INT_MIN, INT_MAX, 0, INT_MIN},
        {INT_MIN, INT_MAX, RAND_MAX, INT_MIN + RAND_MAX},
        {INT_MAX, INT_MIN, 5, INT_MIN + 5},
        {INT_MAX - 1, INT_MAX, RAND_MAX, INT_MAX},
        {INT_MIN, INT_MIN + 1, 3, INT_MIN + 1},
        {-1, 0, 1, 0},
        {0, -1, 0, -1},
        {0, INT_MAX, RAND_MAX, RAND_MAX},
        {-5, 5, 10, 5},
        {-5, 5, 11, -5},
    };
    for (const auto &c : cases) {
        scriptedDraws = {c.r};
        int before = draws;
        EXPECT_EQ(getRandomPort(c.minPort, c.maxPort), c.want)
            << c.minPort << ".." << c.maxPort << " r=" << c.r;
        EXPECT_EQ(draws, before + 1) << "exactly one draw per call";
    }
}

TEST(GetRandomPort, RealDrawsStayInRange)
{
    scriptedDraws.clear();
    const std::pair<int, int> ranges[] = {
        {32768, 65535}, {1, 1}, {0, 1}, {65535, 32768}, {INT_MIN, INT_MAX}, {-10, -20}};
    for (const auto &r : ranges) {
        int lo = std::min(r.first, r.second), hi = std::max(r.first, r.second);
        for (int i = 0; i < 2000; i++) {
            int p = getRandomPort(r.first, r.second);
            ASSERT_GE(p, lo) << r.first << ".." << r.second;
            ASSERT_LE(p, hi) << r.first << ".." << r.second;
        }
    }
}

TEST(GetRandomPort, SeedsOncePerProcessWithTheTime)
{
    scriptedDraws.clear();
    for (int i = 0; i < 5; i++)
        getRandomPort(32768, 65535);
    // Whatever ran before in this process, the generator was seeded once.
    EXPECT_EQ(seedCalls, 1);
    EXPECT_LE(static_cast<time_t>(lastSeed), timeAtSeed);
    EXPECT_LE(timeAtSeed - static_cast<time_t>(lastSeed), 1);
    getRandomPort(1, 2);
    EXPECT_EQ(seedCalls, 1);
}

} // namespace
