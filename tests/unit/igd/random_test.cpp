// SPDX-License-Identifier: BSD-3-Clause
// getRandomPort: range, reversed and extreme bounds, seeding once per
// process, the host's generator left alone, and devices started together
// drawing different ports. srandom, rand and getrandom are wrapped at link
// time: the first two to show that the host's sequence is untouched, the
// last to play a kernel whose pool is not ready or is the same everywhere.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nat_traversal.h"
#include "random.h"

namespace {
int seedCalls = 0;
int hostDraws = 0;
int kernelCalls = 0;

enum class Kernel { Real, NotReady, SameBytes };
Kernel kernel = Kernel::Real;
} // namespace

extern "C" {
void __real_srandom(unsigned seed);
int __real_rand(void);
ssize_t __real_getrandom(void *buf, size_t len, unsigned flags);

void __wrap_srandom(unsigned seed)
{
    seedCalls++;
    __real_srandom(seed);
}

int __wrap_rand(void)
{
    hostDraws++;
    return __real_rand();
}

ssize_t __wrap_getrandom(void *buf, size_t len, unsigned flags)
{
    kernelCalls++;
    switch (kernel) {
    case Kernel::NotReady:
        errno = EAGAIN;
        return -1;
    case Kernel::SameBytes:
        memset(buf, 0x5a, len);
        return static_cast<ssize_t>(len);
    case Kernel::Real:
        break;
    }
    return __real_getrandom(buf, len, flags);
}
}

namespace {

struct DrawCase {
    int minPort, maxPort;
    uint64_t r;
    int want;
};

TEST(GetRandomPort, DrawToPort)
{
    const DrawCase cases[] = {
        {32768, 65535, 0, 32768},
        {32768, 65535, 32767, 65535},
        {32768, 65535, 32768, 32768},
        {32768, 65535, UINT64_MAX, 65535},
        {32768, 65535, 12345, 32768 + 12345},
        {8080, 8080, 0, 8080},
        {8080, 8080, UINT64_MAX, 8080},
        // Reversed bounds: the span between the two.
        {100, 10, 0, 10},
        {100, 10, 90, 100},
        {100, 10, 91, 10},
        {65535, 32768, 32767, 65535},
        // Extremes: the size (2^32) does not fit 32 bits, nor does it wrap.
        {INT_MIN, INT_MAX, 0, INT_MIN},
        {INT_MIN, INT_MAX, UINT64_MAX, INT_MAX},
        {INT_MIN, INT_MAX, 0xFFFFFFFFull, INT_MAX},
        {INT_MIN, INT_MAX, 0x100000000ull, INT_MIN},
        {INT_MAX, INT_MIN, 5, INT_MIN + 5},
        {INT_MAX - 1, INT_MAX, UINT64_MAX, INT_MAX},
        {INT_MIN, INT_MIN + 1, 3, INT_MIN + 1},
        {-1, 0, 1, 0},
        {0, -1, 0, -1},
        {0, INT_MAX, 0x7FFFFFFFull, INT_MAX},
        {0, INT_MAX, 0x80000000ull, 0},
        {-5, 5, 10, 5},
        {-5, 5, 11, -5},
    };
    for (const auto &c : cases)
        EXPECT_EQ(portFromDraw(c.minPort, c.maxPort, c.r), c.want)
            << c.minPort << ".." << c.maxPort << " r=" << c.r;
}

TEST(GetRandomPort, RealDrawsStayInRangeAndReachBothEnds)
{
    const std::pair<int, int> ranges[] = {
        {32768, 65535}, {1, 1}, {0, 1}, {65535, 32768}, {INT_MIN, INT_MAX}, {-10, -20}, {40009, 40000}};
    for (const auto &r : ranges) {
        int lo = std::min(r.first, r.second), hi = std::max(r.first, r.second);
        bool low = false, high = false;
        for (int i = 0; i < 2000; i++) {
            int p = getRandomPort(r.first, r.second);
            ASSERT_GE(p, lo) << r.first << ".." << r.second;
            ASSERT_LE(p, hi) << r.first << ".." << r.second;
            low |= p == lo;
            high |= p == hi;
        }
        // A span of 11 ports or fewer shows both ends in 2000 draws.
        if (static_cast<int64_t>(hi) - lo <= 10) {
            EXPECT_TRUE(low) << r.first << ".." << r.second;
            EXPECT_TRUE(high) << r.first << ".." << r.second;
        }
    }
}

TEST(GetRandomPort, LeavesTheHostsGeneratorAlone)
{
    srandom(7);
    const int first = rand(), second = rand(), third = rand();
    srandom(7);
    EXPECT_EQ(rand(), first);
    const int seedsBefore = seedCalls, drawsBefore = hostDraws;
    for (int i = 0; i < 50; i++)
        getRandomPort(32768, 65535);
    EXPECT_EQ(seedCalls, seedsBefore) << "getRandomPort reseeded the host's generator";
    EXPECT_EQ(hostDraws, drawsBefore) << "getRandomPort drew from the host's generator";
    EXPECT_EQ(rand(), second);
    EXPECT_EQ(rand(), third);
}

TEST(GetRandomPort, SeedsOncePerProcess)
{
    getRandomPort(32768, 65535);
    const int before = kernelCalls;
    for (int i = 0; i < 20; i++)
        getRandomPort(32768, 65535);
    EXPECT_EQ(kernelCalls, before) << "a seeded process asked the kernel again";
}

// Two processes forked together from one that has already drawn, released
// by one write, each drawing eight ports of a maker's 100-port range: two
// devices booted in the same second (the same kernel bytes in the worst
// case). What each drew comes back through a pipe.
std::vector<std::string> drawTogether(Kernel mode)
{
    getRandomPort(40000, 40099);
    kernel = mode;
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    struct Child {
        pid_t pid;
        int out;
    } children[2];
    for (auto &c : children) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        c.pid = fork();
        if (c.pid == 0) {
            char byte;
            close(out[0]);
            if (read(go[0], &byte, 1) != 1)
                _exit(2);
            std::string drawn;
            for (int i = 0; i < 8; i++)
                drawn += std::to_string(getRandomPort(40000, 40099)) + " ";
            _exit(write(out[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size()) ? 0 : 3);
        }
        close(out[1]);
        c.out = out[0];
    }
    kernel = Kernel::Real;
    EXPECT_EQ(write(go[1], "gg", 2), 2);
    std::vector<std::string> drawn;
    for (auto &c : children) {
        std::string got;
        char buf[256];
        ssize_t n;
        while ((n = read(c.out, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
        close(c.out);
        int status = -1;
        waitpid(c.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        drawn.push_back(got);
    }
    close(go[0]);
    close(go[1]);
    return drawn;
}

TEST(GetRandomPort, DevicesStartedTogetherDrawDifferentPorts)
{
    const std::pair<Kernel, const char *> modes[] = {
        {Kernel::Real, "kernel randomness"},
        {Kernel::NotReady, "getrandom not ready"},
        {Kernel::SameBytes, "the same kernel bytes on both"},
    };
    for (const auto &m : modes) {
        std::vector<std::string> drawn = drawTogether(m.first);
        ASSERT_EQ(drawn.size(), 2u);
        EXPECT_FALSE(drawn[0].empty()) << m.second;
        EXPECT_NE(drawn[0], drawn[1]) << m.second << ": both drew " << drawn[0];
    }
}

} // namespace
