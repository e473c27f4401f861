/* SPDX-License-Identifier: BSD-3-Clause */
// Fixture for the plug-in core: every test starts from Down with fresh
// fakes and an empty log, and ends by bringing the plug-in down again.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes.h"
#include "log_capture.h"
#include "raii.h"

#include <syslog.h>

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        resetFakes();
        clearCapturedLogs();
    }
    void TearDown() override
    {
        gateWaitIdle();
        exitPlugin();
    }
    // Set before up(): what readConfig loads.
    FakeConfig &cfg() { return fakes().nextConfig; }
    void up() { initPlugin(); }
    // Down -> Active through a search result and the worker.
    void activate()
    {
        up();
        deliverSearchResult();
        ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
        resetCalls();
    }
    // Forget the calls seen so far, keep the answers.
    void resetCalls()
    {
        {
            std::lock_guard<std::mutex> g(fakes().m);
            clearRecords(fakes());
        }
        clearCapturedLogs();
    }
    static OptStr str(const char *s) { return s ? OptStr(s) : std::nullopt; }
};
