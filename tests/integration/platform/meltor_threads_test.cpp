// SPDX-License-Identifier: BSD-3-Clause
// Threads of one process commit to the store at once (each its own lock
// file descriptor, so flock serialises them too) while readers always see a
// whole file.
#include "meltor_test_util.h"

#include <atomic>
#include <thread>

namespace {

TEST_F(StoreTest, ConcurrentThreadsLoseNoUpdateAndReadersSeeWholeFiles)
{
    constexpr int kThreads = 6, kRounds = 40;
    ASSERT_EQ(set("Shared", "start"), CLI_OK);
    std::atomic<bool> done{false};
    std::atomic<int> badReads{0}, failures{0};
    std::thread reader([&] {
        while (!done) {
            std::string v = get("Shared");
            if (v != "start" && v.find(':') == std::string::npos)
                badReads++;
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; t++)
        writers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                std::string v = std::to_string(r);
                if (set(("T" + std::to_string(t)).c_str(), v.c_str()) != 0 ||
                    set("Shared", (std::to_string(t) + ":" + v).c_str()) != 0)
                    failures++;
            }
        });
    for (auto &w : writers)
        w.join();
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(badReads, 0);
    for (int t = 0; t < kThreads; t++)
        EXPECT_EQ(get(("T" + std::to_string(t)).c_str()), std::to_string(kRounds - 1));
    std::string shared = get("Shared");
    EXPECT_EQ(shared.substr(shared.find(':') + 1), std::to_string(kRounds - 1));
}

} // namespace
