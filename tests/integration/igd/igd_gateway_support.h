/* SPDX-License-Identifier: BSD-3-Clause */
// pupnp brought up once per test process inside the device namespace of
// tests/netns/netns-run, plus helpers shared by the IGD integration tests.
#pragma once

#include <gtest/gtest.h>
#include <syslog.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "fake_gateway_client.h"
#include "igd_internal.h"
#include "log_capture.h"

// What the client callback saw, for tests that wait on pupnp's threads.
struct SeenEvent {
    int type;
    std::string location; // discovery: location
    std::string target;   // discovery: ST or NT; event: SID
    std::string text;     // event: ExternalIPAddress, when present
};

class Pupnp {
public:
    static int handle();
    static bool up();
    // Events seen so far, and a bounded wait for the first that matches.
    static std::vector<SeenEvent> events();
    static void clearEvents();
    static bool waitFor(int type, int timeoutMs, SeenEvent *out = nullptr);
};

// The process-wide limit the host daemon sets after UpnpInit2.
constexpr size_t kMaxContentLength = 256 * 1024;

// Discovery record as a search result would carry it.
struct DiscoveryOwner {
    explicit DiscoveryOwner(const std::string &location);
    ~DiscoveryOwner();
    s_UpnpDiscovery *get() const { return d; }
    s_UpnpDiscovery *d;
};

using ServiceOwner = Owned<UpnpServiceDesc, freeUpnpService>;

// Base fixture: skips outside netns-run, clears logs, owns the gateway.
class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void startGateway(const nlohmann::json &scenario);
    // The first service of type on the running gateway; fails the test when absent.
    ServiceOwner service(const char *type = "urn:schemas-upnp-org:service:WANIPConnection:1");
    std::string url(const std::string &path) const;

    std::unique_ptr<FakeGateway> gw;
};

constexpr char kIP1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kPPP1[] = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr char kIP2[] = "urn:schemas-upnp-org:service:WANIPConnection:2";
