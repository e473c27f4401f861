// SPDX-License-Identifier: BSD-3-Clause
// Costs of the IGD control point's parsing paths, without a network: the
// description walk and the per-index listing parse run on every setup.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <string>

#include "fake_upnp.h"
#include "igd_internal.h"

namespace {

// Times three parsing steps with canned input: finding a service in a description, turning one
// listing reply into an entry, and resolving a control URL. Each benchmark does its setup before
// the loop, so the timed part is the call under test plus the release of what it returned. The
// Location below ties the parts together: the fake serves the description under it, the discovery
// object points at it, and resolveURL uses it as its base.
const char *kLocation = "http://198.18.0.1:5000/rootDesc.xml";

// A description shaped like a common router's: the WAN service sits in an
// embedded device behind several other services.
std::string description(int extraServices)
{
    // The root device's service list is left open here, so the loop's services land ahead of the
    // nested devices.
    std::string s = "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                    "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                    "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                    "<serviceList>";
    // The index keeps the service ids distinct; type and URLs repeat, so the text grows by nearly
    // the same amount per service.
    for (int i = 0; i < extraServices; i++)
        s += "<service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>"
             "<serviceId>urn:upnp-org:serviceId:L3F" + std::to_string(i) + "</serviceId>"
             "<controlURL>/ctl/L3F</controlURL><eventSubURL>/evt/L3F</eventSubURL>"
             "<SCPDURL>/L3F.xml</SCPDURL></service>";
    s += "</serviceList><deviceList><device><deviceList><device><serviceList><service>"
         "<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
         "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
         "<controlURL>/ctl/IPConn</controlURL><eventSubURL>/evt/IPConn</eventSubURL>"
         "<SCPDURL>/WANIPCn.xml</SCPDURL></service></serviceList></device></deviceList>"
         "</device></deviceList></device></root>";
    return s;
}

void BM_FindUpnpService(benchmark::State &state)
{
    // The library enters this function again for each argument and while it settles the iteration
    // count, so the fake starts afresh each time.
    fakeupnp::reset();
    fakeupnp::serveDescription(kLocation, description(static_cast<int>(state.range(0))));
    s_UpnpDiscovery *d = fakeupnp::makeDiscovery(kLocation);
    for (auto _ : state) {
        UpnpServiceDesc *s =
            findUpnpService(d, "urn:schemas-upnp-org:service:WANIPConnection:1", nullptr);
        benchmark::DoNotOptimize(s);
        freeUpnpService(s);
    }
    fakeupnp::freeDiscovery(d);
}
BENCHMARK(BM_FindUpnpService)->Arg(2)->Arg(32)->Arg(256);

void BM_ListingEntryParse(benchmark::State &state)
{
    const char *xml =
        "<u:GetGenericPortMappingEntryResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
        "<NewRemoteHost></NewRemoteHost><NewExternalPort>40001</NewExternalPort>"
        "<NewProtocol>TCP</NewProtocol><NewInternalPort>40001</NewInternalPort>"
        "<NewInternalClient>198.18.0.2</NewInternalClient><NewEnabled>1</NewEnabled>"
        "<NewPortMappingDescription>zarn012345 (198.18.0.2:40001) 40001 TCP</NewPortMappingDescription>"
        "<NewLeaseDuration>0</NewLeaseDuration></u:GetGenericPortMappingEntryResponse>";
    IXML_Document *doc = ixmlParseBuffer(xml);
    // The reply is parsed once, outside the loop; createNameValueList wants the response element,
    // which is the document node's first child.
    IXML_Element *root = reinterpret_cast<IXML_Element *>(ixmlNode_getFirstChild(&doc->n));
    for (auto _ : state) {
        NameValuePair *pairs = createNameValueList(root);
        PortMappingEntry entry;
        parsePortMappingParam(&entry, pairs);
        benchmark::DoNotOptimize(entry.description);
        freeNameValueList(pairs);
        // The strings belong to the entry, not to the pair list freed just above, and the entry
        // itself is on the stack, so its eight fields are freed one by one.
        free(entry.remoteHost); free(entry.externalPort); free(entry.protocol);
        free(entry.internalPort); free(entry.internalClient); free(entry.enabled);
        free(entry.description); free(entry.leaseDuration);
    }
    ixmlDocument_free(doc);
}
BENCHMARK(BM_ListingEntryParse);

void BM_ResolveURL(benchmark::State &state)
{
    for (auto _ : state) {
        // A rooted path against a base with a port, the form description() gives its control URLs.
        char *u = resolveURL(kLocation, "/ctl/IPConn");
        benchmark::DoNotOptimize(u);
        free(u);
    }
}
BENCHMARK(BM_ResolveURL);

} // namespace

BENCHMARK_MAIN();
