// SPDX-License-Identifier: BSD-3-Clause
#include "log_capture.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include <mutex>

#include "log.h"

namespace {
// Supplies the ntLog that code under test calls: it formats the message and appends it to one
// process-wide list, which the other functions copy, filter, count or clear. A single mutex guards
// that list and is not recursive, so dumpLogs takes it only through capturedLogs and must not lock
// it itself. Readers get copies, so later log calls cannot disturb them.
std::mutex &mtx()
{
    static std::mutex m;
    return m;
}
std::vector<LogLine> &lines()
{
    static std::vector<LogLine> l;
    return l;
}
} // namespace

extern "C" void ntLog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    char *text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    // After a failure the contents of text are undefined, so it can be neither stored nor freed.
    if (n < 0)
        abort();
    if (getenv("NT_LOG_ECHO"))
        fprintf(stderr, "[log %d] %s\n", priority, text);
    {
        std::lock_guard<std::mutex> g(mtx());
        lines().push_back(LogLine{priority, text});
    }
    free(text);
}

std::vector<LogLine> capturedLogs()
{
    std::lock_guard<std::mutex> g(mtx());
    return lines();
}

void clearCapturedLogs()
{
    std::lock_guard<std::mutex> g(mtx());
    lines().clear();
}

int countLog(int priority, const std::string &text)
{
    std::lock_guard<std::mutex> g(mtx());
    int n = 0;
    for (const auto &l : lines())
        n += (l.priority == priority && l.text == text);
    return n;
}

std::vector<LogLine> logsStartingWith(const std::string &prefix)
{
    std::lock_guard<std::mutex> g(mtx());
    std::vector<LogLine> out;
    for (const auto &l : lines())
        if (l.text.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

std::string dumpLogs()
{
    std::string s;
    for (const auto &l : capturedLogs())
        s += "<" + std::to_string(l.priority) + "> " + l.text + "\n";
    return s;
}
