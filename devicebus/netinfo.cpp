// SPDX-License-Identifier: BSD-3-Clause
#include "netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {

// Describes this machine's IPv4 network in the form the configuration would give. machineNetwork
// first gathers the default routes from /proc and the addresses from getifaddrs, both keyed by
// interface name, and then joins them to the list of interfaces. Nothing is cached, and a source
// that cannot be opened leaves its part empty instead of failing the call.
struct DefaultRoute {
    std::string gateway;
    unsigned long metric;
};

// /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
// with addresses as the hex of the 32-bit value in network byte order.
std::map<std::string, DefaultRoute> defaultRoutes()
{
    std::map<std::string, DefaultRoute> routes;
    std::ifstream f("/proc/net/route");
    std::string line;
    // Skips the column headings.
    std::getline(f, line);
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string iface, dest, gw, mask;
        unsigned long flags = 0, refcnt, use, metric = 0;
        if (!(in >> iface >> dest >> gw >> std::hex >> flags >> std::dec >> refcnt >> use >> metric >> mask))
            continue;
        const unsigned long RTF_UP_ = 0x1;
        // A default route has both destination and mask zero; other routes, and those not up, are
        // passed over.
        if (!(flags & RTF_UP_) || std::stoul(dest, nullptr, 16) != 0 || std::stoul(mask, nullptr, 16) != 0)
            continue;
        in_addr a{};
        // The number already has the memory layout of s_addr, so no byte swap: on a little-endian
        // host 0101A8C0 gives 192.168.1.1.
        a.s_addr = (uint32_t)std::stoul(gw, nullptr, 16);
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &a, text, sizeof text);
        auto it = routes.find(iface);
        // Keeps the route with the lowest metric per interface; on a tie the earlier line stays.
        if (it == routes.end() || metric < it->second.metric)
            routes[iface] = {text, metric};
    }
    return routes;
}

unsigned interfaceFlags(const std::string &name)
{
    // If the file cannot be read the result is 0, so the interface counts as down and not
    // loopback.
    std::ifstream f("/sys/class/net/" + name + "/flags");
    unsigned flags = 0;
    f >> std::hex >> flags;
    return flags;
}

} // namespace

NetView machineNetwork()
{
    NetView view;
    auto routes = defaultRoutes();
    std::map<std::string, std::vector<std::string>> addresses;
    ifaddrs *ifa = nullptr;
    if (getifaddrs(&ifa) == 0) {
        for (ifaddrs *p = ifa; p; p = p->ifa_next) {
            // Interfaces without an address have a null ifa_addr, which must be tested before the
            // family.
            if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(p->ifa_addr)->sin_addr, text, sizeof text);
            addresses[p->ifa_name].push_back(text);
        }
        freeifaddrs(ifa);
    }
    if (struct if_nameindex *names = if_nameindex()) {
        for (struct if_nameindex *n = names; n->if_index; n++) {
            NetDevice d;
            char *path = nullptr;
            // Escapes what an object path may not contain: br-lan becomes .../Device/br_2dlan. The
            // result is allocated and freed below.
            if (sd_bus_path_encode(kNetDevicePrefix, n->if_name, &path) < 0)
                continue;
            d.path = path;
            free(path);
            unsigned flags = interfaceFlags(n->if_name);
            // "Name" comes after entries of other types, as on the device.
            d.properties = Json::object();
            d.properties["Index"] = n->if_index;
            d.properties["Up"] = (flags & IFF_UP) != 0;
            d.properties["Loopback"] = (flags & IFF_LOOPBACK) != 0;
            // An interface without IPv4 addresses gets an empty list here, not a missing entry.
            d.properties["Addresses"] = addresses[n->if_name];
            d.properties["Name"] = n->if_name;
            auto r = routes.find(n->if_name);
            if (r != routes.end())
                d.defaultRouter = r->second.gateway;
            view.devices.push_back(std::move(d));
        }
        if_freenameindex(names);
    }
    std::vector<std::pair<unsigned long, std::string>> active;
    for (const auto &r : routes)
        active.emplace_back(r.second.metric, r.first);
    // Sorts by metric, then name: eth0 at 100 comes before wlan0 at 600. Interfaces without a
    // default route are not active.
    std::stable_sort(active.begin(), active.end());
    for (const auto &a : active)
        view.active.push_back(a.second);
    return view;
}
