/* SPDX-License-Identifier: BSD-3-Clause */
// Fixture for the plug-in core: every test starts from Down with fresh
// fakes and an empty log, and ends by bringing the plug-in down again.
//
// What the fakes answer unless a test says otherwise (fakes.h), so that a
// call log reads on its own:
//   configuration  enabled, device id "zarn012345", no port configured,
//                  range 40000-40009, router 198.18.0.1
//   pupnp          client handle 7 ("search 7", "delete 7 40000"), our LAN
//                  address 198.18.0.2
//   gateway        kGatewayLocation http://198.18.0.1:5000/rootDesc.xml,
//                  UDN uuid:gateway-1; a WANIPConnection:1 at /ctl/IPConn,
//                  events at /evt/IPConn; SID uuid:sub-1 for 1800 s
//   port           the random port is the range's first: 40000, described
//                  "zarn012345 (198.18.0.2:40000) 40000 TCP"
//   answers        adds and deletes succeed, the external address is
//                  203.0.113.7 (501 when a test takes it away),
//                  GetSpecificPortMappingEntry answers 401; PCP and NAT-PMP
//                  end as a stop does, saying nothing
// After activate() the plug-in is Active with that mapping and address, and
// the calls and log lines so far are forgotten.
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
