/* SPDX-License-Identifier: BSD-3-Clause */
// Owners for the C resources the plug-in handles, so every path releases.
// Header-only on purpose: std::unique_ptr needs nothing from libstdc++ at
// run time, and the plug-in must not depend on it.
#pragma once

#include <pthread.h>
#include <stdlib.h>

#include <memory>

struct FreeDeleter {
    void operator()(void *p) const noexcept { free(p); }
};

// A malloc'd string or record.
template <typename T = char>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;
using CString = MallocPtr<char>;

// A malloc'd string slot takes a new value (or none) and frees the old one;
// the slot never holds a freed pointer.
inline void replaceString(char **slot, char *value) noexcept
{
    free(*slot);
    *slot = value;
}
inline void clearString(char **slot) noexcept { replaceString(slot, nullptr); }

// Generic owner for a C handle released by `fn`.
template <typename T, void (*fn)(T *)>
struct FnDeleter {
    void operator()(T *p) const noexcept
    {
        if (p)
            fn(p);
    }
};
template <typename T, void (*fn)(T *)>
using Owned = std::unique_ptr<T, FnDeleter<T, fn>>;

// Holds a mutex for a scope. The mutex is plain data owned elsewhere.
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t *m) noexcept : m_(m) { pthread_mutex_lock(m_); }
    ~ScopedLock() { pthread_mutex_unlock(m_); }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    pthread_mutex_t *m_;
};

// Runs a callable at scope exit unless released; rolls back half-done work.
template <typename F>
class ScopeExit {
public:
    explicit ScopeExit(F f) noexcept : f_(f) {}
    ~ScopeExit()
    {
        if (armed_)
            f_();
    }
    void release() noexcept { armed_ = false; }
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;

private:
    F f_;
    bool armed_ = true;
};
template <typename F>
ScopeExit<F> scopeExit(F f) noexcept { return ScopeExit<F>(f); }
