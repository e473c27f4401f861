// SPDX-License-Identifier: BSD-3-Clause
// pcp-probe: the client's calls from a shell test. Maps TCP PORT of DEVICE
// at ROUTER, then takes commands on stdin, one a line ("renew", "delete"),
// and prints one result line for each (and the map's):
//   map rc=0 protocol=pcp external=192.0.1.1:5000 lifetime=3600 nonce=HEX lost=0
// --natpmp starts from a NAT-PMP record: the client then speaks NAT-PMP
// only, as it renews a NAT-PMP mapping (what a test needs of a server that
// serves both). Log lines go to stderr.
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "log.h"
#include "pcp_client.h"

extern "C" void ntLog(int priority, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fprintf(stderr, "<%d> ", priority);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
}

namespace {

const char *name(PmpProtocol p)
{
    return p == PmpProtocol::Pcp ? "pcp" : p == PmpProtocol::NatPmp ? "natpmp" : "none";
}

void show(const char *what, int rc, const PmpMapping &m, bool lost)
{
    printf("%s rc=%d protocol=%s external=%s:%u lifetime=%u nonce=", what, rc, name(m.protocol),
           m.externalAddress[0] ? m.externalAddress : "-", static_cast<unsigned>(m.externalPort),
           static_cast<unsigned>(m.lifetime));
    for (uint8_t b : m.nonce)
        printf("%02x", b);
    printf(" lost=%d\n", lost ? 1 : 0);
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    static const option longs[] = {{"natpmp", no_argument, nullptr, 'n'},
                                   {"lifetime", required_argument, nullptr, 'l'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};
    bool natPmp = false;
    unsigned long lifetime = 3600;
    int opt;
    while ((opt = getopt_long(argc, argv, "", longs, nullptr)) != -1) {
        switch (opt) {
        case 'n': natPmp = true; break;
        case 'l': lifetime = strtoul(optarg, nullptr, 10); break;
        case 'h': puts("usage: pcp-probe [--natpmp] [--lifetime S] ROUTER DEVICE PORT"); return 0;
        default: return 2;
        }
    }
    if (argc - optind != 3) {
        fputs("usage: pcp-probe [--natpmp] [--lifetime S] ROUTER DEVICE PORT\n", stderr);
        return 2;
    }
    const char *router = argv[optind], *device = argv[optind + 1];
    const uint16_t port = static_cast<uint16_t>(atoi(argv[optind + 2]));
    PmpMapping m{};
    m.externalPort = port;
    if (natPmp)
        m.protocol = PmpProtocol::NatPmp;
    bool lost = false;
    int rc = pmpMap(router, device, port, static_cast<uint32_t>(lifetime), nullptr, &m, &lost);
    show("map", rc, m, lost);
    char line[64];
    while (fgets(line, sizeof line, stdin)) {
        if (strncmp(line, "renew", 5) == 0) {
            lost = false;
            rc = pmpMap(router, device, port, static_cast<uint32_t>(lifetime), nullptr, &m, &lost);
            show("renew", rc, m, lost);
        } else if (strncmp(line, "delete", 6) == 0) {
            rc = pmpDelete(router, device, &m, nullptr);
            show("delete", rc, m, false);
        }
    }
    return 0;
}
