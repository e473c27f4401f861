// SPDX-License-Identifier: BSD-3-Clause
// The gate every thread passes before it touches the state or config: a
// library-lifetime mutex and condition variable, so that exit can wait for
// every callback and worker inside before it destroys the locks.
#include <pthread.h>

#include "plugin_internal.h"
#include "raii.h"

namespace {
pthread_mutex_t gateMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gateIdle = PTHREAD_COND_INITIALIZER;
bool gateIsOpen;     // gateMutex
unsigned threadsIn;  // gateMutex

// Caller holds gateMutex.
void waitUntilEmpty(void)
{
    while (threadsIn)
        pthread_cond_wait(&gateIdle, &gateMutex);
}
} // namespace

bool gateEnter(void)
{
    ScopedLock g(&gateMutex);
    if (!gateIsOpen)
        return false;
    ++threadsIn;
    return true;
}

void gateLeave(void)
{
    ScopedLock g(&gateMutex);
    if (--threadsIn == 0)
        pthread_cond_broadcast(&gateIdle);
}

void gateHold(void)
{
    ScopedLock g(&gateMutex);
    ++threadsIn;
}

void gateOpen(void)
{
    ScopedLock g(&gateMutex);
    gateIsOpen = true;
}

void gateCloseAndWait(void)
{
    ScopedLock g(&gateMutex);
    gateIsOpen = false;
    waitUntilEmpty();
}

void gateWaitIdle(void)
{
    ScopedLock g(&gateMutex);
    waitUntilEmpty();
}

int startInsideGate(GatedThread kind, void *(*body)(void *), void *arg)
{
    gateHold();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = createGatedThread(kind, &thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        gateLeave();
    return rc;
}
