// SPDX-License-Identifier: BSD-3-Clause
// The gate's one pthread_create, alone in its file: a call from gate.cpp
// to another object is one the unit tests can replace at link time
// (-Wl,--wrap), and the kind tells their stand-in a worker, which they
// hold back or refuse, from a mapping check, which always runs.
#include <pthread.h>

#include "plugin_internal.h"

extern "C" int createGatedThread(GatedThread, pthread_t *thread, const pthread_attr_t *attr,
                                 void *(*body)(void *), void *arg)
{
    return pthread_create(thread, attr, body, arg);
}
