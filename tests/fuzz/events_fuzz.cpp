// SPDX-License-Identifier: BSD-3-Clause
// The UPnP event handler over the plug-in core's link-time fakes: search
// answers, bye-byes, events with any SID, renewal failures, and the host's
// entries between them, with the gateway's answers scripted. Workers run
// on this thread right after the event that started them.
//
// Input: one command a line (tests/fuzz/events.dict lists the words).
//   enabled 0|1 / port [TEXT] / range MIN MAX / router [TEXT]
//                          configuration for the next init or reload
//   ip [TEXT]              the gateway's GetExternalIPAddress answer (none: no answer)
//   mapping PORT DESC      one more entry in the gateway's listing
//   add RC                 the gateway's answer to the next add (<0: lost, or never sent)
//   random PORT            the next random port (1-65535)
//   udn TEXT               the UDN of the next search answers
//   search LOCATION / alive LOCATION / byebye [UDN]
//                          (a search answer only once a search was sent)
//   address TEXT           ExternalIPAddress event on our subscription
//   notify ours|SID XML    an event with that SID and changed-variables document
//   renewal / refresh / reload / start / stop / event N
// The first command that is not configuration inits and starts the plug-in;
// the end stops it and exits.
//
// Properties: a description is fetched only from the configured router's
// host, which must be a dotted-quad address; only dotted-quad addresses are
// published; no port outside 1-65535 is sent to the gateway or published;
// after the final stop nothing the plug-in added (or may have added: an
// add whose answer was lost) is still mapped. NT_FUZZ_PROPERTIES (a list of
// router, address, port, mapped; all when unset) checks only some, so that
// a run can look past a property already known to fail.
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "fakes.h"
#include "fuzz_support.h"

namespace {

const char *const kSid = "uuid:sub-1";

bool checking(const char *property)
{
    static const char *only = getenv("NT_FUZZ_PROPERTIES");
    return !only || strstr(only, property);
}

struct Run {
    std::deque<int> addRcs;      // mirrors what the fake will answer
    size_t callsSeen = 0;
    size_t findsSeen = 0;
    size_t publishedSeen = 0;
    int readConfigsSeen = 0;
    size_t addsSeen = 0;
    size_t deletesSeen = 0;
    OptStr router;               // of the configuration loaded last
    std::string udn = kGatewayUDN;
    std::multimap<std::string, int> open; // port -> adds that may stand
    bool up = false;
};

std::string word(std::string &line)
{
    size_t sp = line.find(' ');
    std::string w = line.substr(0, sp);
    line = sp == std::string::npos ? "" : line.substr(sp + 1);
    return w;
}

OptStr optArg(const std::string &rest, bool present)
{
    return present ? OptStr(rest) : std::nullopt;
}

std::string escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

void runWorkers()
{
    for (;;) {
        std::vector<std::pair<void *(*)(void *), void *>> held;
        {
            std::lock_guard<std::mutex> g(fakes().m);
            held.swap(fakes().heldThreads);
        }
        if (held.empty())
            return;
        for (auto &[body, arg] : held)
            body(arg);
    }
}

void deliverEvent(const std::string &sid, const std::string &xml)
{
    IXML_Document *doc = nullptr;
    if (hitsIxmlCdataOverread(xml.c_str()) || ixmlParseBufferEx(xml.c_str(), &doc) != IXML_SUCCESS)
        doc = nullptr;
    UpnpEvent *e = UpnpEvent_new();
    UpnpEvent_set_ChangedVariables(e, doc);
    UpnpEvent_strcpy_SID(e, sid.c_str());
    // In sequence, as a gateway sends them.
    static uint32_t seq;
    UpnpEvent_set_EventKey(e, static_cast<int>(++seq));
    deliver(UPNP_EVENT_RECEIVED, e);
    UpnpEvent_set_ChangedVariables(e, nullptr);
    UpnpEvent_delete(e);
    ixmlDocument_free(doc);
}

void checkPublished(const Published &p)
{
    const char *ip = p.externalIP ? p.externalIP->c_str() : "";
    FUZZ_CHECK(!checking("address") || !*ip || isDottedQuad(ip), "published the address \"%s\"", ip);
    const char *port = p.port ? p.port->c_str() : "";
    FUZZ_CHECK(!checking("port") || !*port || isPort(port), "published the port \"%s\"", port);
}

// Everything the fakes saw since the last look.
void check(Run &r)
{
    Fakes &f = fakes();
    std::lock_guard<std::mutex> g(f.m);
    if (f.readConfigs != r.readConfigsSeen) {
        r.readConfigsSeen = f.readConfigs;
        r.router = f.nextConfig.router;
    }
    for (; r.findsSeen < f.findLocations.size(); ++r.findsSeen) {
        const std::string &loc = f.findLocations[r.findsSeen];
        const std::string router = r.router.value_or("");
        FUZZ_CHECK(!checking("router") || (isDottedQuad(router.c_str()) && hostOf(loc) == router),
                   "description fetched from \"%s\" for the router \"%s\"", loc.c_str(),
                   router.c_str());
    }
    for (; r.publishedSeen < f.published.size(); ++r.publishedSeen)
        checkPublished(f.published[r.publishedSeen]);
    for (; r.callsSeen < f.calls.size(); ++r.callsSeen) {
        const std::string &c = f.calls[r.callsSeen];
        if (c.compare(0, 4, "add ") == 0) {
            // Adds and deletes are recorded in call order too.
            const Added &a = f.added.at(r.addsSeen++);
            const char *ext = a.mapping.externalPort ? a.mapping.externalPort->c_str() : nullptr;
            const char *in = a.mapping.internalPort ? a.mapping.internalPort->c_str() : nullptr;
            FUZZ_CHECK(!checking("port") || isPort(ext), "AddPortMapping with external port \"%s\"", ext ? ext : "(null)");
            FUZZ_CHECK(!checking("port") || isPort(in), "AddPortMapping with internal port \"%s\"", in ? in : "(null)");
            int rc = 0;
            if (!r.addRcs.empty()) {
                rc = r.addRcs.front();
                r.addRcs.pop_front();
            }
            // An add never sent (refused before a byte went: our own
            // failure, a URL or socket we could not use, no connection)
            // made nothing; any other lost answer may have.
            const bool neverSent = rc == -1 || rc == UPNP_E_INVALID_PARAM || rc == UPNP_E_INVALID_URL ||
                                   rc == UPNP_E_OUTOF_SOCKET || rc == UPNP_E_SOCKET_CONNECT;
            if (rc <= 0 && !neverSent && ext)
                r.open.emplace(ext, rc);
            // 718: the gateway gave the port to another client, whose
            // mapping is not ours to delete.
            if (rc == 718 && ext)
                r.open.erase(ext);
        } else if (c.compare(0, 7, "delete ") == 0) {
            const Mapping &m = f.deleted.at(r.deletesSeen++);
            const char *ext = m.externalPort ? m.externalPort->c_str() : nullptr;
            FUZZ_CHECK(!checking("port") || isPort(ext), "DeletePortMapping with external port \"%s\"",
                       ext ? ext : "(null)");
            if (ext)
                r.open.erase(ext);
        }
    }
}

void bringUp(Run &r)
{
    if (r.up)
        return;
    r.up = true;
    initPlugin();
    startPlugin();
}

void command(Run &r, std::string line)
{
    const bool hasArg = line.find(' ') != std::string::npos;
    const std::string w = word(line);
    Fakes &f = fakes();
    auto locked = [&](auto fn) {
        std::lock_guard<std::mutex> g(f.m);
        fn();
    };
    if (w == "enabled") {
        locked([&] { f.nextConfig.enabled = atoi(line.c_str()) != 0; });
    } else if (w == "port") {
        locked([&] { f.nextConfig.port = optArg(line, hasArg); });
    } else if (w == "router") {
        locked([&] { f.nextConfig.router = optArg(line, hasArg); });
    } else if (w == "range") {
        std::string lo = word(line);
        locked([&] {
            f.nextConfig.minPort = static_cast<uint32_t>(strtoull(lo.c_str(), nullptr, 10));
            f.nextConfig.maxPort = static_cast<uint32_t>(strtoull(line.c_str(), nullptr, 10));
        });
    } else if (w == "ip") {
        locked([&] { f.externalIP = optArg(line, hasArg); });
    } else if (w == "mapping") {
        Mapping m;
        m.externalPort = word(line);
        m.internalPort = m.externalPort;
        m.description = line;
        locked([&] { f.mappings.push_back(m); });
    } else if (w == "add") {
        int rc = static_cast<int>(strtol(line.c_str(), nullptr, 10));
        r.addRcs.push_back(rc);
        locked([&] { f.addRcs.push_back(rc); });
    } else if (w == "random") {
        // What getRandomPort can give for a range the plug-in accepts.
        long p = strtol(line.c_str(), nullptr, 10);
        if (p >= 1 && p <= 65535)
            locked([&] { f.randomPorts.push_back(static_cast<int>(p)); });
    } else if (w == "udn") {
        r.udn = line;
    } else {
        bringUp(r);
        const std::string &udn = r.udn;
        if (w == "search" || w == "alive") {
            // pupnp hands on search answers only for searches it sent.
            bool searched;
            {
                std::lock_guard<std::mutex> g(f.m);
                searched = !f.searches.empty();
            }
            Discovery d = makeDiscovery(line, udn);
            if (w == "alive")
                deliver(UPNP_DISCOVERY_ADVERTISEMENT_ALIVE, d.get());
            else if (searched)
                deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get());
        } else if (w == "byebye") {
            Discovery d = makeDiscovery("", hasArg ? line : udn);
            deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, d.get());
        } else if (w == "address") {
            deliverEvent(kSid, propertySet({"<ExternalIPAddress>" + escape(line) + "</ExternalIPAddress>"}));
        } else if (w == "notify") {
            std::string sid = word(line);
            deliverEvent(sid == "ours" ? kSid : sid, line);
        } else if (w == "renewal") {
            deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr);
        } else if (w == "event") {
            // Any value the enumeration can hold, including those past its last.
            deliver(static_cast<Upnp_EventType>(atoi(line.c_str()) & 15), nullptr);
        } else if (w == "refresh") {
            refreshPlugin();
        } else if (w == "reload") {
            reloadPlugin();
        } else if (w == "start") {
            startPlugin();
        } else if (w == "stop") {
            stopPlugin();
        }
    }
    runWorkers();
    check(r);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    resetFakes();
    fakes().holdThreads = true;
    Run r;
    std::string input = asText(data, size);
    for (size_t start = 0; start <= input.size();) {
        size_t nl = input.find('\n', start);
        std::string line = input.substr(start, nl == std::string::npos ? nl : nl - start);
        command(r, line.c_str());
        if (nl == std::string::npos)
            break;
        start = nl + 1;
    }
    bringUp(r);
    stopPlugin();
    runWorkers();
    check(r);
    std::string left;
    for (const auto &[port, rc] : r.open)
        left += " " + port + (rc < 0 ? " (answer lost)" : "");
    FUZZ_CHECK(!checking("mapped") || r.open.empty(), "still mapped after stop:%s", left.c_str());
    exitPlugin();
    return 0;
}
