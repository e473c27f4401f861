/* SPDX-License-Identifier: BSD-3-Clause */
// A test of the IGD control point against one discovered gateway: the pupnp
// stand-ins and the captured logs start empty, and the search answer came
// from kGatewayLocation, so relative URLs resolve against
// http://198.18.0.1:5000.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "fake_upnp.h"
#include "log_capture.h"

inline const char *const kGatewayLocation = "http://198.18.0.1:5000/rootDesc.xml";

class DiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fakeupnp::reset();
        clearCapturedLogs();
        disc_ = fakeupnp::makeDiscovery(kGatewayLocation);
    }
    void TearDown() override { fakeupnp::freeDiscovery(disc_); }
    // The search answer came from `location` instead.
    void rediscover(const std::string &location)
    {
        fakeupnp::freeDiscovery(disc_);
        disc_ = fakeupnp::makeDiscovery(location);
    }
    s_UpnpDiscovery *disc_ = nullptr;
};
