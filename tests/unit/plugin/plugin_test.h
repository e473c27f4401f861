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
        waitForPluginThreads();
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
        std::lock_guard<std::mutex> g(fakes().m);
        Fakes &f = fakes();
        f.calls.clear();
        f.searches.clear();
        f.subscribedURLs.clear();
        f.requestedTimeouts.clear();
        f.findLocations.clear();
        f.findTypes.clear();
        f.externalIPAsked = 0;
        f.listed = 0;
        f.added.clear();
        f.deleted.clear();
        f.randomRanges.clear();
        f.readConfigs = 0;
        f.published.clear();
        f.publishedActive.clear();
        f.alarms.clear();
        clearCapturedLogs();
    }
    static OptStr str(const char *s) { return s ? OptStr(s) : std::nullopt; }
};
