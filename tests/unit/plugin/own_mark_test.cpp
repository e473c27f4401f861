// SPDX-License-Identifier: BSD-3-Clause
// isOwnDescription: our id as the whole first word, nothing else.
#include <gtest/gtest.h>

#include "own_mark.h"

namespace {

struct MarkCase {
    const char *description;
    const char *deviceId;
    bool ours;
};

TEST(OwnDescription, OurIdAsTheWholeFirstWord)
{
    const MarkCase cases[] = {
        {"zarn1003 (198.18.0.2:40000) 40000 TCP", "zarn1003", true},
        // An earlier address or port of ours is still ours.
        {"zarn1003 (198.18.0.9:40077) 40077 TCP", "zarn1003", true},
        {"zarn1003 ", "zarn1003", true},
        // Another device whose id begins with ours.
        {"zarn10031 (198.18.0.3:40000) 40000 TCP", "zarn1003", false},
        {"zarn1003x (198.18.0.3:40000) 40000 TCP", "zarn1003", false},
        // Ours inside another's id or text.
        {"xzarn1003 (198.18.0.3:40000) 40000 TCP", "zarn1003", false},
        {"old zarn1003 entry", "zarn1003", false},
        {" zarn1003 (198.18.0.2:40000) 40000 TCP", "zarn1003", false},
        // Ours is longer than the description's first word.
        {"zarn100 (198.18.0.3:40000) 40000 TCP", "zarn1003", false},
        {"zarn100", "zarn1003", false},
        // Only the blank we write separates; a bare id is not our format.
        {"zarn1003", "zarn1003", false},
        {"zarn1003\t(198.18.0.2:40000) 40000 TCP", "zarn1003", false},
        {"zarn1003\n", "zarn1003", false},
        {"zarn1003:40000", "zarn1003", false},
        {"zarn1003-(198.18.0.2:40000)", "zarn1003", false},
        // Exact bytes: another case is another writer.
        {"ZARN1003 (198.18.0.2:40000) 40000 TCP", "zarn1003", false},
        {"Zarn1003 (198.18.0.2:40000) 40000 TCP", "zarn1003", false},
        // Nothing to match.
        {"", "zarn1003", false},
        {nullptr, "zarn1003", false},
        {"zarn1003 (198.18.0.2:40000) 40000 TCP", "", false},
        {"zarn1003 (198.18.0.2:40000) 40000 TCP", nullptr, false},
        {" (198.18.0.2:40000) 40000 TCP", "", false},
        {"", "", false},
        {nullptr, nullptr, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isOwnDescription(c.description, c.deviceId), c.ours)
            << "description \"" << (c.description ? c.description : "(null)") << "\" id \""
            << (c.deviceId ? c.deviceId : "(null)") << "\"";
}

} // namespace
