// SPDX-License-Identifier: BSD-3-Clause
// Out of memory inside the plug-in core: every allocation of a setup is
// made to fail in turn. Each run must end in a consistent state without
// touching an absent string; the leak checker of the sanitizer build sees
// that nothing is lost on the way.
#include "plugin_test.h"

#include <stdarg.h>
#include <stdio.h>

#include <atomic>

using ::testing::IsEmpty;

namespace {
std::atomic<long> countdown{-1}; // allocations to let through; -1: never fail
std::atomic<int> refused{0};

bool failNow()
{
    if (fakeDepth > 0)
        return false;
    long n = countdown.load();
    while (n >= 0) {
        if (countdown.compare_exchange_weak(n, n - 1)) {
            if (n == 0) {
                ++refused;
                return true;
            }
            return false;
        }
    }
    return false;
}
} // namespace

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
char *__real_strdup(const char *);
char *__real_strndup(const char *, size_t);

void *__wrap_malloc(size_t n) { return failNow() ? nullptr : __real_malloc(n); }
void *__wrap_calloc(size_t n, size_t size) { return failNow() ? nullptr : __real_calloc(n, size); }
char *__wrap_strdup(const char *s) { return failNow() ? nullptr : __real_strdup(s); }
char *__wrap_strndup(const char *s, size_t n) { return failNow() ? nullptr : __real_strndup(s, n); }

// asprintf allocates inside libc, out of --wrap's reach: refused here
// instead (__asprintf_chk is what it becomes with _FORTIFY_SOURCE).
static int refusableVasprintf(char **out, const char *format, va_list ap)
{
    if (failNow())
        return -1;
    return vasprintf(out, format, ap);
}
int __wrap_asprintf(char **out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = refusableVasprintf(out, format, ap);
    va_end(ap);
    return n;
}
int __wrap___asprintf_chk(char **out, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = refusableVasprintf(out, format, ap);
    va_end(ap);
    return n;
}
}

namespace {

struct OomCase {
    const char *name;
    bool refusedAdd;
};
void PrintTo(const OomCase &c, std::ostream *os) { *os << c.name; }
class OutOfMemory : public PluginTest, public ::testing::WithParamInterface<OomCase> {};

bool consistent()
{
    const TraversalState &s = traversalState;
    if (s.mappingActive && !(s.mapping && s.wanService && s.gateway))
        return false;
    if (s.mapping && !s.wanService)
        return false;
    return true;
}

TEST_P(OutOfMemory, EveryAllocationOfASetupMayFail)
{
    bool setupAbandoned = false, statusSkipped = false;
    for (long n = 0;; ++n) {
        resetFakes();
        clearCapturedLogs();
        if (GetParam().refusedAdd)
            fakes().addRcs = {606};
        Mapping taken;
        taken.externalPort = std::string("40000"); // one collision, one redraw
        fakes().mappings = {taken};
        fakes().randomPorts = {40000, 40001, 40002};
        up();
        refused = 0;
        countdown = n;
        deliverSearchResult();
        countdown = -1;
        ASSERT_TRUE(consistent()) << "allocation " << n << "\n" << dumpLogs();
        setupAbandoned |= countLog(LOG_ERR, "Out of memory, port-mapping setup abandoned") == 1;
        statusSkipped |= countLog(LOG_ERR, "Out of memory, status not published") == 1;
        if (countLog(LOG_ERR, "Out of memory, port-mapping setup abandoned") == 1) {
            EXPECT_EQ(traversalState.gateway, nullptr) << n;
            EXPECT_THAT(fakes().alarms, IsEmpty()) << n;
        }
        // Whatever came of it, a refresh and the way down work.
        refreshPlugin();
        stopPlugin();
        exitPlugin();
        if (refused == 0)
            break; // every allocation of the path has been refused once
        ASSERT_LT(n, 200);
    }
    EXPECT_TRUE(setupAbandoned);
    EXPECT_EQ(statusSkipped, !GetParam().refusedAdd);
}

INSTANTIATE_TEST_SUITE_P(Paths, OutOfMemory, ::testing::Values(OomCase{"Added", false}, OomCase{"Refused", true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
