// SPDX-License-Identifier: BSD-3-Clause
#include "fakes.h"

#include <errno.h>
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

char *dup(const OptStr &s) { return s ? strdup(s->c_str()) : nullptr; }
OptStr opt(const char *s) { return s ? OptStr(s) : std::nullopt; }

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

void resetFakes()
{
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    f.nextConfig = FakeConfig{};
    f.registerRc = 0;
    f.handleToGive = 7;
    f.searchRc = 0;
    f.subscribeRc = 0;
    f.sidToGive = "uuid:sub-1";
    f.grantedTimeout = 1800;
    f.serverIP = std::string("198.18.0.2");
    f.ipService = FakeService{};
    f.pppService.reset();
    f.fallbackChoice = 0;
    f.fallbackService.reset();
    f.externalIPs.clear();
    f.externalIP = std::string("203.0.113.7");
    f.externalIPRc = 501;
    f.mappings.clear();
    f.addRcs.clear();
    f.deleteRc = 0;
    f.deleteRcs.clear();
    f.randomPorts.clear();
    f.specificRc = 401;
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
    f.callback = nullptr;
    f.cookie = nullptr;
    f.registered = 0;
    f.unregistered.clear();
    f.finished = 0;
    f.searchWaits.clear();
    f.sidWasZero = true;
    clearRecords(f);
}

void clearRecords(Fakes &f)
{
    f.calls.clear();
    f.searches.clear();
    f.subscribedURLs.clear();
    f.requestedTimeouts.clear();
    f.unsubscribed.clear();
    f.findLocations.clear();
    f.findTypes.clear();
    f.fallbackLookups.clear();
    f.externalIPAsked = 0;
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

EventRecord::EventRecord(const std::string &sid, const std::string &xml, std::optional<uint32_t> seq)
{
    static std::atomic<uint32_t> nextSeq{1};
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
    UpnpEvent_set_ChangedVariables(event, nullptr);
    UpnpEvent_delete(event);
    ixmlDocument_free(doc);
}

std::string propertySet(const std::vector<std::string> &properties)
{
    std::string xml = "<?xml version=\"1.0\"?><e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">";
    for (const auto &p : properties)
        xml += "<e:property>" + p + "</e:property>";
    return xml + "</e:propertyset>";
}

int deliver(Upnp_EventType type, const void *record)
{
    return handleUpnpEvent(type, record, nullptr);
}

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

extern "C" {

int __wrap_UpnpRegisterClient(Upnp_FunPtr cb, const void *cookie, UpnpClient_Handle *handle)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "register");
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
    (void)cookie;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "search " + std::to_string(handle));
    f.searches.push_back(target ? target : "(null)");
    f.searchWaits.push_back(mx);
    return f.searchRc;
}

int __wrap_UpnpSubscribe(UpnpClient_Handle handle, const char *url, int *timeout, Upnp_SID sid)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "subscribe " + std::to_string(handle));
    f.subscribedURLs.push_back(url ? url : "(null)");
    f.requestedTimeouts.push_back(*timeout);
    for (size_t i = 0; i < sizeof(Upnp_SID); ++i)
        f.sidWasZero = f.sidWasZero && sid[i] == 0;
    if (f.subscribeRc != 0)
        return f.subscribeRc;
    *timeout = f.grantedTimeout;
    snprintf(sid, sizeof(Upnp_SID), "%s", f.sidToGive.c_str());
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
    static char buf[64];
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    if (!f.serverIP)
        return nullptr;
    snprintf(buf, sizeof buf, "%s", f.serverIP->c_str());
    return buf;
}

UpnpServiceDesc *__wrap_findUpnpServiceUntil(const struct s_UpnpDiscovery *d, const char *type, const char *id,
                                              bool (*)(void))
{
    Faking faking;
    Fakes &f = fakes();
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> g(f.m);
        hook = f.onFindService;
    }
    if (hook)
        hook();
    std::lock_guard<std::mutex> g(f.m);
    note(f, std::string("find ") + type);
    f.findLocations.push_back(UpnpString_get_String(UpnpDiscovery_get_Location(d)));
    f.findTypes.push_back(type);
    if (id)
        abort(); // the core never asks for an id
    const std::optional<FakeService> &svc = strcmp(type, kWanIP) == 0 ? f.ipService
                                            : strcmp(type, kWanPPP) == 0 ? f.pppService
                                                                         : std::nullopt;
    if (!svc)
        return nullptr;
    auto *s = static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc)));
    s->serviceType = strdup(type);
    s->serviceId = strdup("urn:upnp-org:serviceId:WANConn1");
    s->controlURL = dup(svc->controlURL);
    s->eventSubURL = dup(svc->eventSubURL);
    s->SCPDURL = strdup("http://198.18.0.1:5000/scpd.xml");
    return s;
}

UpnpServiceDesc *__wrap_findUpnpServiceByChoice(const struct s_UpnpDiscovery *d, const ServiceChoice *choices,
                                                size_t count, size_t *chosen, bool (*)(void))
{
    Faking faking;
    (void)d;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "find fallbacks");
    std::vector<std::string> types;
    for (size_t i = 0; i < count; i++)
        types.push_back(std::string(choices[i].serviceType) + (choices[i].tree ? "@tree" : ""));
    f.fallbackLookups.push_back(types);
    if (!f.fallbackService || f.fallbackChoice >= count)
        return nullptr;
    if (chosen)
        *chosen = f.fallbackChoice;
    auto *s = static_cast<UpnpServiceDesc *>(calloc(1, sizeof(UpnpServiceDesc)));
    s->serviceType = strdup(choices[f.fallbackChoice].serviceType);
    s->serviceId = strdup("urn:upnp-org:serviceId:WANConn1");
    s->controlURL = dup(f.fallbackService->controlURL);
    s->eventSubURL = dup(f.fallbackService->eventSubURL);
    s->SCPDURL = strdup("http://198.18.0.1:5000/scpd.xml");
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
    f.listedWithCheck = f.listedWithCheck || stop != nullptr;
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
    Added a{fromEntry(entry), handle, quiet};
    note(f, "add " + a.mapping.externalPort.value_or("(null)"));
    f.added.push_back(a);
    int rc = 0;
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
    f.specificAsked.push_back(key->externalPort ? key->externalPort : "(null)");
    f.changed.notify_all();
    if (f.specificRc != 0)
        return f.specificRc;
    auto *e = static_cast<PortMappingEntry *>(calloc(1, sizeof(PortMappingEntry)));
    const Mapping &m = f.specificEntry;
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
    out.enabled = c.enabled;
    replaceString(&out.deviceId, dup(c.deviceId));
    replaceString(&out.externalIP, dup(c.externalIP));
    replaceString(&out.port, dup(c.port));
    replaceString(&out.router, dup(c.router));
    out.minPort = c.minPort;
    out.maxPort = c.maxPort;
    return c.rc;
}

int __wrap_publishStatus(const TraversalConfig &cfg, int isActive, bool *portLeft)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "writeConfig " + std::to_string(isActive));
    f.published.push_back(Published{isActive, opt(cfg.port), opt(cfg.externalIP)});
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

unsigned __wrap_alarm(unsigned seconds)
{
    Faking faking;
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    note(f, "alarm " + std::to_string(seconds));
    f.alarms.push_back(seconds);
    return 0;
}

int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *), void *arg)
{
    Fakes &f = fakes();
    // The bounded check of a mapping is no worker: it always runs.
    if (body == mappingCheckBody)
        return __real_pthread_create(thread, attr, body, arg);
    {
        std::lock_guard<std::mutex> g(f.m);
        if (f.threadStartFailures > 0) {
            --f.threadStartFailures;
            return EAGAIN;
        }
        if (f.holdThreads) {
            f.heldThreads.emplace_back(body, arg);
            *thread = pthread_t{};
            return 0;
        }
    }
    return __real_pthread_create(thread, attr, body, arg);
}

} // extern "C"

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
        if (__real_pthread_create(&t, &attr, body, arg) != 0)
            abort();
    }
    pthread_attr_destroy(&attr);
}
