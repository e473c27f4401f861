/* SPDX-License-Identifier: BSD-3-Clause */
/* nat-traversal: what the NAT traversal sees, for a person on the device
 * and for scripts (--json). The command line and the verb table; each verb
 * lives in a file of its own (config.c, status.c, mappings.c). See
 * helpText and nat-traversal(1). */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include "cmdline.h"
#include "nat_traversal.h"
#include "tool.h"

#define DEFAULT_TIMEOUT 5
#define MAX_TIMEOUT 120

/* The synopsis, written once: usage errors and --help both begin with it. */
#define SYNOPSIS                                                                     \
    "usage: nat-traversal [OPTION]... config\n"                                      \
    "       nat-traversal [OPTION]... status\n"                                      \
    "       nat-traversal [OPTION]... mappings [--interface IF] [--timeout SECONDS]\n"

static const CmdProgram program = {"nat-traversal", SYNOPSIS};

/* Two steps are needed because # does not expand its argument: TEXT_OF(JSON_SCHEMA_VERSION) alone
   would give the macro's name. Going through SCHEMA_TEXT_OF expands it first, so a version of 1
   becomes "1" and can be joined to the literals of helpText. */
#define TEXT_OF(x) #x
#define SCHEMA_TEXT_OF(x) TEXT_OF(x)
#define SCHEMA_TEXT SCHEMA_TEXT_OF(JSON_SCHEMA_VERSION)

static const char helpText[] =
    SYNOPSIS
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

/* ---- command line ---- */

enum { OPT_INTERFACE = 1u << 0, OPT_TIMEOUT = 1u << 1 };

/* Each command, and the options of its own that it takes. */
typedef struct Verb {
    const char *name;
    int (*run)(const Request *rq);
    unsigned options;
} Verb;

/* findVerb and notForVerb both work from this table, so a new command needs only a row here to be
   found. Its usage and help are separate texts. */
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
    /* Collects the names of the commands whose option bits include flag. As the table stands only
       one does, giving "--timeout is for mappings only". */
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

/* Borrows readPort as its number reader. Text that is no number comes back as 0 and fails the
   lower bound, and 121 fails the upper one. On an error the message is already printed and *out is
   left alone. */
static int readTimeout(const char *text, int *out)
{
    int value = readPort(text);
    if (value < 1 || value > MAX_TIMEOUT)
        return cmdUsageError(&program, "--timeout: not a number of seconds in 1-%d: %s",
                             MAX_TIMEOUT, text);
    *out = value;
    return EXIT_OK;
}

/* Starting at 256 keeps these codes clear of the letters 'h', 'v' and 'i', which arrive through
   the same switch. OPT_TIMEOUT_VALUE is such a code, while OPT_TIMEOUT is a bit in given. */
enum { OPT_JSON = 256, OPT_SYSLOG, OPT_TIMEOUT_VALUE, OPT_VERSION };

/* What the options say besides the request. */
typedef struct Switches {
    int verbose, toSyslog;
} Switches;

/* The command line into rq, *verb and sw. -1 to go on, else the exit
 * status (--help, --version, bad usage). */
static int parseCommandLine(int argc, char **argv, Request *rq, const Verb **verb, Switches *sw)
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
    unsigned given = 0;
    int c;

    while ((c = cmdNextOption(&program, argc, argv, "hvi:", longOptions)) != -1) {
        switch (c) {
        case 'h': return cmdPrintHelp(helpText);
        case OPT_VERSION: return cmdPrintVersion(&program);
        case OPT_JSON: rq->json = 1; break;
        case 'v': sw->verbose = 1; break;
        case OPT_SYSLOG: sw->toSyslog = 1; break;
        case 'i':
            if (!*optarg)
                return cmdUsageError(&program, "--interface: not an interface name: \"\"");
            rq->ifname = optarg;
            given |= OPT_INTERFACE;
            break;
        case OPT_TIMEOUT_VALUE:
            if (readTimeout(optarg, &rq->timeout) != EXIT_OK)
                return EXIT_USAGE;
            given |= OPT_TIMEOUT;
            break;
        default: return EXIT_USAGE;
        }
    }
    if (optind >= argc)
        return cmdUsageError(&program, "no command given");
    *verb = findVerb(argv[optind]);
    if (!*verb)
        return cmdUsageError(&program, "unknown command: %s", argv[optind]);
    if (optind + 1 < argc)
        return cmdUsageError(&program, "unexpected argument: %s", argv[optind + 1]);
    if (given & ~(*verb)->options & OPT_INTERFACE)
        return notForVerb("--interface", OPT_INTERFACE);
    if (given & ~(*verb)->options & OPT_TIMEOUT)
        return notForVerb("--timeout", OPT_TIMEOUT);
    return -1;
}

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

int main(int argc, char **argv)
{
    Request rq = {0, NULL, DEFAULT_TIMEOUT};
    Switches sw = {0, 0};
    const Verb *verb = NULL;
    int status;
    rq.json = wantsJson(argc, argv);
    status = parseCommandLine(argc, argv, &rq, &verb, &sw);
    if (status == EXIT_USAGE && rq.json) {
        printf("{\"version\": %d, \"error\": {\"code\": %d, \"message\": ", JSON_SCHEMA_VERSION,
               EXIT_USAGE);
        jsonString(stdout, cmdLastUsageError());
        printf("}}\n");
        if (fflush(stdout) != 0)
            status = EXIT_FAILED;
    }
    if (status >= 0)
        return status;
    /* Warnings and errors of the plug-in's functions (a failed step, a
     * listing cut short by a fault) concern the person at the terminal. */
    routeLog(sw.verbose ? LOG_DEBUG : LOG_WARNING, sw.toSyslog);
    /* The lock is the plug-in's init's to make; this program never runs init. */
    pthread_mutex_init(&config.lock, NULL);
    status = verb->run(&rq);
    pthread_mutex_destroy(&config.lock);
    endLog();
    if (fflush(stdout) != 0 && status == EXIT_OK)
        status = EXIT_FAILED;
    return status;
}
