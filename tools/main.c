/* nat-traversal: what the NAT traversal sees, for a person on the device
 * and for scripts (--json). See usage() and the README. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "nat_traversal.h"
#include "tool.h"

#define DEFAULT_TIMEOUT 5
#define MAX_TIMEOUT 120

static const char usageText[] =
    "usage: nat-traversal [--json] [--verbose] config\n"
    "       nat-traversal [--json] [--verbose] status\n"
    "       nat-traversal [--json] [--verbose] mappings [--interface IF] [--timeout SECONDS]\n"
    "       nat-traversal --help\n";

static const char helpText[] =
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
    "            port) are marked\n"
    "\n"
    "  --json     one JSON object on standard output (on failure\n"
    "             {\"error\": {\"code\": N, \"message\": TEXT}})\n"
    "  --verbose  all the plug-in's log lines on standard error, not only its\n"
    "             warnings and errors\n"
    "\n"
    "Values from the network are shown cut to 64 characters (locations to 256),\n"
    "every character outside printable ASCII as \"?\"; a value that fails its\n"
    "check (address, port, number) is named in \"invalid\" and given as null.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  failed otherwise (UPnP could not start, out of memory, ...)\n"
    "  2  bad usage\n"
    "  3  bus down: no system bus, or the UPnP service " DBUS_TRAVERSAL_NAME " is not on it\n"
    "  4  no gateway: no usable router, no answer from it in time, or no WAN\n"
    "     connection service in its description\n"
    "  5  bad interface: no such interface, or UPnP cannot use it (down,\n"
    "     loopback, no IPv4 address)\n";

static int jsonOutput;

/* A checked number, or null when it failed its check. */
static void jsonNumber(int valid, unsigned long value)
{
    if (valid)
        printf("%lu", value);
    else
        printf("null");
}

static int usageError(const char *what, const char *arg)
{
    fprintf(stderr, "nat-traversal: %s%s%s\n%s", what, arg ? ": " : "", arg ? arg : "", usageText);
    return EXIT_USAGE;
}

/* A failure: the message on stderr, and with --json an error object. */
static int fail(int code, const char *message)
{
    fprintf(stderr, "nat-traversal: %s\n", message);
    if (jsonOutput) {
        printf("{\"error\": {\"code\": %d, \"message\": ", code);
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
 * dropConfig. 0, or -1 when some step failed (its log lines name it). */
static int loadConfig(void)
{
    int32_t r;
    pthread_mutex_lock(&config.lock);
    r = readConfig();
    pthread_mutex_unlock(&config.lock);
    return r < 0 ? -1 : 0;
}

static void dropConfig(void)
{
    pthread_mutex_lock(&config.lock);
    freeConfig();
    pthread_mutex_unlock(&config.lock);
}

static void warnIncomplete(void)
{
    fprintf(stderr, "nat-traversal: readConfig reported a failure (its log lines above name "
                    "the step)\n");
}

static int checkBus(void)
{
    char why[256];
    int status = probeBus(why, sizeof why);
    return status == EXIT_OK ? EXIT_OK : fail(status, why);
}

/* ---- config ---- */

static int showConfig(void)
{
    char buf[NT_SHOWN_TEXT], why[128];
    char *configured = NULL;
    const char *source;
    int complete, routerValid, port, status = checkBus();
    if (status != EXIT_OK)
        return status;
    complete = loadConfig() == 0;
    /* readConfig fills an empty Router from discovery; only the property
     * itself tells which it was. */
    if (readStringProperty(DBUS_TRAVERSAL_NAME, DBUS_TRAVERSAL_OBJ, DBUS_TRAVERSAL_IF,
                           DBUS_TRAVERSAL_PROP_ROUTER, &configured, why, sizeof why) < 0)
        configured = NULL;
    if (!config.router || !*config.router)
        source = NULL;
    else if (configured && *configured)
        source = "configured";
    else
        source = "discovered";
    routerValid = readDottedQuad(config.router, NULL);
    port = readPort(config.port);

    if (jsonOutput) {
        printf("{\"enabled\": %s, \"portRange\": [%lu, %lu], \"router\": ",
               config.enabled ? "true" : "false", (unsigned long)config.minPort,
               (unsigned long)config.maxPort);
        jsonShown(stdout, config.router, NT_SHOWN_TEXT);
        printf(", \"routerSource\": ");
        jsonString(stdout, source);
        printf(", \"routerValid\": %s, \"port\": ", routerValid ? "true" : "false");
        jsonShown(stdout, config.port, NT_SHOWN_TEXT);
        printf(", \"portNumber\": ");
        jsonNumber(port != 0, (unsigned long)port);
        printf(", \"externalIPAddress\": ");
        jsonShown(stdout, config.externalIP, NT_SHOWN_TEXT);
        printf(", \"deviceId\": ");
        jsonShown(stdout, config.deviceId, NT_SHOWN_TEXT);
        printf(", \"complete\": %s}\n", complete ? "true" : "false");
    } else {
        printf("NAT traversal     %s\n", config.enabled ? "enabled" : "disabled");
        printf("port range        %lu-%lu\n", (unsigned long)config.minPort,
               (unsigned long)config.maxPort);
        if (!source)
            printf("router            none (not configured, and discovery found none)\n");
        else
            printf("router            %s (%s)%s\n", shownText(config.router, buf, sizeof buf),
                   source, routerValid ? "" : ", not an IPv4 address: no gateway is accepted");
        if (port)
            printf("external port     %d (%s)\n", port, NT_PARAM_ALTERNATE_PORT);
        else if (config.port && *config.port && strcmp(config.port, "0") != 0)
            printf("external port     %s (%s), not a port in 1-65535: a random one is used\n",
                   shownText(config.port, buf, sizeof buf), NT_PARAM_ALTERNATE_PORT);
        else
            printf("external port     none (a random one from the range)\n");
        printf("external address  %s\n", orNone(config.externalIP, buf, sizeof buf));
        printf("device identifier %s\n", orNone(config.deviceId, buf, sizeof buf));
    }
    free(configured);
    dropConfig();
    if (!complete)
        warnIncomplete();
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

static int showStatus(void)
{
    char buf[NT_SHOWN_TEXT], why[128], why2[128];
    char *published = NULL;
    const char *address;
    int active = 0, haveActive, havePublished, addressValid, publishedValid, port, complete;
    int status = checkBus();
    if (status != EXIT_OK)
        return status;
    complete = loadConfig() == 0;
    /* A real device's service may offer no read-back: then it is unknown. */
    haveActive = readBooleanProperty(DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ,
                                     DBUS_INTERNAL_STATUS_IF, "Active", &active, why, sizeof why) == 0;
    havePublished = readStringProperty(DBUS_INTERNAL_TRAVERSAL_NAME, DBUS_INTERNAL_TRAVERSAL_OBJ,
                                       DBUS_INTERNAL_STATUS_IF, "ExternalIPAddress", &published, why2,
                                       sizeof why2) == 0;
    address = config.externalIP;
    addressValid = address && (!*address || readDottedQuad(address, NULL));
    publishedValid = havePublished && (!*published || readDottedQuad(published, NULL));
    port = readPort(config.port);

    if (jsonOutput) {
        int first = 1;
        printf("{\"externalIPAddress\": ");
        jsonString(stdout, addressValid ? address : NULL);
        printf(", \"port\": ");
        jsonNumber(port != 0, (unsigned long)port);
        printf(", \"active\": %s", haveActive ? (active ? "true" : "false") : "null");
        printf(", \"publishedExternalIPAddress\": ");
        jsonString(stdout, publishedValid ? published : NULL);
        printf(", \"invalid\": [");
        if (address && !addressValid) {
            printf("\"externalIPAddress\"");
            first = 0;
        }
        if (havePublished && !publishedValid)
            printf("%s\"publishedExternalIPAddress\"", first ? "" : ", ");
        printf("], \"externalIPAddressVerdict\": ");
        printVerdict(addressValid ? address : NULL, 1);
        printf(", \"publishedExternalIPAddressVerdict\": ");
        printVerdict(publishedValid ? published : NULL, 1);
        printf(", \"complete\": %s}\n", complete ? "true" : "false");
    } else {
        if (!address)
            printf("external address  unknown (not read)\n");
        else if (addressValid)
            printf("external address  %s (ExternalIPAddress of %s)\n", *address ? address : "none",
                   DBUS_TRAVERSAL_NAME);
        else
            printf("external address  %s, not an IPv4 address\n",
                   shownText(address, buf, sizeof buf));
        if (port)
            printf("external port     %d (%s)\n", port, NT_PARAM_ALTERNATE_PORT);
        else
            printf("external port     none in %s\n", NT_PARAM_ALTERNATE_PORT);
        if (haveActive)
            printf("active            %s (read back from %s)\n", active ? "yes" : "no",
                   DBUS_INTERNAL_TRAVERSAL_NAME);
        else
            printf("active            unknown: the service offers no read-back (%s)\n", why);
        if (havePublished)
            printf("published address %s\n",
                   publishedValid ? (*published ? published : "none")
                                  : shownText(published, buf, sizeof buf));
        /* What the plug-in published, else what the service holds. */
        printVerdict(publishedValid && *published ? published : addressValid ? address : NULL, 0);
    }
    free(published);
    dropConfig();
    if (!complete)
        warnIncomplete();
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

static int showMappings(const char *ifname, int timeout)
{
    char why[512], buf[NT_SHOWN_TEXT], loc[NT_SHOWN_LOCATION], shownIf[NT_SHOWN_TEXT];
    const char *router;
    GatewayListing listing;
    PortMappingNode *n;
    int status, storedPort, count = 0, ours = 0, index;

    status = checkBus();
    if (status != EXIT_OK)
        return status;
    if (loadConfig() < 0)
        warnIncomplete();
    /* config stays loaded until each return below. */
    router = config.router;
    storedPort = readPort(config.port);
    if (!router || !*router) {
        dropConfig();
        return fail(EXIT_NO_GATEWAY, "no router: none configured, and discovery found none");
    }
    if (!readDottedQuad(router, NULL)) {
        snprintf(why, sizeof why, "the router is not an IPv4 address: %s",
                 shownText(router, buf, sizeof buf));
        dropConfig();
        return fail(EXIT_NO_GATEWAY, why);
    }

    status = listGatewayMappings(ifname, router, timeout, &listing, why, sizeof why);
    if (status != EXIT_OK) {
        if (listing.others > 0 && listing.otherLocation) {
            size_t used = strlen(why);
            snprintf(why + used, sizeof why - used, "; the first: %s",
                     shownText(listing.otherLocation, loc, sizeof loc));
        }
        freeGatewayListing(&listing);
        dropConfig();
        return fail(status, why);
    }
    for (n = listing.mappings; n; n = n->next)
        ++count;

    if (jsonOutput) {
        printf("{\"interface\": ");
        jsonShown(stdout, ifname, NT_SHOWN_TEXT);
        printf(", \"deviceAddress\": ");
        jsonString(stdout, listing.deviceAddress[0] ? listing.deviceAddress : NULL);
        printf(", \"router\": ");
        jsonString(stdout, router);
        printf(", \"location\": ");
        jsonShown(stdout, listing.location, NT_SHOWN_LOCATION);
        printf(", \"serviceType\": ");
        jsonString(stdout, listing.serviceType);
        printf(", \"port\": ");
        jsonNumber(storedPort != 0, (unsigned long)storedPort);
        printf(", \"mappings\": [");
    } else {
        printf("router   %s at %s\n", router,
               shownText(listing.location, loc, sizeof loc));
        printf("service  %s\n", listing.serviceType);
        printf("device   %s%s%s, ", listing.deviceAddress[0] ? listing.deviceAddress : "unknown",
               ifname ? " on " : "", ifname ? shownText(ifname, shownIf, sizeof shownIf) : "");
        if (storedPort)
            printf("external port %d (%s)\n", storedPort, NT_PARAM_ALTERNATE_PORT);
        else
            printf("no external port in %s: none is marked as this device's\n", NT_PARAM_ALTERNATE_PORT);
        if (count)
            printf("    #  PROTO EXTERNAL INTERNAL              LEASE  DESCRIPTION\n");
    }
    index = 0;
    for (n = listing.mappings; n; n = n->next, ++index) {
        Checked c;
        if (!n->entry)
            continue;
        checkEntry(n->entry, listing.deviceAddress, storedPort, &c);
        ours += c.ours;
        if (jsonOutput) {
            if (index)
                printf(", ");
            printMappingJson(index, n->entry, &c);
        } else {
            printMappingText(index, n->entry, &c);
        }
    }
    if (jsonOutput)
        printf("], \"count\": %d, \"ours\": %d}\n", count, ours);
    else if (!count)
        printf("no mappings\n");
    else
        printf("%d mapping%s, %d of them this device's (*)\n", count, count == 1 ? "" : "s", ours);
    freeGatewayListing(&listing);
    dropConfig();
    return EXIT_OK;
}

/* ---- command line ---- */

static int readTimeout(const char *text, int *out)
{
    int value = readPort(text);
    if (value < 1 || value > MAX_TIMEOUT)
        return -1;
    *out = value;
    return 0;
}

int main(int argc, char **argv)
{
    const char *command = NULL, *ifname = NULL;
    int verbose = 0, timeout = DEFAULT_TIMEOUT, haveInterface = 0, haveTimeout = 0, i, status;

    for (i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            printf("%s%s", usageText, helpText);
            return EXIT_OK;
        } else if (strcmp(a, "--json") == 0) {
            jsonOutput = 1;
        } else if (strcmp(a, "--verbose") == 0 || strcmp(a, "-v") == 0) {
            verbose = 1;
        } else if (strcmp(a, "--interface") == 0 || strcmp(a, "-i") == 0) {
            if (++i >= argc || !*argv[i])
                return usageError("--interface needs an interface name", NULL);
            ifname = argv[i];
            haveInterface = 1;
        } else if (strcmp(a, "--timeout") == 0) {
            if (++i >= argc)
                return usageError("--timeout needs a number of seconds", NULL);
            if (readTimeout(argv[i], &timeout) < 0)
                return usageError("--timeout: not a number of seconds in 1-120", argv[i]);
            haveTimeout = 1;
        } else if (a[0] == '-') {
            return usageError("unknown option", a);
        } else if (!command) {
            command = a;
        } else {
            return usageError("unexpected argument", a);
        }
    }
    if (!command)
        return usageError("no command given", NULL);
    if (strcmp(command, "config") != 0 && strcmp(command, "status") != 0 &&
        strcmp(command, "mappings") != 0)
        return usageError("unknown command", command);
    if ((haveInterface || haveTimeout) && strcmp(command, "mappings") != 0)
        return usageError(haveInterface ? "--interface is for mappings only"
                                        : "--timeout is for mappings only",
                          NULL);

    /* The exported functions log through syslog; we own the identity. Their
     * warnings and errors (a failed step, a listing cut short by a fault)
     * concern the person at the terminal too. */
    openlog("nat-traversal", LOG_PID | LOG_PERROR, LOG_USER);
    setlogmask(verbose ? LOG_UPTO(LOG_DEBUG) : LOG_UPTO(LOG_WARNING));
    /* The lock is the plug-in's init's to make; this program never runs init. */
    pthread_mutex_init(&config.lock, NULL);

    if (strcmp(command, "config") == 0)
        status = showConfig();
    else if (strcmp(command, "status") == 0)
        status = showStatus();
    else
        status = showMappings(ifname, timeout);
    pthread_mutex_destroy(&config.lock);
    closelog();
    if (fflush(stdout) != 0 && status == EXIT_OK)
        status = EXIT_FAILED;
    return status;
}
