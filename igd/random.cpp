// SPDX-License-Identifier: BSD-3-Clause
// Random external port.
//
// Devices of one product power on in the same second, so a generator
// seeded with the time in seconds gives them all the same ports in the same
// order. The port comes from a generator of our own (splitmix64), seeded
// once per process from the kernel (getrandom, else /dev/urandom, which
// never blocks and mixes in what differs per device even before its pool
// is ready), always mixed with the clocks in nanoseconds, the pid and an
// address that ASLR moves. It leaves the host's srandom/rand sequence
// alone, and a host that reseeds that generator cannot make our draws
// predictable. A forked child draws its own sequence.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "nat_traversal.h"
#include "random.h"

namespace {
// Set once our generator is seeded, never cleared: the plug-in's exit and
// re-init leave it alone, so a process seeds once (a forked child again).
int randomSeeded = 0;
pid_t seededBy = 0;
uint64_t state = 0;
// getRandomPort is exported: callers outside the worker's lock may race.
pthread_mutex_t stateMutex = PTHREAD_MUTEX_INITIALIZER;

uint64_t mix(uint64_t z)
{
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

uint64_t clockNs(clockid_t id)
{
    struct timespec ts = {0, 0};
    clock_gettime(id, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t kernelBytes(void)
{
    uint64_t r = 0;
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r))
        return r;
    // Before the pool is ready (early boot) or on a kernel without getrandom.
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n;
    do
        n = read(fd, &r, sizeof r);
    while (n < 0 && errno == EINTR);
    close(fd);
    return n == static_cast<ssize_t>(sizeof r) ? r : 0;
}

// Caller holds stateMutex.
void seed(pid_t pid)
{
    int local = 0;
    uint64_t s = mix(kernelBytes());
    s = mix(s ^ clockNs(CLOCK_REALTIME));
    s = mix(s ^ clockNs(CLOCK_MONOTONIC));
    s = mix(s ^ static_cast<uint64_t>(pid));
    s = mix(s ^ static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)));
    state = s;
    seededBy = pid;
    randomSeeded = 1;
}

uint64_t draw(void)
{
    const pid_t pid = getpid();
    pthread_mutex_lock(&stateMutex);
    if (!randomSeeded || seededBy != pid)
        seed(pid);
    state += 0x9E3779B97F4A7C15ull;
    const uint64_t r = mix(state);
    pthread_mutex_unlock(&stateMutex);
    return r;
}
} // namespace

extern "C" int portFromDraw(int minPort, int maxPort, uint64_t r)
{
    // The configuration passes its bounds as they come, so they may be
    // reversed: the range is then the span between the two. Computing in
    // 64 bits keeps INT_MIN..INT_MAX (size 2^32) from overflowing, so the
    // result is always within [min(a, b), max(a, b)] and nothing divides
    // by zero. A 64-bit draw leaves the modulo's bias below 2^-32.
    const int64_t lo = minPort < maxPort ? minPort : maxPort;
    const int64_t hi = minPort < maxPort ? maxPort : minPort;
    const uint64_t size = static_cast<uint64_t>(hi - lo) + 1;
    return static_cast<int>(lo + static_cast<int64_t>(r % size));
}

extern "C" int getRandomPort(int minPort, int maxPort)
{
    return portFromDraw(minPort, maxPort, draw());
}
