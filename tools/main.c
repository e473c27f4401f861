/* SPDX-License-Identifier: BSD-3-Clause */
/* nat-traversal: what the NAT traversal sees, for a person on the device
 * and for scripts (--json). See helpText and nat-traversal(1). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "cmdline.h"
#include "meltor.h"
#include "nat_traversal.h"
#include "tool.h"
#if NT_PCP
#include "pcp_query.h"
#endif

#define DEFAULT_TIMEOUT 5
#define MAX_TIMEOUT 120

static const CmdProgram program = {
    "nat-traversal",
    "usage: nat-traversal [OPTION]... config\n"
    "       nat-traversal [OPTION]... status\n"
    "       nat-traversal [OPTION]... mappings [--interface IF] [--timeout SECONDS]\n",
};

#define TEXT_OF(x) #x
#define SCHEMA_TEXT_OF(x) TEXT_OF(x)
#define SCHEMA_TEXT SCHEMA_TEXT_OF(JSON_SCHEMA_VERSION)

static const char helpText[] =
    "usage: nat-traversal [OPTION]... config\n"
    "       nat-traversal [OPTION]... status\n"
    "       nat-traversal [OPTION]... mappings [--interface IF] [--timeout SECONDS]\n"
    "\n"
    "What the NAT traversal plug-in sees, through its own exported functions.\n"
    "\n"
    "  config    what readConfig loads: whether traversal is enabled, the port\n"
    "            range, the router (configured, or found by discovery through\n"
    "            the network service), the external port, the external address\n"
    "            and the device identifier\n"
    "  status    the external address the UPnP service holds (its\n"
    "            ExternalIPAddress property), the port in the parameter store\n"
    "            (" NT_PARAM_ALTERNATE_PORT "), and the active flag and published address\n"
    "            where the service reads them back (" DBUS_INTERNAL_STATUS_IF "),\n"
    "            and whether that address is a public one\n"
    "  mappings  brings UPnP up on IF (default: the first interface pupnp can\n"
    "            use), searches for the Internet Gateway Device, takes the first\n"
    "            answer whose LOCATION host is exactly the router (a dotted\n"
    "            quad), waits at most SECONDS (default 5, at most 120), and lists\n"
    "            the gateway's port mappings; this device's own (TCP, internal\n"
    "            client = this device's address, external port = the stored\n"
    "            port) are marked; when no IGD of the router answers, its\n"
    "            NAT-PMP server's external address (it has no listing)\n"
    "\n"
    "  -i, --interface=IF       mappings: the interface to bring UPnP up on\n"
    "      --timeout=SECONDS    mappings: how long to wait for the router\n"
    "      --json               one JSON object on standard output (on failure\n"
    "                           {\"version\": " SCHEMA_TEXT ", \"error\": {\"code\": N, \"message\": TEXT}})\n"
    "  -v, --verbose            all the plug-in's log lines on standard error, not\n"
    "                           only its warnings and errors\n"
    "      --syslog             the plug-in's log lines to syslog as well\n"
    "  -h, --help               this text\n"
    "      --version            the version\n"
    "\n"
    "Values from the network are shown cut to 64 characters (locations to 256),\n"
    "every character outside printable ASCII as \"?\"; a value that fails its\n"
    "check (address, port, number) is named in \"invalid\". A parameter\n"
    NT_PARAM_ALTERNATE_PORT " that does not exist is no port, as an empty one.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  failed otherwise (UPnP could not start, out of memory, ...)\n"
    "  2  bad usage\n"
    "  3  bus down: no system bus, or the UPnP service " DBUS_TRAVERSAL_NAME " is not on it\n"
    "  4  no gateway: no usable router, no answer from it in time, or no WAN\n"
    "     connection service in its description\n"
    "  5  bad interface: no such interface, or UPnP cannot use it (down,\n"
    "     loopback, no IPv4 address)\n"
    "\n"
    "See nat-traversal(1).\n";

/* What the command line asked for. */
typedef struct Request {
    int json;
    const char *ifname; /* mappings: NULL for pupnp's choice */
    int timeout;        /* mappings: seconds */
} Request;

/* A checked number, or null when it failed its check. */
static void jsonNumber(int valid, unsigned long value)
{
    if (valid)
        printf("%lu", value);
    else
        printf("null");
}

/* Names in a JSON list of the fields that failed their checks. */
typedef struct InvalidList {
    int count;
} InvalidList;

static void nameInvalid(InvalidList *list, int invalid, const char *field)
{
    if (!invalid)
        return;
    printf("%s\"%s\"", list->count ? ", " : "", field);
    ++list->count;
}

/* A failure: the message on stderr, and with --json an error object. */
static int fail(const Request *rq, int code, const char *message)
{
    fprintf(stderr, "nat-traversal: %s\n", message);
    if (rq->json) {
        printf("{\"version\": %d, \"error\": {\"code\": %d, \"message\": ", JSON_SCHEMA_VERSION,
               code);
        jsonString(stdout, message);
        printf("}}\n");
    }
    return code;
}

static const char *orNone(const char *text, char *buf, size_t size)
{
    return text && *text ? shownText(text, buf, size) : "none";
}

/* ---- readConfig ---- */

/* Loads the configuration under its lock; the caller frees it with
 * dropConfiguration. EXIT_OK when everything loaded, EXIT_FAILED when some
 * step failed (its log lines, on stderr, name it). A parameter store
 * without NT_PARAM_ALTERNATE_PORT is no failure: that is the documented "no port"
 * of a device that never published one. */
static int loadConfiguration(void)
{
    LogTally tally;
    int32_t r;
    (void)takeLogTally();
    pthread_mutex_lock(&config.lock);
    r = readConfig();
    pthread_mutex_unlock(&config.lock);
    tally = takeLogTally();
    if (r >= 0 || (tally.absentPort && !tally.failures))
        return EXIT_OK;
    fprintf(stderr, "nat-traversal: readConfig reported a failure (its log lines above name "
                    "the step)\n");
    return EXIT_FAILED;
}

static void dropConfiguration(void)
{
    pthread_mutex_lock(&config.lock);
    freeConfig();
    pthread_mutex_unlock(&config.lock);
}

static int checkBus(const Request *rq)
{
    char why[256];
    int status = probeBus(why, sizeof why);
    return status == EXIT_OK ? EXIT_OK : fail(rq, status, why);
}

/* ---- config ---- */

/* An address as published: a dotted quad, or "" for none. */
static int isAddressOrNone(const char *text)
{
    return text && (!*text || readDottedQuad(text, NULL));
}

/* Text in the store that is neither a port nor one of the spellings of
 * none (absent, "", "0"). */
static int isBadPort(const char *text)
{
    return text && *text && strcmp(text, "0") != 0 && !readPort(text);
}

static void printConfigJson(const char *source, int complete)
{
    InvalidList invalid = {0};
    int port = readPort(config.port);
    printf("{\"version\": %d, \"enabled\": %s, \"portRange\": [%lu, %lu], \"router\": ",
           JSON_SCHEMA_VERSION, config.enabled ? "true" : "false", (unsigned long)config.minPort,
           (unsigned long)config.maxPort);
    jsonShown(stdout, config.router, NT_SHOWN_TEXT);
    printf(", \"routerSource\": ");
    jsonString(stdout, source);
    printf(", \"routerValid\": %s, \"port\": ", readDottedQuad(config.router, NULL) ? "true" : "false");
    jsonShown(stdout, config.port, NT_SHOWN_TEXT);
    printf(", \"portNumber\": ");
    jsonNumber(port != 0, (unsigned long)port);
    printf(", \"externalIPAddress\": ");
    jsonShown(stdout, config.externalIP, NT_SHOWN_TEXT);
    printf(", \"deviceId\": ");
    jsonShown(stdout, config.deviceId, NT_SHOWN_TEXT);
    printf(", \"invalid\": [");
    nameInvalid(&invalid, source && !readDottedQuad(config.router, NULL), "router");
    nameInvalid(&invalid, isBadPort(config.port), "port");
    nameInvalid(&invalid, config.externalIP && !isAddressOrNone(config.externalIP),
                "externalIPAddress");
    printf("], \"complete\": %s}\n", complete ? "true" : "false");
}

static void printConfigText(const char *source)
{
    char buf[NT_SHOWN_TEXT];
    int port = readPort(config.port);
    printf("NAT traversal     %s\n", config.enabled ? "enabled" : "disabled");
    printf("port range        %lu-%lu\n", (unsigned long)config.minPort,
           (unsigned long)config.maxPort);
    if (!source)
        printf("router            none (not configured, and discovery found none)\n");
    else
        printf("router            %s (%s)%s\n", shownText(config.router, buf, sizeof buf), source,
               readDottedQuad(config.router, NULL) ? ""
                                                   : ", not an IPv4 address: no gateway is accepted");
    if (port)
        printf("external port     %d (%s)\n", port, NT_PARAM_ALTERNATE_PORT);
    else if (isBadPort(config.port))
        printf("external port     %s (%s), not a port in 1-65535: a random one is used\n",
               shownText(config.port, buf, sizeof buf), NT_PARAM_ALTERNATE_PORT);
    else
        printf("external port     none (a random one from the range)\n");
    printf("external address  %s\n", orNone(config.externalIP, buf, sizeof buf));
    printf("device identifier %s\n", orNone(config.deviceId, buf, sizeof buf));
}

static int showConfig(const Request *rq)
{
    char why[128];
    char *configured = NULL;
    const char *source;
    int complete, status = checkBus(rq);
    if (status != EXIT_OK)
        return status;
    complete = loadConfiguration() == EXIT_OK;
    /* readConfig fills an empty Router from discovery; only the property
     * itself tells which it was. */
    if (readStringProperty(DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF,
                           DBUS_TRAVERSAL_PROP_ROUTER, &configured, why, sizeof why) != EXIT_OK)
        configured = NULL;
    if (!config.router || !*config.router)
        source = NULL;
    else if (configured && *configured)
        source = "configured";
    else
        source = "discovered";
    if (rq->json)
        printConfigJson(source, complete);
    else
        printConfigText(source);
    free(configured);
    dropConfiguration();
    return EXIT_OK;
}

/* ---- status ---- */

/* Whether an address can be reached from the Internet: JSON "public", the
 * verdict's kind, or null (no address); as text, one line (none without an
 * address). */
static void printVerdict(const char *address, int json)
{
    unsigned char quad[4];
    const NtAddressVerdict *verdict;
    if (!address || !readDottedQuad(address, quad)) {
        if (json)
            printf("null");
        return;
    }
    verdict = addressVerdict(quad);
    if (json)
        jsonString(stdout, verdict ? verdict->kind : "public");
    else if (verdict)
        printf("address verdict   %s is not public: %s\n", address, verdict->why);
    else
        printf("address verdict   %s is public\n", address);
}

/* What status shows, read and checked. */
typedef struct Status {
    const char *address; /* config.externalIP: NULL when not read */
    char *protocolText;  /* the store's NT_PARAM_PROTOCOL, NULL when absent or unread */
    const char *protocol; /* protocolText checked (readProtocolWord): NULL when not valid */
    int protocolStatus;  /* the store's status code of that read */
    char *published;     /* the read-back, NULL when none */
    int addressValid, publishedValid, haveActive, active, port;
    char why[128];       /* why there is no read-back of Active */
} Status;

static void printStatusJson(const Status *st, int complete)
{
    InvalidList invalid = {0};
    printf("{\"version\": %d, \"externalIPAddress\": ", JSON_SCHEMA_VERSION);
    jsonString(stdout, st->addressValid ? st->address : NULL);
    printf(", \"port\": ");
    jsonNumber(st->port != 0, (unsigned long)st->port);
    printf(", \"active\": %s", st->haveActive ? (st->active ? "true" : "false") : "null");
    printf(", \"publishedExternalIPAddress\": ");
    jsonString(stdout, st->publishedValid ? st->published : NULL);
    /* "" (inactive) and an absent entry alike are no protocol: null. */
    printf(", \"protocol\": ");
    jsonString(stdout, st->protocol && *st->protocol ? st->protocol : NULL);
    printf(", \"invalid\": [");
    nameInvalid(&invalid, st->protocolText && !st->protocol, "protocol");
    nameInvalid(&invalid, st->address && !st->addressValid, "externalIPAddress");
    nameInvalid(&invalid, st->published && !st->publishedValid, "publishedExternalIPAddress");
    printf("], \"externalIPAddressVerdict\": ");
    printVerdict(st->addressValid ? st->address : NULL, 1);
    printf(", \"publishedExternalIPAddressVerdict\": ");
    printVerdict(st->publishedValid ? st->published : NULL, 1);
    printf(", \"complete\": %s}\n", complete ? "true" : "false");
}

static void printStatusText(const Status *st)
{
    char buf[NT_SHOWN_TEXT];
    if (!st->address)
        printf("external address  unknown (not read)\n");
    else if (st->addressValid)
        printf("external address  %s (ExternalIPAddress of %s)\n",
               *st->address ? st->address : "none", DBUS_TRAVERSAL_NAME);
    else
        printf("external address  %s, not an IPv4 address\n",
               shownText(st->address, buf, sizeof buf));
    if (st->port)
        printf("external port     %d (%s)\n", st->port, NT_PARAM_ALTERNATE_PORT);
    else
        printf("external port     none in %s\n", NT_PARAM_ALTERNATE_PORT);
    if (st->haveActive)
        printf("active            %s (read back from %s)\n", st->active ? "yes" : "no",
               DBUS_INTERNAL_TRAVERSAL_NAME);
    else
        printf("active            unknown: the service offers no read-back (%s)\n", st->why);
    if (st->protocol && *st->protocol)
        printf("protocol          %s (%s)\n", st->protocol, NT_PARAM_PROTOCOL);
    else if (st->protocolText && !st->protocol)
        printf("protocol          unknown: %s in %s is no protocol the plug-in names\n",
               shownText(st->protocolText, buf, sizeof buf), NT_PARAM_PROTOCOL);
    else if (st->protocol || st->protocolStatus == 0 || st->protocolStatus == CLI_ERR_NOT_FOUND)
        printf("protocol          none in %s\n", NT_PARAM_PROTOCOL);
    else
        printf("protocol          unknown: %s could not be read (code %d)\n", NT_PARAM_PROTOCOL,
               (int)st->protocolStatus);
    if (st->published)
        printf("published address %s\n",
               st->publishedValid ? (*st->published ? st->published : "none")
                                  : shownText(st->published, buf, sizeof buf));
    /* What the plug-in published, else what the service holds. */
    printVerdict(st->publishedValid && *st->published ? st->published
                 : st->addressValid                   ? st->address
                                                      : NULL,
                 0);
}

/* The protocol entry is the plug-in's own (readConfig knows nothing of
 * it), read from the store as the plug-in wrote it; absent on a device
 * whose plug-in never published one, which is no failure. */
static void readProtocol(Status *st)
{
    cli_options options;
    int32_t code = 0;
    memset(&options, 0, sizeof options);
    cli_resetOptions(&options);
    st->protocolText = cli_getCustomParam(NT_PARAM_PROTOCOL, &options, &code);
    st->protocolStatus = code;
    if (code != 0) {
        free(st->protocolText);
        st->protocolText = NULL;
    }
    st->protocol = readProtocolWord(st->protocolText);
}

static int showStatus(const Request *rq)
{
    char why[128];
    Status st;
    int complete, status = checkBus(rq);
    if (status != EXIT_OK)
        return status;
    complete = loadConfiguration() == EXIT_OK;
    memset(&st, 0, sizeof st);
    /* A real device's service may offer no read-back: then it is unknown. */
    st.haveActive = readBooleanProperty(DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_STATUS_IF,
                                        "Active", &st.active, st.why, sizeof st.why) == EXIT_OK;
    if (readStringProperty(DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ, DBUS_INTERNAL_STATUS_IF,
                           "ExternalIPAddress", &st.published, why, sizeof why) != EXIT_OK)
        st.published = NULL;
    st.address = config.externalIP;
    st.addressValid = isAddressOrNone(st.address);
    st.publishedValid = isAddressOrNone(st.published);
    st.port = readPort(config.port);
    readProtocol(&st);
    if (rq->json)
        printStatusJson(&st, complete);
    else
        printStatusText(&st);
    free(st.protocolText);
    free(st.published);
    dropConfiguration();
    return EXIT_OK;
}

/* ---- mappings ---- */

enum { F_PROTOCOL, F_EXTERNAL_PORT, F_INTERNAL_CLIENT, F_INTERNAL_PORT, F_REMOTE_HOST,
       F_ENABLED, F_LEASE, F_COUNT };
static const char *const fieldNames[F_COUNT] = {
    "protocol", "externalPort", "internalClient", "internalPort", "remoteHost", "enabled",
    "leaseDuration",
};

/* One listed mapping, checked. */
typedef struct Checked {
    int externalPort, internalPort, enabled, ours;
    unsigned long lease;
    int invalid[F_COUNT];
} Checked;

static void checkEntry(const PortMappingEntry *e, const char *deviceAddress, int storedPort,
                       Checked *c)
{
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
    c->enabled = readBoolean(e->enabled);
    c->invalid[F_ENABLED] = c->enabled < 0;
    c->invalid[F_LEASE] = readUi4(e->leaseDuration, &c->lease) < 0;
    /* Ours: what the plug-in maps, TCP from the stored port to this device.
     * A description naming this device proves nothing: anyone can write it. */
    c->ours = isTcp && storedPort && c->externalPort == storedPort && deviceAddress[0] &&
              !c->invalid[F_INTERNAL_CLIENT] && strcmp(e->internalClient, deviceAddress) == 0;
}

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
    printf(", \"description\": ");
    jsonShown(stdout, e->description, NT_SHOWN_TEXT);
    printf(", \"ours\": %s, \"invalid\": [", c->ours ? "true" : "false");
    for (i = 0; i < F_COUNT; ++i) {
        if (!c->invalid[i])
            continue;
        printf("%s\"%s\"", first ? "" : ", ", fieldNames[i]);
        first = 0;
    }
    printf("]}");
}

static void printMappingText(int index, const PortMappingEntry *e, const Checked *c)
{
    char proto[NT_SHOWN_TEXT], ext[NT_SHOWN_TEXT], client[NT_SHOWN_TEXT], in[NT_SHOWN_TEXT];
    char lease[NT_SHOWN_TEXT], desc[NT_SHOWN_TEXT], remote[NT_SHOWN_TEXT], target[2 * NT_SHOWN_TEXT];
    snprintf(target, sizeof target, "%s:%s", shownText(e->internalClient ? e->internalClient : "", client, sizeof client),
             shownText(e->internalPort ? e->internalPort : "", in, sizeof in));
    printf("%s %3d  %-5s %-8s %-21s %-6s %s", c->ours ? "*" : " ", index,
           shownText(e->protocol ? e->protocol : "", proto, sizeof proto),
           shownText(e->externalPort ? e->externalPort : "", ext, sizeof ext), target,
           shownText(e->leaseDuration ? e->leaseDuration : "", lease, sizeof lease),
           shownText(e->description ? e->description : "", desc, sizeof desc));
    if (e->remoteHost && *e->remoteHost)
        printf(" [from %s]", shownText(e->remoteHost, remote, sizeof remote));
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
    for (n = l->mappings; n; n = n->next)
        ++count;
    printListingHead(rq, l, router, storedPort, count);
    for (n = l->mappings; n; n = n->next, ++index) {
        Checked c;
        if (!n->entry)
            continue;
        checkEntry(n->entry, l->deviceAddress, storedPort, &c);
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
        printf(", \"location\": null, \"serviceType\": null, \"serviceKind\": null");
        printf(", \"protocol\": ");
        jsonString(stdout, protocol);
        printf(", \"externalAddress\": ");
        jsonString(stdout, external);
        printf(", \"addressVerdict\": ");
        printVerdict(external, 1);
        printf(", \"port\": ");
        jsonNumber(storedPort != 0, (unsigned long)storedPort);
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

static int showMappings(const Request *rq)
{
    char why[512], loc[NT_SHOWN_LOCATION];
    GatewayListing listing;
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
        freeGatewayListing(&listing);
        dropConfiguration();
        return EXIT_OK;
    }
#endif
    if (status == EXIT_OK) {
        printListing(rq, &listing, config.router, readPort(config.port));
    } else {
        if (listing.others > 0 && listing.otherLocation) {
            size_t used = strlen(why);
            snprintf(why + used, sizeof why - used, "; the first: %s",
                     shownText(listing.otherLocation, loc, sizeof loc));
        }
        fail(rq, status, why);
    }
    freeGatewayListing(&listing);
    dropConfiguration();
    return status;
}

/* ---- command line ---- */

enum { OPT_INTERFACE = 1u << 0, OPT_TIMEOUT = 1u << 1 };

/* Each command, and the options of its own that it takes. */
typedef struct Verb {
    const char *name;
    int (*run)(const Request *rq);
    unsigned options;
} Verb;

static const Verb verbs[] = {
    {"config", showConfig, 0},
    {"status", showStatus, 0},
    {"mappings", showMappings, OPT_INTERFACE | OPT_TIMEOUT},
};
#define VERB_COUNT (sizeof verbs / sizeof verbs[0])

static const Verb *findVerb(const char *name)
{
    size_t i;
    for (i = 0; i < VERB_COUNT; ++i)
        if (strcmp(verbs[i].name, name) == 0)
            return &verbs[i];
    return NULL;
}

/* An option a verb does not take: which verbs do. */
static int notForVerb(const char *option, unsigned flag)
{
    char names[64] = "";
    size_t i;
    for (i = 0; i < VERB_COUNT; ++i) {
        if (!(verbs[i].options & flag))
            continue;
        size_t used = strlen(names);
        snprintf(names + used, sizeof names - used, "%s%s", used ? ", " : "", verbs[i].name);
    }
    return cmdUsageError(&program, "%s is for %s only", option, names);
}

static int readTimeout(const char *text, int *out)
{
    int value = readPort(text);
    if (value < 1 || value > MAX_TIMEOUT)
        return cmdUsageError(&program, "--timeout: not a number of seconds in 1-%d: %s",
                             MAX_TIMEOUT, text);
    *out = value;
    return EXIT_OK;
}

enum { OPT_JSON = 256, OPT_SYSLOG, OPT_TIMEOUT_VALUE, OPT_VERSION };

/* --json is looked for before the options are read (as getopt_long takes
 * it: --json or an abbreviation, before any "--"), so that a usage error
 * found before it, or among the operands, still answers in JSON. */
static int wantsJson(int argc, char **argv)
{
    int i;
    for (i = 1; i < argc; ++i) {
        size_t length = strlen(argv[i]);
        if (strcmp(argv[i], "--") == 0)
            return 0;
        if (length >= 3 && strncmp(argv[i], "--json", length) == 0)
            return 1;
    }
    return 0;
}

static int parseAndRun(int argc, char **argv, Request *rq);
/* Set once the command line was read whole: a verb's own status 2 (none
 * has one today) is not a usage error. */
static int commandLineRead;

int main(int argc, char **argv)
{
    Request rq = {0, NULL, DEFAULT_TIMEOUT};
    int status;
    rq.json = wantsJson(argc, argv);
    status = parseAndRun(argc, argv, &rq);
    if (status == EXIT_USAGE && !commandLineRead && rq.json) {
        printf("{\"version\": %d, \"error\": {\"code\": %d, \"message\": ", JSON_SCHEMA_VERSION,
               EXIT_USAGE);
        jsonString(stdout, cmdLastUsageError());
        printf("}}\n");
        if (fflush(stdout) != 0)
            status = EXIT_FAILED;
    }
    return status;
}

/* Reads the options and runs the verb; EXIT_USAGE once a usage error is on
 * stderr (cmdLastUsageError holds its message). */
static int parseAndRun(int argc, char **argv, Request *request)
{
    static const struct option longOptions[] = {
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, OPT_VERSION},
        {"json", no_argument, NULL, OPT_JSON},
        {"verbose", no_argument, NULL, 'v'},
        {"syslog", no_argument, NULL, OPT_SYSLOG},
        {"interface", required_argument, NULL, 'i'},
        {"timeout", required_argument, NULL, OPT_TIMEOUT_VALUE},
        {NULL, 0, NULL, 0},
    };
    Request rq = *request;
    const Verb *verb;
    unsigned given = 0;
    int verbose = 0, toSyslog = 0, c, status;

    while ((c = cmdNextOption(&program, argc, argv, "hvi:", longOptions)) != -1) {
        switch (c) {
        case 'h': return cmdPrintHelp(helpText);
        case OPT_VERSION: return cmdPrintVersion(&program);
        case OPT_JSON: rq.json = 1; break;
        case 'v': verbose = 1; break;
        case OPT_SYSLOG: toSyslog = 1; break;
        case 'i':
            if (!*optarg)
                return cmdUsageError(&program, "--interface: not an interface name: \"\"");
            rq.ifname = optarg;
            given |= OPT_INTERFACE;
            break;
        case OPT_TIMEOUT_VALUE:
            if (readTimeout(optarg, &rq.timeout) != EXIT_OK)
                return EXIT_USAGE;
            given |= OPT_TIMEOUT;
            break;
        default: return EXIT_USAGE;
        }
    }
    if (optind >= argc)
        return cmdUsageError(&program, "no command given");
    verb = findVerb(argv[optind]);
    if (!verb)
        return cmdUsageError(&program, "unknown command: %s", argv[optind]);
    if (optind + 1 < argc)
        return cmdUsageError(&program, "unexpected argument: %s", argv[optind + 1]);
    if (given & ~verb->options & OPT_INTERFACE)
        return notForVerb("--interface", OPT_INTERFACE);
    if (given & ~verb->options & OPT_TIMEOUT)
        return notForVerb("--timeout", OPT_TIMEOUT);

    commandLineRead = 1;
    /* Warnings and errors of the plug-in's functions (a failed step, a
     * listing cut short by a fault) concern the person at the terminal. */
    routeLog(verbose ? LOG_DEBUG : LOG_WARNING, toSyslog);
    /* The lock is the plug-in's init's to make; this program never runs init. */
    pthread_mutex_init(&config.lock, NULL);
    status = verb->run(&rq);
    pthread_mutex_destroy(&config.lock);
    endLog();
    if (fflush(stdout) != 0 && status == EXIT_OK)
        status = EXIT_FAILED;
    return status;
}
