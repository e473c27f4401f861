/* SPDX-License-Identifier: BSD-3-Clause */
// Link-time stand-ins (-Wl,--wrap) for what the plug-in core calls in pupnp,
// in the IGD control point and in the configuration area: each records its
// calls and answers as the test sets it up. Thread-safe: workers and
// callback threads call them too.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mapping.h"
#include "pcp_client.h"
#include "plugin_internal.h"

using OptStr = std::optional<std::string>;

struct FakeConfig {
    int enabled = 1;
    OptStr deviceId = std::string("zarn012345");
    OptStr externalIP;
    OptStr port;
    OptStr router = std::string("198.18.0.1");
    uint32_t minPort = 40000;
    uint32_t maxPort = 40009;
    int rc = 0;
};

struct FakeService {
    OptStr controlURL = std::string("http://198.18.0.1:5000/ctl/IPConn");
    OptStr eventSubURL = std::string("http://198.18.0.1:5000/evt/IPConn");
};

struct Mapping {
    OptStr remoteHost = std::string("");
    OptStr externalPort;
    OptStr protocol = std::string("TCP");
    OptStr internalPort;
    OptStr internalClient = std::string("198.18.0.77");
    OptStr enabled = std::string("1");
    OptStr description;
    OptStr leaseDuration = std::string("0");
    bool operator==(const Mapping &o) const;
};

struct Added {
    Mapping mapping;
    int handle;
    int quiet;
};

struct Published {
    int active;
    OptStr port;
    OptStr externalIP;
    // The protocol the store was told; tests that care compare it alone.
    OptStr protocol{};
    bool operator==(const Published &o) const
    {
        return active == o.active && port == o.port && externalIP == o.externalIP;
    }
};

struct Fakes {
    std::mutex m;
    std::condition_variable changed;

    // Answers.
    FakeConfig nextConfig;
    int registerRc = 0;
    int handleToGive = 7;
    int searchRc = 0;
    int subscribeRc = 0;      // in pupnp's answer to a subscription request
    int subscribeAsyncRc = 0; // the request's own result
    bool holdSubscriptions = false; // answers wait for releaseSubscriptions
    std::vector<struct SubscribeAnswer *> heldSubscriptions;
    std::string sidToGive = "uuid:sub-1";
    int grantedTimeout = 1800;
    OptStr serverIP = std::string("198.18.0.2");
    std::optional<FakeService> ipService = FakeService{};
    std::optional<FakeService> pppService;
    // What findUpnpServiceByChoice finds: the index of the choice met and
    // that service (none: nothing met).
    size_t fallbackChoice = 0;
    std::optional<FakeService> fallbackService;
    bool descriptionFails = false;            // the description is read and holds no service
    std::deque<int> descriptionRcs;           // downloads that fail with these codes first (0: read)
    std::deque<OptStr> externalIPs;           // answered in order, then...
    OptStr externalIP = std::string("203.0.113.7"); // ...this one
    int externalIPRc = 501;                    // the exchange's result when no address came
    std::vector<Mapping> mappings;             // what the gateway lists
    std::deque<int> addRcs;                    // then 0
    int deleteRc = 0;
    std::deque<int> deleteRcs;                 // answered first, then deleteRc
    std::deque<int> randomPorts;               // then minPort
    // GetSpecificPortMappingEntry: answered with this code; at 0 with the
    // asked mapping as specificEntry fills it (unset fields, as after a
    // reset: the asked).
    int specificRc = 401;
    Mapping specificEntry;
    int writeConfigRc = 0;
    int writeConfigActiveRc = 0;
    bool storePortChanged = false;             // publishStatus left the user's port
    std::function<void()> onGetPortMappings;   // runs outside the lock
    std::function<void()> onFindService;
    std::function<void()> onExternalIP;
    std::function<void()> onAddPortMapping;
    int threadStartFailures = 0;               // refusals to come of a worker thread (createGatedThread)
    bool holdThreads = false;                  // a worker (and a subscription answer) queues instead of starting
    std::vector<std::pair<void *(*)(void *), void *>> heldThreads;
    // The PCP/NAT-PMP client: pmpMap answers pmpRcs in order, then pmpRc;
    // at 0 it grants what these say (port 0: the one asked). By default it
    // ends as a stop ends it, which logs nothing: the tests of the IGD
    // paths see only their own lines.
    std::deque<int> pmpRcs;
    int pmpRc = kPmpStopped;
    PmpProtocol pmpProtocol = PmpProtocol::Pcp;
    uint32_t pmpLifetime = 7200;
    std::string pmpAddress = "203.0.113.9";
    uint16_t pmpPort = 0;
    std::deque<bool> pmpEpochBack; // per successful answer, then false
    int pmpDeleteRc = 0;
    std::function<void()> onPmpMap; // runs outside the lock
    // The announcement socket pmpOpenAnnouncements gives (-1: none); each
    // byte read from it is one valid announcement of the router.
    int announcementFd = -1;

    // Calls seen.
    std::vector<std::string> calls; // in order: "register", "search", ...
    Upnp_FunPtr callback = nullptr;
    const void *cookie = nullptr;
    int registered = 0;
    std::vector<int> unregistered;
    int finished = 0;
    // A search for the gateway is several UpnpSearchAsync calls: the call
    // log ("search H"), searches and searchWaits note the IGD:1 search that
    // begins each; searchCalls has every call.
    std::vector<std::string> searches; // targets
    std::vector<int> searchWaits;
    struct SearchCall {
        std::string target;
        int mx;
        const void *cookie;
    };
    std::vector<SearchCall> searchCalls;
    std::vector<std::string> subscribedURLs;
    std::vector<int> requestedTimeouts;
    std::vector<std::string> unsubscribed; // SIDs given to UpnpUnSubscribeAsync
    bool sidWasZero = true;
    std::vector<std::string> findLocations;
    std::vector<std::string> findTypes;
    std::vector<std::vector<std::string>> fallbackLookups; // the choices' types, tree-bound marked "@tree"
    int externalIPAsked = 0;
    std::vector<std::chrono::steady_clock::time_point> externalIPTimes;
    int listed = 0;
    bool listedWithCheck = false; // the listing could be cut short by a stop
    std::vector<Added> added;
    std::vector<Mapping> deleted;
    std::vector<std::string> specificAsked; // external ports
    std::vector<std::pair<int, int>> randomRanges;
    int readConfigs = 0;
    std::vector<Published> published;
    std::vector<int> publishedActive; // writeConfigActive
    std::vector<unsigned> alarms;
    std::vector<std::string> pmpCalls; // "map PORT" (first), "renew PORT", "delete PORT"
    std::vector<std::string> pmpRouters;
    std::vector<std::string> announcementRouters; // as pmpReadAnnouncement was asked
};

// Non-zero while a stand-in runs on this thread (its own allocations are
// not the plug-in's).
extern thread_local int fakeDepth;

Fakes &fakes();
void resetFakes();
// Forgets what was called and recorded, keeps the scripted answers; the
// caller holds Fakes::m.
void clearRecords(Fakes &f);
// Snapshot of the calls in order, under the lock.
std::vector<std::string> callLog();
// Waits (no time limit; ctest's own bounds the test) until pred holds.
void waitFor(const std::function<bool(Fakes &)> &pred);

// Real pupnp records, as the library hands them to the callback.
struct DiscoveryDeleter {
    void operator()(UpnpDiscovery *d) const { UpnpDiscovery_delete(d); }
};
using Discovery = std::unique_ptr<UpnpDiscovery, DiscoveryDeleter>;
Discovery makeDiscovery(const std::string &location, const std::string &udn, int errCode = 0);

// An event message; without a SEQ it takes the next of a count that every
// record shares (so that messages made in turn are in sequence).
struct EventRecord {
    UpnpEvent *event = nullptr;
    IXML_Document *doc = nullptr;
    EventRecord(const std::string &sid, const std::string &xml, std::optional<uint32_t> seq = std::nullopt);
    ~EventRecord();
    EventRecord(const EventRecord &) = delete;
    EventRecord &operator=(const EventRecord &) = delete;
};
// A propertyset with the given <e:property> bodies.
std::string propertySet(const std::vector<std::string> &properties);

constexpr const char *kGatewayLocation = "http://198.18.0.1:5000/rootDesc.xml";
constexpr const char *kGatewayUDN = "uuid:gateway-1";
constexpr const char *kWanIP = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr const char *kWanPPP = "urn:schemas-upnp-org:service:WANPPPConnection:1";
constexpr const char *kIgdType = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// Feeds one search result (on the calling thread) and waits for a worker it
// may have started.
// Starts, in order and detached, the threads that holdThreads queued.
void releaseHeldThreads();
// Delivers, on this thread and in order, the subscription answers that
// holdSubscriptions kept back, and stops keeping them.
void releaseSubscriptions();
void deliverSearchResult(const std::string &location = kGatewayLocation,
                         const std::string &udn = kGatewayUDN);
int deliver(Upnp_EventType type, const void *record);
