// SPDX-License-Identifier: BSD-3-Clause
// Random external port.
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include "nat_traversal.h"

namespace {
// Seeded once per process; the plug-in's exit and re-init leave it alone.
int randomSeeded = 0;
} // namespace

extern "C" int getRandomPort(int minPort, int maxPort)
{
    // The configuration passes its bounds as they come, so they may be
    // reversed: the range is then the span between the two. Computing in
    // 64 bits keeps INT_MIN..INT_MAX (size 2^32) from overflowing, so the
    // result is always within [min(a, b), max(a, b)] and nothing divides
    // by zero.
    const int64_t lo = minPort < maxPort ? minPort : maxPort;
    const int64_t hi = minPort < maxPort ? maxPort : minPort;
    const int64_t size = hi - lo + 1;

    if (!randomSeeded) {
        srandom(static_cast<unsigned>(time(nullptr)));
        randomSeeded = 1;
    }
    // glibc's rand draws from the generator that srandom seeds.
    const int64_t r = rand();
    return static_cast<int>(lo + r % size);
}
