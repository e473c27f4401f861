// SPDX-License-Identifier: BSD-3-Clause
#include "fakes.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

bool Mapping::operator==(const Mapping &o) const
{
    return remoteHost == o.remoteHost && externalPort == o.externalPort && protocol == o.protocol &&
           internalPort == o.internalPort && internalClient == o.internalClient && enabled == o.enabled &&
           description == o.description && leaseDuration == o.leaseDuration;
}

namespace {
Fakes *instance = new Fakes; // never destroyed: detached workers may outlive main

// An absent value becomes a null pointer, while an empty string stays an empty string. The copy
// comes from strdup, so whoever receives it must free it.
char *dup(const OptStr &s) { return s ? strdup(s->c_str()) : nullptr; }
// The reverse of dup: null turns into nullopt and "" stays a present, empty value, so tests can
// tell a missing field from an empty one.
OptStr opt(const char *s) { return s ? OptStr(s) : std::nullopt; }

// Copies the strings, so the record stays readable after the plugin has freed or changed the entry
// it passed in.
Mapping fromEntry(const PortMappingEntry *e)
{
    Mapping m;
    m.remoteHost = opt(e->remoteHost);
    m.externalPort = opt(e->externalPort);
    m.protocol = opt(e->protocol);
    m.internalPort = opt(e->internalPort);
    m.internalClient = opt(e->internalClient);
    m.enabled = opt(e->enabled);
    m.description = opt(e->description);
    m.leaseDuration = opt(e->leaseDuration);
    return m;
}

void note(Fakes &f, const std::string &call)
{
    f.calls.push_back(call);
    f.changed.notify_all();
}
} // namespace

Fakes &fakes() { return *instance; }

// Restores the scripts, the records and a few plugin settings under one lock. The running event
// key of EventRecord is not restarted, so tests should not expect it to begin at 1.
void resetFakes()
{
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    f.nextConfig = FakeConfig{};
    f.registerRc = 0;
    f.handleToGive = 7;
    f.searchRc = 0;
    f.subscribeRc = 0;
    f.subscribeAsyncRc = 0;
    f.holdSubscriptions = false;
    f.heldSubscriptions.clear();
    addressQuestionSpacingMs = 0;
    // Checks after the gateway's evidence at once, on the thread that
    // heard it; the tests of the spread set their own.
    gatewayCheckSpreadMs = 0;
    pluginFlags.lastAddressQuestionMs = 0;
    pluginFlags.lastAliveCheck = 0;
    f.sidToGive = "uuid:sub-1";
    f.grantedTimeout = 1800;
    f.serverIP = std::string("198.18.0.2");
    f.ipService = FakeService{};
    // By default the gateway offers only the IP service: a direct lookup of kWanPPP finds nothing
    // until a test fills this in.
    f.pppService.reset();
    f.fallbackChoice = 0;
    f.descriptionFails = false;
    f.descriptionRcs.clear();
    f.fallbackService.reset();
    f.externalIPs.clear();
    f.externalIP = std::string("203.0.113.7");
    // Reported only when there is no address to give. With the default address above, a query
    // answers 0, and 501 appears once a test clears externalIP or queues an empty answer.
    f.externalIPRc = 501;
    f.mappings.clear();
    f.addRcs.clear();
    f.deleteRc = 0;
    f.deleteRcs.clear();
    f.randomPorts.clear();
    f.specificRc = 401;
    // Fields left empty here are echoed from the caller's key, so a test that only sets specificRc
    // to 0 gets back an entry matching what was asked.
    f.specificEntry = Mapping{std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                              std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    f.writeConfigRc = 0;
    f.writeConfigActiveRc = 0;
    f.storePortChanged = false;
    f.onGetPortMappings = nullptr;
    f.onFindService = nullptr;
    f.onExternalIP = nullptr;
    f.onAddPortMapping = nullptr;
    f.threadStartFailures = 0;
    f.holdThreads = false;
    f.heldThreads.clear();
    f.pmpRcs.clear();
    // Mapping requests end as if stopped until a test scripts another result, so tests that do not
    // care about this protocol get no mapping from it.
    f.pmpRc = kPmpStopped;
    f.pmpProtocol = PmpProtocol::Pcp;
    f.pmpLifetime = 7200;
    f.pmpAddress = "203.0.113.9";
    // Zero means that the external port granted equals the internal port asked for.
    f.pmpPort = 0;
    f.pmpEpochBack.clear();
    f.pmpDeleteRc = 0;
    f.onPmpMap = nullptr;
    // A negative descriptor makes __wrap_pmpOpenAnnouncements return -1, so there is no
    // announcement socket unless a test supplies one.
    f.announcementFd = -1;
    f.callback = nullptr;
    f.cookie = nullptr;
    f.registered = 0;
    f.unregistered.clear();
    f.finished = 0;
    f.searchWaits.clear();
    f.sidWasZero = true;
    clearRecords(f);
}

// Forgets what was recorded but keeps the scripted answers, so a test can drop the noise of its
// setup midway. It takes no lock itself, because resetFakes calls it with f.m already held; other
// callers must hold f.m while workers may run. The registered, unregistered, finished and
// searchWaits records are cleared by resetFakes alone.
void clearRecords(Fakes &f)
{
    f.calls.clear();
    f.pmpCalls.clear();
    f.pmpRouters.clear();
    f.announcementRouters.clear();
    f.searches.clear();
    f.searchCalls.clear();
    f.subscribedURLs.clear();
    f.requestedTimeouts.clear();
    f.unsubscribed.clear();
    f.findLocations.clear();
    f.findTypes.clear();
    f.fallbackLookups.clear();
    f.externalIPAsked = 0;
    f.externalIPTimes.clear();
    f.listed = 0;
    f.listedWithCheck = false;
    f.added.clear();
    f.deleted.clear();
    f.specificAsked.clear();
    f.randomRanges.clear();
    f.readConfigs = 0;
    f.published.clear();
    f.publishedActive.clear();
    f.alarms.clear();
}

// Returns a copy made under the lock, so the caller can compare it while workers go on appending.
std::vector<std::string> callLog()
{
    std::lock_guard<std::mutex> g(fakes().m);
    return fakes().calls;
}

void waitFor(const std::function<bool(Fakes &)> &pred)
{
    Fakes &f = fakes();
    std::unique_lock<std::mutex> g(f.m);
    f.changed.wait(g, [&] { return pred(f); });
}

// The returned object owns the record, so a raw pointer taken from it for deliver is good only
// while that object lives.
Discovery makeDiscovery(const std::string &location, const std::string &udn, int errCode)
{
    Discovery d(UpnpDiscovery_new());
    UpnpDiscovery_strcpy_Location(d.get(), location.c_str());
    UpnpDiscovery_strcpy_DeviceID(d.get(), udn.c_str());
    UpnpDiscovery_strcpy_DeviceType(d.get(), kIgdType);
    UpnpDiscovery_set_ErrCode(d.get(), errCode);
    UpnpDiscovery_set_Expires(d.get(), 1800);
    return d;
}

// Without an explicit seq the event key comes from a counter shared by all records of the process,
// so successive events get 1, 2, 3 and so on. An explicit seq does not advance the counter, which
// lets a test send a gap or a repeat.
EventRecord::EventRecord(const std::string &sid, const std::string &xml, std::optional<uint32_t> seq)
{
    static std::atomic<uint32_t> nextSeq{1};
    // Malformed XML is a mistake in the test itself, so it ends the run here instead of passing a
    // null document on to the handler.
    doc = ixmlParseBuffer(xml.c_str());
    if (!doc)
        abort();
    event = UpnpEvent_new();
    UpnpEvent_set_ChangedVariables(event, doc);
    UpnpEvent_strcpy_SID(event, sid.c_str());
    UpnpEvent_set_EventKey(event, static_cast<int>(seq ? *seq : nextSeq++));
}

EventRecord::~EventRecord()
{
    // Detaches the document before the event is deleted, so that ixmlDocument_free below is its
    // one release.
    UpnpEvent_set_ChangedVariables(event, nullptr);
    UpnpEvent_delete(event);
    ixmlDocument_free(doc);
}

// The strings are inserted as they are, without escaping, so each must already be a well-formed
// XML element. An empty list gives a property set without properties, which still parses.
std::string propertySet(const std::vector<std::string> &properties)
{
    std::string xml = "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto &p : properties)
        xml += "<e:property>" + p + "</e:property>";
    return xml + "</e:propertyset>";
}

// Calls the plugin's handler directly on the calling thread instead of through the callback kept
// at registration, so it works without a registered client.
int deliver(Upnp_EventType type, const void *record)
{
    return handleUpnpEvent(type, record, nullptr);
}

// The record lives until the gate is idle, and the effects of the gated work can be checked on
// return. While holdThreads is set, a pending subscription answer keeps the gate occupied until
// releaseHeldThreads, so this call would wait for it.
void deliverSearchResult(const std::string &location, const std::string &udn)
{
    Discovery d = makeDiscovery(location, udn);
    deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get());
    gateWaitIdle();
}

thread_local int fakeDepth;

namespace {
struct Faking {
    Faking() { ++fakeDepth; }
    ~Faking() { --fakeDepth; }
};
} // namespace

// With the linker's wrap option, calls to the plain name reach the __wrap_ function and this name
// reaches the real one.
extern "C" int __real_createGatedThread(GatedThread, pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

// A snapshot of the script taken at the request, so settings changed afterwards do not alter an
// answer already under way. The strings are copies, as the caller's url need not outlive the call.
struct SubscribeAnswer {
    Upnp_FunPtr fun;
    const void *cookie;
    int rc;
    int granted;
    std::string sid;
    std::string url;
    bool held; // kept back by holdSubscriptions: outside the gate until released
};

// Takes ownership of arg. It runs as a thread body, or directly on the caller's thread from
// releaseSubscriptions.
void *subscribeAnswerBody(void *arg)
{
    std::unique_ptr<SubscribeAnswer> answer(static_cast<SubscribeAnswer *>(arg));
    UpnpEventSubscribe *e;
    {
        // The fake depth covers only the building and freeing of the record. The callback between
        // the two scopes is the plugin's own code and must not count as faking.
        Faking faking;
        e = UpnpEventSubscribe_new();
        UpnpEventSubscribe_set_ErrCode(e, answer->rc);
        UpnpEventSubscribe_set_TimeOut(e, answer->rc == 0 ? answer->granted : 0);
        UpnpEventSubscribe_strcpy_SID(e, answer->rc == 0 ? answer->sid.c_str() : "");
        UpnpEventSubscribe_strcpy_PublisherUrl(e, answer->url.c_str());
    }
    answer->fun(UPNP_EVENT_SUBSCRIBE_COMPLETE, e, const_cast<void *>(answer->cookie));
    // Kept aside because the answer is freed before the gate is left. That order means nothing of
    // this answer is still allocated once a waiter sees the gate idle.
    bool held = answer->held;
    {
        Faking faking;
        UpnpEventSubscribe_delete(e);
        answer.reset();
    }
    // Pairs with the gateHold in __wrap_UpnpSubscribeAsync. A held answer never took that hold, so
    // leaving here would unbalance the count.
    if (!held)
        gateLeave();
    return nullptr;
}

extern "C" {

int __wrap_UpnpRegisterClient(Upnp_FunPtr cb, const void *cookie, UpnpClient_Handle *handle)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "register");
    // Kept even when the scripted result is a failure; the handle, in contrast, is written on
    // success only.
    f.callback = cb;
    f.cookie = cookie;
    if (f.registerRc != 0)
        return f.registerRc;
    ++f.registered;
    *handle = f.handleToGive;
    return 0;
}

int __wrap_UpnpUnRegisterClient(UpnpClient_Handle handle)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "unregister");
    f.unregistered.push_back(handle);
    return 0;
}

int __wrap_UpnpFinish(void)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "finish");
    ++f.finished;
    fprintf(stderr, "UpnpFinish called\n");
    return 0;
}

int __wrap_UpnpSearchAsync(UpnpClient_Handle handle, int mx, const char *target, const void *cookie)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    std::string t = target ? target : "(null)";
    // Each search lands here whatever its target, but only those for kIgdType reach the call log
    // and wake waiters, so other targets do not disturb checks of call order.
    f.searchCalls.push_back({t, mx, cookie});
    if (t == kIgdType) {
        note(f, "search " + std::to_string(handle));
        f.searches.push_back(t);
        f.searchWaits.push_back(mx);
    }
    return f.searchRc;
}

// pupnp answers a subscription request on a thread of its own, later; so
// does this stand-in, on a thread of its own (held with the workers while
// holdThreads is set), and counts as inside the gate from the request on,
// so that gateWaitIdle waits for it too. While holdSubscriptions is set the
// answers wait, outside the gate, for releaseSubscriptions.
int __wrap_UpnpSubscribeAsync(UpnpClient_Handle handle, const char *url, int timeout, Upnp_FunPtr fun,
                              const void *cookie)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "subscribe " + std::to_string(handle));
    f.subscribedURLs.push_back(url ? url : "(null)");
    f.requestedTimeouts.push_back(timeout);
    // The request itself is refused: no answer is created and the callback never runs. A failure
    // in subscribeRc is different, as the request succeeds and the error arrives later in the
    // answer.
    if (f.subscribeAsyncRc != 0)
        return f.subscribeAsyncRc;
    auto *answer = new SubscribeAnswer{fun, cookie, f.subscribeRc, f.grantedTimeout, f.sidToGive,
                                       url ? url : "", f.holdSubscriptions};
    // Tested before holdThreads, so with both flags set the answer waits for releaseSubscriptions
    // and stays outside the gate.
    if (f.holdSubscriptions) {
        f.heldSubscriptions.push_back(answer);
        return 0;
    }
    // Taken before the thread exists. Were it taken inside the new thread, gateWaitIdle could find
    // the gate idle between the request and the thread's first step.
    gateHold();
    if (f.holdThreads) {
        f.heldThreads.emplace_back(subscribeAnswerBody, answer);
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    if (pthread_create(&t, &attr, subscribeAnswerBody, answer) != 0)
        abort();
    pthread_attr_destroy(&attr);
    return 0;
}

int __wrap_UpnpUnSubscribeAsync(UpnpClient_Handle handle, Upnp_SID sid, Upnp_FunPtr, const void *)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "unsubscribe " + std::to_string(handle));
    f.unsubscribed.push_back(sid ? sid : "(null)");
    return 0;
}

char *__wrap_UpnpGetServerIpAddress(void)
{
    Faking faking;
    // The result points into this buffer, so the caller must not free it and the next call
    // overwrites it.
    static char buf[64];
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    if (!f.serverIP)
        return nullptr;
    snprintf(buf, sizeof buf, "%s", f.serverIP->c_str());
    return buf;
}

namespace {
// What the fake fetch hands out: the location the choice judges URLs by.
struct FakeDescription {
    std::string location;
};

// The strings are heap copies because a rejected record goes to freeUpnpService. Fields not set
// here stay null from calloc.
UpnpServiceDesc *fakeRecord(const char *type, const FakeService &svc)
{
    auto *s = static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc)));
    s->serviceType = strdup(type);
    s->serviceId = strdup("urn:upnp-org:serviceId:WANConn1");
    s->controlURL = dup(svc.controlURL);
    s->eventSubURL = dup(svc.eventSubURL);
    s->SCPDURL = strdup("http://198.18.0.1:5000/scpd.xml");
    return s;
}
} // namespace

DeviceDescription *__wrap_fetchDeviceDescription(const struct s_UpnpDiscovery *d, bool (*stop)(void),
                                                 int *downloadRc)
{
    // Set first, so that a failure through descriptionFails returns null with 0 here, unlike a
    // scripted download error.
    if (downloadRc)
        *downloadRc = 0;
    Faking faking;
    Fakes &f = fakes();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(f.m);
        hook = f.onFindService;
    }
    if (hook)
        hook();
    // From here on the lock is held, also while stop is asked, so stop must not call anything that
    // takes f.m.
    std::lock_guard<std::mutex> g(f.m);
    note(f, "fetch description");
    const char *location = UpnpString_get_String(UpnpDiscovery_get_Location(d));
    f.findLocations.push_back(location);
    // As the real download: a stop while it waits ends it without a line.
    if (stop && stop()) {
        if (downloadRc)
            *downloadRc = UPNP_E_CANCELED;
        return nullptr;
    }
    // One entry is used up per call, and 0 lets the call go on to the checks below. With 5 and 0
    // queued, the first fetch returns null with 5 and the second can succeed.
    if (!f.descriptionRcs.empty()) {
        int rc = f.descriptionRcs.front();
        f.descriptionRcs.pop_front();
        if (rc != 0) {
            if (downloadRc)
                *downloadRc = rc;
            return nullptr;
        }
    }
    if (f.descriptionFails)
        return nullptr;
    return reinterpret_cast<DeviceDescription *>(new FakeDescription{location});
}

void __wrap_freeDeviceDescription(DeviceDescription *d)
{
    Faking faking;
    delete reinterpret_cast<FakeDescription *>(d);
}

UpnpServiceDesc *__wrap_findServiceIn(DeviceDescription *d, const ServiceChoice *choices, size_t count,
                                      size_t *chosen, bool (*accept)(const UpnpServiceDesc *, const char *))
{
    UpnpServiceDesc *s = nullptr;
    size_t met = 0;
    {
        Faking faking;
        Fakes &f = fakes();
        std::lock_guard<std::mutex> g(f.m);
        // A single choice without tree that names kWanIP or kWanPPP is a direct lookup, answered
        // from ipService or pppService. Any other request is treated as a fallback lookup and
        // logged as one.
        const char *type = count == 1 && !choices[0].tree ? choices[0].serviceType : nullptr;
        if (type && (strcmp(type, kWanIP) == 0 || strcmp(type, kWanPPP) == 0)) {
            note(f, std::string("find ") + type);
            f.findTypes.push_back(type);
            const std::optional<FakeService> &svc = strcmp(type, kWanIP) == 0 ? f.ipService : f.pppService;
            if (svc)
                s = fakeRecord(type, *svc);
        } else {
            note(f, "find fallbacks");
            std::vector<std::string> types;
            for (size_t i = 0; i < count; i++)
                types.push_back(std::string(choices[i].serviceType) + (choices[i].tree ? "@tree" : ""));
            f.fallbackLookups.push_back(types);
            // fallbackChoice is an index into the caller's choices. A value of 2 picks the third
            // of three choices, but finds nothing when only two are offered.
            if (f.fallbackService && f.fallbackChoice < count) {
                met = f.fallbackChoice;
                s = fakeRecord(choices[met].serviceType, *f.fallbackService);
            }
        }
    }
    // The real judge of the choice, outside the fake.
    if (s && accept && !accept(s, reinterpret_cast<FakeDescription *>(d)->location.c_str())) {
        // A rejected record is freed here and the search ends: no further choice is tried and
        // chosen stays unwritten.
        freeUpnpService(s);
        return nullptr;
    }
    if (s && chosen)
        *chosen = met;
    return s;
}

char *__wrap_queryExternalIPAddress(int handle, const UpnpServiceDesc *service, int *rc)
{
    Faking faking;
    (void)service;
    Fakes &f = fakes();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(f.m);
        hook = f.onExternalIP;
    }
    if (hook)
        hook();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "externalIP " + std::to_string(handle));
    ++f.externalIPAsked;
    f.externalIPTimes.push_back(std::chrono::steady_clock::now());
    // The queue goes first, one entry per call, and then the steady externalIP applies. An empty
    // queue entry scripts one failure: that call returns null with externalIPRc, and the next
    // takes the following entry.
    OptStr ip = f.externalIP;
    if (!f.externalIPs.empty()) {
        ip = f.externalIPs.front();
        f.externalIPs.pop_front();
    }
    if (rc)
        *rc = ip ? 0 : f.externalIPRc;
    return dup(ip);
}

char *__wrap_getExternalIPAddress(int handle, const UpnpServiceDesc *service)
{
    return __wrap_queryExternalIPAddress(handle, service, nullptr);
}

// The stop-aware variants are the same stand-ins: a scripted exchange
// never waits.
char *__wrap_queryExternalIPAddressUntil(int handle, const UpnpServiceDesc *service, bool (*)(void), int *rc)
{
    return __wrap_queryExternalIPAddress(handle, service, rc);
}

int __wrap_listPortMappings(int handle, const UpnpServiceDesc *service, bool (*stop)(void), PortMappingNode **out)
{
    Faking faking;
    (void)service;
    Fakes &f = fakes();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(f.m);
        hook = f.onGetPortMappings;
    }
    if (hook)
        hook();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "list " + std::to_string(handle));
    ++f.listed;
    // Stays true once any listing since the last clearing came with a stop check.
    f.listedWithCheck = f.listedWithCheck || stop != nullptr;
    // tail points at the link to fill next, so nodes are appended in the order of f.mappings. The
    // list belongs to the caller, also the partial one handed out when a stop ends the loop. With
    // no mappings, stop is never asked and the result is an empty list with 0.
    PortMappingNode *head = nullptr, **tail = &head;
    for (const Mapping &m : f.mappings) {
        // as the real listing: asked before each index
        if (stop && stop()) {
            *out = head;
            return -1;
        }
        auto *e = static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry)));
        e->remoteHost = dup(m.remoteHost);
        e->externalPort = dup(m.externalPort);
        e->protocol = dup(m.protocol);
        e->internalPort = dup(m.internalPort);
        e->internalClient = dup(m.internalClient);
        e->enabled = dup(m.enabled);
        e->description = dup(m.description);
        e->leaseDuration = dup(m.leaseDuration);
        auto *n = static_cast<PortMappingNode *>(calloc(1, sizeof(PortMappingNode)));
        n->entry = e;
        *tail = n;
        tail = &n->next;
    }
    *out = head;
    return 0;
}

int __wrap_addPortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry, int quiet)
{
    Faking faking;
    (void)service;
    Fakes &f = fakes();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(f.m);
        hook = f.onAddPortMapping;
    }
    if (hook)
        hook();
    std::lock_guard<std::mutex> g(f.m);
    // Only the request is recorded. f.mappings does not change, so a later listing shows the new
    // mapping only if the test adds it there.
    Added a{fromEntry(entry), handle, quiet};
    note(f, "add " + a.mapping.externalPort.value_or("(null)"));
    f.added.push_back(a);
    int rc = 0;
    // An empty queue means success. With 718 queued, the first add returns 718 and later ones
    // return 0.
    if (!f.addRcs.empty()) {
        rc = f.addRcs.front();
        f.addRcs.pop_front();
    }
    return rc;
}

int __wrap_deletePortMapping(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry)
{
    Faking faking;
    (void)service;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    Mapping m = fromEntry(entry);
    note(f, "delete " + std::to_string(handle) + " " + m.externalPort.value_or("(null)"));
    f.deleted.push_back(m);
    // Queued results go first, one per call; after that deleteRc answers every delete.
    if (!f.deleteRcs.empty()) {
        int rc = f.deleteRcs.front();
        f.deleteRcs.pop_front();
        return rc;
    }
    return f.deleteRc;
}

int __wrap_addPortMappingUntil(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry,
                               int quiet, bool (*)(void))
{
    return __wrap_addPortMapping(handle, service, entry, quiet);
}

int __wrap_deletePortMappingUntil(int handle, const UpnpServiceDesc *service, const PortMappingEntry *entry,
                                  bool (*)(void))
{
    return __wrap_deletePortMapping(handle, service, entry);
}

int __wrap_getSpecificPortMapping(int handle, const UpnpServiceDesc *service,
                                  const PortMappingEntry *key, PortMappingEntry **found)
{
    Faking faking;
    (void)handle;
    (void)service;
    *found = nullptr;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    // Recorded before the result is decided, so failed lookups count too. This lookup does not
    // appear in the call log, but it does wake waiters.
    f.specificAsked.push_back(key->externalPort ? key->externalPort : "(null)");
    f.changed.notify_all();
    if (f.specificRc != 0)
        return f.specificRc;
    auto *e = static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry)));
    const Mapping &m = f.specificEntry;
    // The scripted value wins, then the asked one, then null. The first three fields below pass
    // nullopt and so always echo the key, whatever specificEntry holds. Setting only
    // internalClient therefore describes the same mapping pointing at a different host.
    auto pick = [](const OptStr &v, const char *asked) { return v ? dup(v) : asked ? strdup(asked) : nullptr; };
    e->remoteHost = pick(std::nullopt, key->remoteHost);
    e->externalPort = pick(std::nullopt, key->externalPort);
    e->protocol = pick(std::nullopt, key->protocol);
    e->internalPort = pick(m.internalPort, key->internalPort);
    e->internalClient = pick(m.internalClient, key->internalClient);
    e->enabled = pick(m.enabled, key->enabled);
    e->description = pick(m.description, key->description);
    e->leaseDuration = pick(m.leaseDuration, key->leaseDuration);
    *found = e;
    return 0;
}

int __wrap_getRandomPort(int minPort, int maxPort)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    f.randomRanges.emplace_back(minPort, maxPort);
    // Without a script the lowest port of the range is returned, which keeps tests predictable.
    // Scripted ports are not checked against the range: with 5001 queued and a range of 5000 to
    // 6000, the calls give 5001, then 5000.
    if (f.randomPorts.empty())
        return minPort;
    int p = f.randomPorts.front();
    f.randomPorts.pop_front();
    return p;
}

// The call log and the counters keep the exported names that the core's
// calls stand for.
int32_t __wrap_loadConfig(TraversalConfig &out)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "readConfig");
    ++f.readConfigs;
    const FakeConfig &c = f.nextConfig;
    // The fields are filled in even when c.rc, returned at the end, reports a failure. Values
    // absent from the script are passed on as null.
    out.enabled = c.enabled;
    replaceString(&out.deviceId, dup(c.deviceId));
    replaceString(&out.externalIP, dup(c.externalIP));
    replaceString(&out.port, dup(c.port));
    replaceString(&out.router, dup(c.router));
    out.minPort = c.minPort;
    out.maxPort = c.maxPort;
    return c.rc;
}

int __wrap_publishStatus(const TraversalConfig &cfg, int isActive, const char *protocol, bool *portLeft)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "writeConfig " + std::to_string(isActive));
    // Recorded as copies and before the result is returned, so a write scripted to fail still
    // shows up here.
    f.published.push_back(Published{isActive, opt(cfg.port), opt(cfg.externalIP), opt(protocol)});
    if (portLeft)
        *portLeft = f.storePortChanged;
    return f.writeConfigRc;
}

int __wrap_writeConfigActive(int isActive)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "writeConfigActive " + std::to_string(isActive));
    f.publishedActive.push_back(isActive);
    return f.writeConfigActiveRc;
}

// No real alarm is armed, so no SIGALRM can end the test process. The 0 returned means that no
// earlier alarm was pending.
unsigned __wrap_alarm(unsigned seconds)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "alarm " + std::to_string(seconds));
    f.alarms.push_back(seconds);
    return 0;
}

int __wrap_createGatedThread(GatedThread kind, pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                             void *arg)
{
    Fakes &f = fakes();
    // The bounded check of a mapping is no worker: it always runs.
    if (kind != GatedThread::Worker)
        return __real_createGatedThread(kind, thread, attr, body, arg);
    {
        std::lock_guard<std::mutex> g(f.m);
        // Failures are used up before holding is considered. With one failure set and holdThreads
        // on, the first worker gets EAGAIN and the second is held.
        if (f.threadStartFailures > 0) {
            --f.threadStartFailures;
            return EAGAIN;
        }
        if (f.holdThreads) {
            // The caller is told that the start succeeded although no thread exists yet. The
            // thread value it receives is empty and must not be joined.
            f.heldThreads.emplace_back(body, arg);
            *thread = pthread_t{};
            return 0;
        }
    }
    return __real_createGatedThread(kind, thread, attr, body, arg);
}

} // extern "C"

// Runs the answers on the calling thread in the order of the requests, and all callbacks have
// returned when it does. The list is swapped out first because a callback may subscribe again,
// which takes f.m; with the flag already cleared, such a new request is answered in the normal
// way.
void releaseSubscriptions()
{
    std::vector<SubscribeAnswer *> held;
    {
        Fakes &f = fakes();
        std::lock_guard<std::mutex> g(f.m);
        f.holdSubscriptions = false;
        held.swap(f.heldSubscriptions);
    }
    for (SubscribeAnswer *a : held)
        subscribeAnswerBody(a);
}

extern "C" {

int __wrap_pmpMap(const char *router, const char *internalAddress, uint16_t internalPort, uint32_t lifetime,
                  bool (*stop)(void), PmpMapping *mapping, bool *epochWentBack)
{
    Faking faking;
    (void)internalAddress;
    (void)lifetime;
    Fakes &f = fakes();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(f.m);
        hook = f.onPmpMap;
    }
    if (hook)
        hook();
    // Asked after the hook, so a hook can raise the stop itself. A stopped request leaves no
    // record and uses up no scripted result.
    if (stop && stop())
        return kPmpStopped;
    std::lock_guard<std::mutex> g(f.m);
    // A mapping that already carries a protocol is being renewed. It keeps that protocol below,
    // while a new one receives pmpProtocol.
    bool renewal = mapping->protocol != PmpProtocol::None;
    f.pmpCalls.push_back((renewal ? "renew " : "map ") + std::to_string(internalPort));
    f.pmpRouters.push_back(router);
    f.changed.notify_all();
    int rc = f.pmpRc;
    if (!f.pmpRcs.empty()) {
        rc = f.pmpRcs.front();
        f.pmpRcs.pop_front();
    }
    if (rc != 0)
        return rc;
    bool back = false;
    // Reached only by successful calls. With 3 and 0 queued as results and one true here, the
    // first call returns 3 and leaves both the mapping and this queue alone, and the second
    // reports that the epoch went back.
    if (!f.pmpEpochBack.empty()) {
        back = f.pmpEpochBack.front();
        f.pmpEpochBack.pop_front();
    }
    if (!renewal)
        mapping->protocol = f.pmpProtocol;
    mapping->internalPort = internalPort;
    mapping->externalPort = f.pmpPort ? f.pmpPort : internalPort;
    mapping->lifetime = f.pmpLifetime;
    snprintf(mapping->externalAddress, sizeof mapping->externalAddress, "%s", f.pmpAddress.c_str());
    if (epochWentBack)
        *epochWentBack = back;
    return 0;
}

int __wrap_pmpDelete(const char *router, const char *internalAddress, const PmpMapping *mapping,
                     bool (*stop)(void))
{
    Faking faking;
    (void)router;
    (void)internalAddress;
    (void)stop;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    f.pmpCalls.push_back("delete " + std::to_string(mapping->externalPort));
    f.changed.notify_all();
    return f.pmpDeleteRc;
}

// A copy of the test's socket, so that the keeper may close its own.
int __wrap_pmpOpenAnnouncements(void)
{
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    return f.announcementFd < 0 ? -1 : fcntl(f.announcementFd, F_DUPFD_CLOEXEC, 0);
}

int __wrap_pmpReadAnnouncement(int fd, const char *router, uint32_t *epoch)
{
    char byte;
    if (read(fd, &byte, 1) != 1)
        return -1;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    f.announcementRouters.push_back(router);
    f.changed.notify_all();
    *epoch = 5;
    return 1;
}

} // extern "C"

// Starts the held workers and subscription answers in the order they were held and returns without
// waiting for them. It uses pthread_create directly, so threadStartFailures cannot strike here,
// and nobody joins these threads, hence the detached state.
void releaseHeldThreads()
{
    std::vector<std::pair<void *(*)(void *), void *>> held;
    {
        Fakes &f = fakes();
        std::lock_guard<std::mutex> g(f.m);
        f.holdThreads = false;
        held.swap(f.heldThreads);
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (auto &[body, arg] : held) {
        pthread_t t;
        if (pthread_create(&t, &attr, body, arg) != 0)
            abort();
    }
    pthread_attr_destroy(&attr);
}
