// SPDX-License-Identifier: BSD-3-Clause
// A real SSDP search and GENA subscription through pupnp, answered by the
// fake gateway across the veth pair.
#include "igd_gateway_support.h"

using nlohmann::json;

namespace {

// Drives pupnp's control point through search, advertisements and event subscription, and checks
// both ends of each exchange. A test triggers the traffic, waits up to ten seconds for the event
// recorded by the client callback, then, where it matters, reads the gateway's own record of the
// requests.
constexpr char kIGD1[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

TEST_F(GatewayTest, SearchIsAnsweredAndItsResultLeadsToTheService)
{
    startGateway(json::object());
    // The call returns before any answer arrives. The 5 is the longest delay in seconds a device
    // may take to reply, sent as MX, so the wait below has to be longer.
    ASSERT_EQ(UpnpSearchAsync(Pupnp::handle(), 5, kIGD1, nullptr), UPNP_E_SUCCESS);
    SeenEvent result;
    ASSERT_TRUE(Pupnp::waitFor(UPNP_DISCOVERY_SEARCH_RESULT, 10000, &result));
    EXPECT_EQ(result.location, gw->location());
    EXPECT_EQ(result.target, kIGD1);
    EXPECT_EQ(result.text, "uuid:fa4e0001-0000-4000-8000-000000000001");

    json searches = json::array();
    for (const json &r : gw->requests())
        if (r["method"] == "M-SEARCH")
            searches.push_back(r);
    // Without this check the loop below would pass with nothing to look at.
    ASSERT_FALSE(searches.empty());
    for (const json &m : searches) {
        EXPECT_EQ(m["st"], kIGD1);
        EXPECT_EQ(m["man"], "\"ssdp:discover\"");
        EXPECT_EQ(m["mx"], "5");
        // The source port is not known beforehand, so only the address and its colon are compared.
        EXPECT_EQ(m["from"].get<std::string>().rfind(std::string(getenv("NT_DEV_IP")) + ":", 0), 0u);
    }

    DiscoveryOwner d(result.location);
    ServiceOwner s(findUpnpService(d.get(), kIP1, nullptr));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->controlURL, url("/ctl/IPConn"));
}

TEST_F(GatewayTest, AliveAndByeByeReachTheControlPoint)
{
    startGateway(json::object());
    ASSERT_EQ(gw->command("alive"), "OK");
    SeenEvent alive;
    ASSERT_TRUE(Pupnp::waitFor(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, 10000, &alive));
    EXPECT_EQ(alive.location, gw->location());
    ASSERT_EQ(gw->command("byebye"), "OK");
    SeenEvent bye;
    ASSERT_TRUE(Pupnp::waitFor(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, 10000, &bye));
    // The prefix stops one digit short of a full uuid, so devices that differ only in that digit
    // all match.
    EXPECT_EQ(bye.text.rfind("uuid:fa4e0001-0000-4000-8000-00000000000", 0), 0u) << bye.text;
}

// The fixture's GENA side as pupnp's control point sees it.
TEST_F(GatewayTest, SubscriptionGetsTheInitialEventAndLaterNotifications)
{
    startGateway({{"externalIP", "198.19.0.7"}, {"subscriptionTimeout", 300}});
    ServiceOwner s = service();
    ASSERT_NE(s, nullptr);
    Upnp_SID sid;
    memset(sid, 0, sizeof sid);
    // Goes in as the duration asked for and comes back as the one granted: 1800 is sent, 300
    // returned.
    int timeout = 1800;
    ASSERT_EQ(UpnpSubscribe(Pupnp::handle(), s->eventSubURL, &timeout, sid), UPNP_E_SUCCESS);
    EXPECT_EQ(timeout, 300);

    SeenEvent initial;
    ASSERT_TRUE(Pupnp::waitFor(UPNP_EVENT_RECEIVED, 10000, &initial));
    EXPECT_EQ(initial.target, std::string(sid));
    EXPECT_EQ(initial.text, "198.19.0.7");

    json subscribe = gw->requests();
    json sub;
    for (const json &r : subscribe)
        if (r["method"] == "SUBSCRIBE")
            sub = r;
    ASSERT_FALSE(sub.is_null());
    EXPECT_EQ(sub["path"], "/evt/IPConn");
    EXPECT_EQ(sub["headers"]["NT"], "upnp:event");
    EXPECT_EQ(sub["headers"]["TIMEOUT"], "Second-1800");
    EXPECT_EQ(sub["callback"].get<std::string>().rfind(
                  std::string("http://") + getenv("NT_DEV_IP") + ":", 0),
              0u);

    // waitFor returns the oldest match, so without this it would hand back the initial event
    // again.
    Pupnp::clearEvents();
    json delivered = gw->query("notify ExternalIPAddress 198.19.1.1");
    ASSERT_EQ(delivered.size(), 1u) << delivered.dump();
    EXPECT_EQ(delivered[0]["status"], 200);
    // The initial event was number 0, so the first later notification is 1.
    EXPECT_EQ(delivered[0]["seq"], 1);
    SeenEvent changed;
    ASSERT_TRUE(Pupnp::waitFor(UPNP_EVENT_RECEIVED, 10000, &changed));
    EXPECT_EQ(changed.text, "198.19.1.1");

    ASSERT_EQ(UpnpUnSubscribe(Pupnp::handle(), sid), UPNP_E_SUCCESS);
    // Makes sure the gateway has recorded the request before its list is read.
    ASSERT_EQ(gw->command("wait-request UNSUBSCRIBE 1 5000"), "OK 1");
    json unsub;
    for (const json &r : gw->requests())
        if (r["method"] == "UNSUBSCRIBE")
            unsub = r;
    EXPECT_EQ(unsub["sid"], sub["grantedSid"]);
    EXPECT_EQ(unsub["status"], 200);
    EXPECT_EQ(gw->query("subscriptions"), json::array());
}

} // namespace
