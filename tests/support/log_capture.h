/* SPDX-License-Identifier: BSD-3-Clause */
// Test side of the logging seam: every ntLog call is recorded.
#pragma once

#include <string>
#include <vector>

struct LogLine {
    int priority;
    std::string text;
    bool operator==(const LogLine &o) const { return priority == o.priority && text == o.text; }
};

std::vector<LogLine> capturedLogs();
void clearCapturedLogs();
// Number of captured lines with exactly this priority and text.
int countLog(int priority, const std::string &text);
// Lines whose text starts with prefix.
std::vector<LogLine> logsStartingWith(const std::string &prefix);
// Printable dump of what was captured, for failure messages.
std::string dumpLogs();

// gtest printing
#include <ostream>
inline std::ostream &operator<<(std::ostream &os, const LogLine &l)
{
    return os << "<" << l.priority << "> " << l.text;
}
