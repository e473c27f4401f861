// SPDX-License-Identifier: BSD-3-Clause
// The choice of a gateway's WAN connection service, in a file of its own so
// that the plug-in's tests can replace the lookups it calls.
#include "igd_internal.h"
#include "names.h"

namespace {
// When the v1 types give nothing usable. An IGD:2 gateway's connection
// services keep every v1 action with its arguments (UPnP Device
// Architecture 1.1, device description: a type's version is backward
// compatible with the lower ones), so they are driven with the v1 actions;
// they count only inside the v2 tree. WANPPPConnection stays at version 1
// in IGD:2, but a LiveBox spells it :2.
constexpr const char *kIgd2Tree[] = {"urn:schemas-upnp-org:device:WANConnectionDevice:2",
                                     "urn:schemas-upnp-org:device:WANDevice:2",
                                     "urn:schemas-upnp-org:device:InternetGatewayDevice:2", nullptr};
// Last, the TR-064 spelling of WANPPPConnection:1: same actions, same
// arguments. Some DSL routers (a Huawei HG531 among the routers we test
// with) offer nothing else; Tailscale's control point uses it for them,
// after every standard type, while miniupnpc never does. As the very last
// choice it changes nothing for a router that offers a standard service.
// Its WANIPConnection twin is left out: no router we know needs it.
const ServiceChoice kFallbacks[] = {
    {"urn:schemas-upnp-org:service:WANIPConnection:2", kIgd2Tree},
    {"urn:schemas-upnp-org:service:WANPPPConnection:1", kIgd2Tree},
    {"urn:schemas-upnp-org:service:WANPPPConnection:2", kIgd2Tree},
    {"urn:dslforum-org:service:WANPPPConnection:1", nullptr},
};
constexpr const char *kFallbackKinds[] = {"IGD:2", "IGD:2", "IGD:2", "TR-064"};
static_assert(sizeof kFallbacks / sizeof kFallbacks[0] == sizeof kFallbackKinds / sizeof kFallbackKinds[0],
              "a kind for each fallback");

bool stopped(bool (*stop)(void))
{
    return stop && stop();
}
} // namespace

extern "C" {

bool wanServiceUsable(const UpnpServiceDesc *service)
{
    return service && service->controlURL && service->eventSubURL;
}

UpnpServiceDesc *findWanService(const UpnpDiscovery *gateway, bool (*stop)(void), const char **kind)
{
    UpnpServiceDesc *service = findUpnpServiceUntil(gateway, NT_WANIP_SERVICE_TYPE, nullptr, stop);
    if (!service && !stopped(stop))
        service = findUpnpServiceUntil(gateway, NT_WANPPP_SERVICE_TYPE, nullptr, stop);
    const char *found = service ? "IGD:1" : nullptr;
    if (!wanServiceUsable(service) && !stopped(stop)) {
        size_t chosen = 0;
        UpnpServiceDesc *other =
            findUpnpServiceByChoice(gateway, kFallbacks, sizeof kFallbacks / sizeof kFallbacks[0], &chosen, stop);
        if (other) {
            freeUpnpService(service);
            service = other;
            found = kFallbackKinds[chosen];
        }
    }
    if (kind)
        *kind = found;
    return service;
}

} // extern "C"
