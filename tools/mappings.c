/* SPDX-License-Identifier: BSD-3-Clause */
/* nat-traversal mappings: the gateway's port mappings, this device's
 * marked; the router's NAT-PMP address where no IGD of it answers. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "nat_traversal.h"
#include "tool.h"
#if NT_PCP
#include "pcp_query.h"
#endif

/* Prints a router's port mappings as text or as one JSON object. The entry point probes the bus,
   loads the configuration, checks the router address and has the gateway searched. Each returned
   entry is checked into a Checked record, which the text and JSON printers read beside the raw
   entry. The head, entry and tail printers share one JSON object, so they must run in that order.
   When the router gave no IGD answer and NT_PCP is set, its external address is asked for and
   shown instead. */
enum { F_PROTOCOL, F_EXTERNAL_PORT, F_INTERNAL_CLIENT, F_INTERNAL_PORT, F_REMOTE_HOST,
       F_ENABLED, F_LEASE, F_COUNT };
/* Indexed by the F_ constants, so the order must match the enum; a swapped pair would make the
   "invalid" list name the wrong field. */
static const char *const fieldNames[F_COUNT] = {
    "protocol", "externalPort", "internalClient", "internalPort", "remoteHost", "enabled",
    "leaseDuration",
};

/* One listed mapping, checked. */
typedef struct Checked {
    /* A port of 0 means the text failed its check, and enabled is -1 when unreadable, so neither
       can be taken as a plain value without testing it first. */
    int externalPort, internalPort, enabled, ours;
    unsigned long lease;
    /* One flag per F_ constant, nonzero when that field failed its check. */
    int invalid[F_COUNT];
} Checked;

static void checkEntry(const PortMappingEntry *e, const char *deviceAddress, int storedPort,
                       Checked *c)
{
    /* The comparison is exact, so "tcp" in lower case counts as neither protocol and is flagged
       invalid. */
    int isTcp = e->protocol && strcmp(e->protocol, "TCP") == 0;
    memset(c, 0, sizeof *c);
    c->invalid[F_PROTOCOL] = !isTcp && !(e->protocol && strcmp(e->protocol, "UDP") == 0);
    c->externalPort = readPort(e->externalPort);
    c->invalid[F_EXTERNAL_PORT] = !c->externalPort;
    c->internalPort = readPort(e->internalPort);
    c->invalid[F_INTERNAL_PORT] = !c->internalPort;
    c->invalid[F_INTERNAL_CLIENT] = !readDottedQuad(e->internalClient, NULL);
    /* The standard's wildcard is "": any remote host. */
    c->invalid[F_REMOTE_HOST] =
        !e->remoteHost || (*e->remoteHost && !readDottedQuad(e->remoteHost, NULL));
    /* Three outcomes are kept: 1, 0 and -1. Folding -1 into 0 would report an unreadable flag as a
       disabled mapping. */
    c->enabled = readBoolean(e->enabled);
    c->invalid[F_ENABLED] = c->enabled < 0;
    c->invalid[F_LEASE] = readUi4(e->leaseDuration, &c->lease) < 0;
    /* Ours: what the plug-in maps, TCP from the stored port to this device.
     * A description naming this device proves nothing: anyone can write it. */
    c->ours = isTcp && storedPort && c->externalPort == storedPort && deviceAddress[0] &&
              !c->invalid[F_INTERNAL_CLIENT] && strcmp(e->internalClient, deviceAddress) == 0;
}

/* Writes one element of the "mappings" array without a separator, which printListing supplies. A
   field that failed its check becomes null and is named in "invalid", so a script never gets the
   raw bad text for it. */
static void printMappingJson(int index, const PortMappingEntry *e, const Checked *c)
{
    int i, first = 1;
    printf("{\"index\": %d, \"protocol\": ", index);
    jsonString(stdout, c->invalid[F_PROTOCOL] ? NULL : e->protocol);
    printf(", \"externalPort\": ");
    jsonNumber(c->externalPort != 0, (unsigned long)c->externalPort);
    printf(", \"internalClient\": ");
    jsonString(stdout, c->invalid[F_INTERNAL_CLIENT] ? NULL : e->internalClient);
    printf(", \"internalPort\": ");
    jsonNumber(c->internalPort != 0, (unsigned long)c->internalPort);
    printf(", \"remoteHost\": ");
    jsonString(stdout, c->invalid[F_REMOTE_HOST] ? NULL : e->remoteHost);
    printf(", \"enabled\": %s", c->enabled < 0 ? "null" : c->enabled ? "true" : "false");
    printf(", \"leaseDuration\": ");
    jsonNumber(!c->invalid[F_LEASE], c->lease);
    /* The description is free text with no check of its own, so it is only cut and filtered for
       display and never appears in "invalid". */
    printf(", \"description\": ");
    jsonShown(stdout, e->description, NT_SHOWN_TEXT);
    printf(", \"ours\": %s, \"invalid\": [", c->ours ? "true" : "false");
    for (i = 0; i < F_COUNT; ++i) {
        if (!c->invalid[i])
            continue;
        /* The separator depends on the first name printed, not on i, since the leading fields may
           all be valid. */
        printf("%s\"%s\"", first ? "" : ", ", fieldNames[i]);
        first = 0;
    }
    printf("]}");
}

/* Unlike the JSON form, this shows the text the gateway sent even where a check failed, passed
   through shownText. */
static void printMappingText(int index, const PortMappingEntry *e, const Checked *c)
{
    /* Each value has its own buffer because several shownText results are used in the same call;
       sharing one would let a later value overwrite an earlier one. */
    char proto[NT_SHOWN_TEXT], ext[NT_SHOWN_TEXT], client[NT_SHOWN_TEXT], in[NT_SHOWN_TEXT];
    char lease[NT_SHOWN_TEXT], desc[NT_SHOWN_TEXT], remote[NT_SHOWN_TEXT], target[2 * NT_SHOWN_TEXT];
    /* target has room for both parts: two texts of at most NT_SHOWN_TEXT - 1 characters, the colon
       and the terminator add up to exactly 2 * NT_SHOWN_TEXT. */
    snprintf(target, sizeof target, "%s:%s", shownText(e->internalClient ? e->internalClient : "", client, sizeof client),
             shownText(e->internalPort ? e->internalPort : "", in, sizeof in));
    printf("%s %3d  %-5s %-8s %-21s %-6s %s", c->ours ? "*" : " ", index,
           shownText(e->protocol ? e->protocol : "", proto, sizeof proto),
           shownText(e->externalPort ? e->externalPort : "", ext, sizeof ext), target,
           shownText(e->leaseDuration ? e->leaseDuration : "", lease, sizeof lease),
           shownText(e->description ? e->description : "", desc, sizeof desc));
    if (e->remoteHost && *e->remoteHost)
        printf(" [from %s]", shownText(e->remoteHost, remote, sizeof remote));
    /* Only a readable "off" is marked; an unreadable flag (-1) adds nothing here. */
    if (c->enabled == 0)
        printf(" [disabled]");
    printf("\n");
}

/* EXIT_OK when router is a gateway the plug-in would accept; else
 * EXIT_NO_GATEWAY with the reason in why. */
static int checkRouter(const char *router, char *why, size_t size)
{
    char buf[NT_SHOWN_TEXT];
    if (!router || !*router) {
        /* why may be NULL when size is 0, as snprintf then writes nothing. showMappings relies on
           this to repeat the check without losing the reason already in its buffer. */
        snprintf(why, size, "no router: none configured, and discovery found none");
        return EXIT_NO_GATEWAY;
    }
    if (!readDottedQuad(router, NULL)) {
        snprintf(why, size, "the router is not an IPv4 address: %s",
                 shownText(router, buf, sizeof buf));
        return EXIT_NO_GATEWAY;
    }
    return EXIT_OK;
}

/* In JSON this leaves both the object and the "mappings" array open; printListingTail closes them.
   Any output added between the two must be array elements. */
static void printListingHead(const Request *rq, const GatewayListing *l, const char *router,
                             int storedPort, int count)
{
    char loc[NT_SHOWN_LOCATION], shownIf[NT_SHOWN_TEXT];
    if (rq->json) {
        printf("{\"version\": %d, \"interface\": ", JSON_SCHEMA_VERSION);
        jsonShown(stdout, rq->ifname, NT_SHOWN_TEXT);
        printf(", \"deviceAddress\": ");
        jsonString(stdout, l->deviceAddress[0] ? l->deviceAddress : NULL);
        printf(", \"router\": ");
        jsonString(stdout, router);
        printf(", \"location\": ");
        jsonShown(stdout, l->location, NT_SHOWN_LOCATION);
        printf(", \"serviceType\": ");
        jsonString(stdout, l->serviceType);
        printf(", \"serviceKind\": ");
        jsonString(stdout, l->serviceKind);
        /* The protocol of the listing, in the store's words (status). */
        printf(", \"protocol\": ");
        jsonString(stdout, NT_PROTOCOL_UPNP);
        printf(", \"port\": ");
        jsonNumber(storedPort != 0, (unsigned long)storedPort);
        printf(", \"mappings\": [");
        return;
    }
    printf("router   %s at %s\n", router, shownText(l->location, loc, sizeof loc));
    printf("service  %s (%s)\n", l->serviceType, l->serviceKind);
    printf("protocol %s\n", NT_PROTOCOL_UPNP);
    printf("device   %s%s%s, ", l->deviceAddress[0] ? l->deviceAddress : "unknown",
           rq->ifname ? " on " : "", rq->ifname ? shownText(rq->ifname, shownIf, sizeof shownIf) : "");
    if (storedPort)
        printf("external port %d (%s)\n", storedPort, NT_PARAM_ALTERNATE_PORT);
    else
        printf("no external port in %s: none is marked as this device's\n", NT_PARAM_ALTERNATE_PORT);
    /* The column titles appear only when there are rows to stand above. */
    if (count)
        printf("    #  PROTO EXTERNAL INTERNAL              LEASE  DESCRIPTION\n");
}

static void printListingTail(const Request *rq, int count, int ours)
{
    if (rq->json)
        printf("], \"count\": %d, \"ours\": %d}\n", count, ours);
    else if (!count)
        printf("no mappings\n");
    else
        printf("%d mapping%s, %d of them this device's (*)\n", count, count == 1 ? "" : "s", ours);
}

/* The listing, its entries checked and ours marked. */
static void printListing(const Request *rq, const GatewayListing *l, const char *router,
                         int storedPort)
{
    const PortMappingNode *n;
    int count = 0, ours = 0, index = 0;
    /* Counted in a pass of its own because the head needs the total before the first row is
       printed. */
    for (n = l->mappings; n; n = n->next)
        ++count;
    printListingHead(rq, l, router, storedPort, count);
    /* The index advances in the loop header, so a node skipped for lack of an entry still uses up
       its number and the others keep their position in the list. */
    for (n = l->mappings; n; n = n->next, ++index) {
        Checked c;
        if (!n->entry)
            continue;
        checkEntry(n->entry, l->deviceAddress, storedPort, &c);
        /* ours is 0 or 1 per entry, so the sum is the number of marked mappings. */
        ours += c.ours;
        if (rq->json) {
            if (index)
                printf(", ");
            printMappingJson(index, n->entry, &c);
        } else {
            printMappingText(index, n->entry, &c);
        }
    }
    printListingTail(rq, count, ours);
}

#if NT_PCP
/* The NAT-PMP question's bound after the IGD search's wait: sends at 0,
 * 0.25, 0.75 and 1.75 s. A router that serves it answers within
 * milliseconds on its own LAN; a silent one adds 2 s only. */
#define PMP_WAIT_MS 2000

/* No IGD of the router answered: its NAT-PMP server (UDP 5351, the
 * router's address only) is asked for the external address. EXIT_OK when
 * it answered and that was shown; else EXIT_NO_GATEWAY, nothing shown. */
static int showPmpAddress(const Request *rq, const GatewayListing *l, const char *router,
                          int storedPort)
{
    char external[16];
    const char *protocol = NULL;
    char shownIf[NT_SHOWN_TEXT];
    /* The tests run left to right: without a device address no query is sent, and protocol and
       external are examined only after the query succeeded. Nothing may be printed before this
       point, because the caller still reports its own failure on EXIT_NO_GATEWAY. */
    if (!l->deviceAddress[0] ||
        pmpQueryExternalAddress(router, l->deviceAddress, NULL, PMP_WAIT_MS, external,
                                &protocol) != 0 ||
        !protocol || !readDottedQuad(external, NULL))
        return EXIT_NO_GATEWAY;
    if (rq->json) {
        printf("{\"version\": %d, \"interface\": ", JSON_SCHEMA_VERSION);
        jsonShown(stdout, rq->ifname, NT_SHOWN_TEXT);
        printf(", \"deviceAddress\": ");
        jsonString(stdout, l->deviceAddress);
        printf(", \"router\": ");
        jsonString(stdout, router);
        /* The keys of the ordinary listing are kept, with null where only an IGD could give a
           value, so a script can read both forms alike. */
        printf(", \"location\": null, \"serviceType\": null, \"serviceKind\": null");
        printf(", \"protocol\": ");
        jsonString(stdout, protocol);
        printf(", \"externalAddress\": ");
        jsonString(stdout, external);
        printf(", \"addressVerdict\": ");
        printVerdict(external, 1);
        printf(", \"port\": ");
        jsonNumber(storedPort != 0, (unsigned long)storedPort);
        /* "listed": false tells this empty array from a gateway that was listed and had no
           mappings. The object is closed here, without printListingTail. */
        printf(", \"listed\": false, \"mappings\": [], \"count\": 0, \"ours\": 0}\n");
        return EXIT_OK;
    }
    printf("router   %s: no IGD answered; %s on UDP port 5351\n", router, protocol);
    printf("protocol %s\n", protocol);
    printf("device   %s%s%s\n", l->deviceAddress, rq->ifname ? " on " : "",
           rq->ifname ? shownText(rq->ifname, shownIf, sizeof shownIf) : "");
    printf("external address  %s\n", external);
    printVerdict(external, 0);
    printf("no listing: %s has no listing of mappings\n", protocol);
    return EXIT_OK;
}
#endif

int showMappings(const Request *rq)
{
    char why[512], loc[NT_SHOWN_LOCATION];
    GatewayListing listing;
    /* checkBus has already reported its failure, and nothing is loaded yet, so the early return
       needs no cleanup. */
    int status = checkBus(rq);
    if (status != EXIT_OK)
        return status;
    (void)loadConfiguration();
    /* config stays loaded, and config.router with it, up to the end. */
    status = checkRouter(config.router, why, sizeof why);
    if (status == EXIT_OK)
        status = listGatewayMappings(rq->ifname, config.router, rq->timeout, &listing, why,
                                     sizeof why);
    else
        memset(&listing, 0, sizeof listing);
#if NT_PCP
    /* Only when the router itself gave no answer: an IGD without a WAN
     * service is the router's answer. */
    if (status == EXIT_NO_GATEWAY && checkRouter(config.router, NULL, 0) == EXIT_OK &&
        !listing.location &&
        showPmpAddress(rq, &listing, config.router, readPort(config.port)) == EXIT_OK) {
        /* The fallback turns EXIT_NO_GATEWAY into success, so this path returns before fail could
           print an error after the result. It must release the same two things as the normal end. */
        freeGatewayListing(&listing);
        dropConfiguration();
        return EXIT_OK;
    }
#endif
    if (status == EXIT_OK) {
        printListing(rq, &listing, config.router, readPort(config.port));
    } else {
        /* others is zero when the router check failed, since the listing was cleared then.
           Otherwise the first foreign answer is appended to the reason, cut off if why is full. */
        if (listing.others > 0 && listing.otherLocation) {
            size_t used = strlen(why);
            snprintf(why + used, sizeof why - used, "; the first: %s",
                     shownText(listing.otherLocation, loc, sizeof loc));
        }
        fail(rq, status, why);
    }
    /* Both releases come after the last output, since the printers read the listing and
       config.router directly. */
    freeGatewayListing(&listing);
    dropConfiguration();
    return status;
}
