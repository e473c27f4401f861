// SPDX-License-Identifier: BSD-3-Clause
#include "igd_gateway_support.h"

#include <stdlib.h>
#include <string.h>

#include <chrono>

namespace {

// Brings pupnp up for the test process and keeps its callback events in one list that tests can
// copy, clear or wait on. Control starts in the environment, which registers onUpnpEvent; the
// callback appends under gMu and wakes waiters, and Pupnp::waitFor scans the same list under the
// same lock. GatewayTest skips unless that bring-up finished, and clears logs and events before
// the test body so that earlier results cannot satisfy a later check.
std::mutex gMu;
std::condition_variable gCv;
std::vector<SeenEvent> gEvents;
int gHandle = -1;
bool gUp = false;

// The type decides what event points to, so each case casts on its own; a type without a case is
// still recorded, with empty strings. All strings are copied before gMu is taken, so the lock
// covers only the append.
int onUpnpEvent(Upnp_EventType type, const void *event, void *)
{
    SeenEvent e{type, "", "", ""};
    switch (type) {
    case UPNP_DISCOVERY_SEARCH_RESULT:
    case UPNP_DISCOVERY_ADVERTISEMENT_ALIVE:
    case UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE: {
        auto *d = static_cast<const UpnpDiscovery *>(event);
        e.location = UpnpString_get_String(UpnpDiscovery_get_Location(d));
        e.target = UpnpString_get_String(UpnpDiscovery_get_DeviceType(d));
        if (e.target.empty())
            e.target = UpnpString_get_String(UpnpDiscovery_get_ServiceType(d));
        e.text = UpnpString_get_String(UpnpDiscovery_get_DeviceID(d));
        break;
    }
    case UPNP_EVENT_RECEIVED: {
        auto *ev = static_cast<const UpnpEvent *>(event);
        e.target = UpnpString_get_String(UpnpEvent_get_SID(ev));
        // The document is freed when we return: copy what we keep.
        char *ip = getFirstDocumentItem(UpnpEvent_get_ChangedVariables(ev), "ExternalIPAddress");
        e.text = ip ? ip : "";
        free(ip);
        break;
    }
    default:
        break;
    }
    std::lock_guard<std::mutex> l(gMu);
    gEvents.push_back(e);
    gCv.notify_all();
    return 0;
}

// UPnP is brought up only inside the namespaces netns-run made: never on
// the machine's own network.
class PupnpEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        const char *ifname = getenv("NT_DEV_IF");
        if (!ifname || !getenv("NT_GW_EXEC") || !FakeGateway::available())
            return;
        int rc = UpnpInit2(ifname, 0);
        ASSERT_EQ(rc, UPNP_E_SUCCESS) << "UpnpInit2(" << ifname << ")";
        ASSERT_EQ(UpnpSetMaxContentLength(kMaxContentLength), UPNP_E_SUCCESS);
        rc = UpnpRegisterClient(onUpnpEvent, nullptr, &gHandle);
        ASSERT_EQ(rc, UPNP_E_SUCCESS);
        // A failed ASSERT_EQ returns from SetUp, so this is reached only once gHandle holds a
        // registered client.
        gUp = true;
    }
    void TearDown() override
    {
        if (!gUp)
            return;
        UpnpUnRegisterClient(gHandle);
        UpnpFinish();
        gUp = false;
    }
};

// The initializer registers the environment during static initialization, ahead of RUN_ALL_TESTS.
// GoogleTest takes ownership and deletes it.
const auto *const gEnv = ::testing::AddGlobalTestEnvironment(new PupnpEnvironment);

} // namespace

int Pupnp::handle() { return gHandle; }
bool Pupnp::up() { return gUp; }

std::vector<SeenEvent> Pupnp::events()
{
    std::lock_guard<std::mutex> l(gMu);
    return gEvents;
}

void Pupnp::clearEvents()
{
    std::lock_guard<std::mutex> l(gMu);
    gEvents.clear();
}

bool Pupnp::waitFor(int type, int timeoutMs, SeenEvent *out)
{
    std::unique_lock<std::mutex> l(gMu);
    auto found = [&] {
        for (const SeenEvent &e : gEvents)
            if (e.type == type) {
                if (out)
                    *out = e;
                return true;
            }
        return false;
    };
    // The predicate is tested before sleeping, so an event that came earlier counts at once. The
    // oldest match wins; on a timeout the result is false and out is left untouched.
    return gCv.wait_for(l, std::chrono::milliseconds(timeoutMs), found);
}

DiscoveryOwner::DiscoveryOwner(const std::string &location) : d(UpnpDiscovery_new())
{
    UpnpDiscovery_strcpy_Location(d, location.c_str());
}

DiscoveryOwner::~DiscoveryOwner() { UpnpDiscovery_delete(d); }

void GatewayTest::SetUp()
{
    if (!Pupnp::up())
        GTEST_SKIP() << "needs tests/netns/netns-run and NT_FAKE_GATEWAY";
    clearCapturedLogs();
    Pupnp::clearEvents();
}

void GatewayTest::TearDown()
{
    // gw is null when SetUp skipped or the test started no gateway, as TearDown runs in both
    // cases.
    if (gw) {
        EXPECT_EQ(gw->stop(), 0) << "fake-gateway did not end cleanly";
    }
    gw.reset();
}

void GatewayTest::startGateway(const nlohmann::json &scenario)
{
    gw = std::make_unique<FakeGateway>(scenario);
}

ServiceOwner GatewayTest::service(const char *type)
{
    DiscoveryOwner d(gw->location());
    ServiceOwner s(findUpnpService(d.get(), type, nullptr));
    // ASSERT_NE cannot be used in a function that returns a value, so the test continues after a
    // failure here and callers must check for null themselves.
    EXPECT_NE(s, nullptr) << "no " << type << " at " << gw->location();
    return s;
}

std::string GatewayTest::url(const std::string &path) const
{
    return "http://" + std::string(getenv("NT_GW_IP")) + ":" + std::to_string(gw->port()) + path;
}
