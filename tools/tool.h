/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * nat-traversal: the device-side inspection tool over libnat_traversal's
 * exported building blocks.
 *
 * Written in C, linked as C: it goes onto the same small device as the
 * plug-in, where no C++ runtime may be installed, and a C program cannot
 * pull one in by accident (tests/integration/tool checks its needed
 * libraries as tests/abi checks the plug-in's). It also shows that the
 * exported header serves a C program as it is.
 *
 * Return convention: a function that can fail returns one of the exit
 * codes below (EXIT_OK on success), with the reason in its why buffer where
 * it has one; the checks of values (checks.c, lan_checks.h) return what they
 * read, 0 or -1 for nothing valid, as they say.
 */
#ifndef NT_TOOL_H
#define NT_TOOL_H

#include <stddef.h>
#include <stdio.h>

#include "lan_checks.h"
#include "names.h"

/* Exit codes; --help and nat-traversal(1) list them. */
enum {
    EXIT_OK = 0,
    EXIT_FAILED = 1,       /* anything else: pupnp, memory, an unreadable reply */
    EXIT_USAGE = 2,
    EXIT_BUS_DOWN = 3,     /* no system bus, or the UPnP service is not on it */
    EXIT_NO_GATEWAY = 4,   /* no usable router, no answer from it, no WAN service */
    EXIT_BAD_INTERFACE = 5 /* no such interface, or pupnp cannot use it */
};

/* ---- checks of untrusted values (checks.c) ---- */

/* readDottedQuad, readPort, shownText, matchRouterLocation and the NT_SHOWN_
 * sizes: lan_checks.h. */
/* A ui4 of decimal digits only, 0-4294967295, into *out; else -1. */
int readUi4(const char *text, unsigned long *out);
/* The store's protocol word (NT_PARAM_PROTOCOL): one of the NT_PROTOCOL_
 * words, or "" (inactive), as a constant; NULL for anything else. Exact:
 * the plug-in writes nothing but these. */
const char *readProtocolWord(const char *text);
/* An IGD boolean ("1", "0", "true", "false", "yes", "no"): 1 or 0; else -1. */
int readBoolean(const char *text);


/* ---- JSON output ---- */

/* The "version" every JSON object starts with: raised when a field changes
 * meaning, goes away or is added (nat-traversal(1), JSON OUTPUT). */
#define JSON_SCHEMA_VERSION 2

/* text as a JSON string, every character that needs it escaped; NULL as null. */
void jsonString(FILE *out, const char *text);
/* The same after shownText. */
void jsonShown(FILE *out, const char *text, size_t size);

/* ---- the verbs, one file each (config.c, status.c, mappings.c) ---- */

/* What the command line asked for (main.c). */
typedef struct Request {
    int json;
    const char *ifname; /* mappings: NULL for pupnp's choice */
    int timeout;        /* mappings: seconds */
} Request;

/* Each prints its result on stdout and returns its exit code. */
int showConfig(const Request *rq);
int showStatus(const Request *rq);
int showMappings(const Request *rq);

/* ---- what more than one verb needs (shared.c) ---- */

/* Loads the configuration under its lock; the caller frees it with
 * dropConfiguration. EXIT_OK when everything loaded, EXIT_FAILED when some
 * step failed (its log lines, on stderr, name it). A parameter store
 * without NT_PARAM_ALTERNATE_PORT is no failure: that is the documented
 * "no port" of a device that never published one. */
int loadConfiguration(void);
void dropConfiguration(void);
/* probeBus, its failure reported with fail. */
int checkBus(const Request *rq);
/* A failure: the message on stderr, and with --json an error object.
 * Returns code. */
int fail(const Request *rq, int code, const char *message);
/* An address as published: a dotted quad, or "" for none. */
int isAddressOrNone(const char *text);
/* Whether an address can be reached from the Internet: JSON "public", the
 * verdict's kind, or null (no address); as text, one line (none without an
 * address). */
void printVerdict(const char *address, int json);
/* A checked number, or null when it failed its check. */
void jsonNumber(int valid, unsigned long value);
/* Names in a JSON list of the fields that failed their checks. */
typedef struct InvalidList {
    int count;
} InvalidList;
void nameInvalid(InvalidList *list, int invalid, const char *field);

/* ---- the system bus (bus.c) ---- */

/* EXIT_OK when the system bus answers and the UPnP service
 * (DBUS_TRAVERSAL_NAME, names.h) is on it; else
 * EXIT_BUS_DOWN with the reason in why. */
int probeBus(char *why, size_t size);
/* A string property into *out (malloc'd). EXIT_OK, or EXIT_BUS_DOWN with
 * the D-Bus error's name (or strerror) in why. */
int readStringProperty(const char *service, const char *path, const char *interface,
                       const char *property, char **out, char *why, size_t size);
/* A boolean property into *out (0 or 1); as above. */
int readBooleanProperty(const char *service, const char *path, const char *interface,
                        const char *property, int *out, char *why, size_t size);

/* ---- the gateway (gateway.c) ---- */

struct PortMappingNode;

typedef struct GatewayListing {
    char deviceAddress[16];          /* pupnp's own address on the interface */
    char *location;                  /* the router's answer, NULL when none came */
    char *serviceType;               /* the WAN service listed, or NULL */
    const char *serviceKind;         /* "IGD:1", "IGD:2" or "TR-064" (findWanService) */
    struct PortMappingNode *mappings;
    int answers;                     /* search answers seen */
    int others;                      /* of those, not from the router */
    char *otherLocation;             /* the first of those */
} GatewayListing;

/* Brings pupnp up on ifname (NULL: pupnp's choice), searches for the IGD
 * for timeout seconds at most, takes the first answer from router, lists
 * its WAN service's mappings and brings pupnp down again. EXIT_OK, or an
 * exit code with the reason in why; *out is filled as far as it got either
 * way and released with freeGatewayListing. */
int listGatewayMappings(const char *ifname, const char *router, int timeout,
                        GatewayListing *out, char *why, size_t size);
void freeGatewayListing(GatewayListing *listing);

/* ---- the plug-in's log lines (log.c) ---- */

/* What the plug-in's functions logged since the last take. */
typedef struct LogTally {
    int failures; /* lines at priority 3 (error) or above */
} LogTally;

/* From now on the plug-in's lines up to priority showUpTo go to stderr,
 * and all of them to syslog when toSyslog (which opens it). */
void routeLog(int showUpTo, int toSyslog);
/* Shows what is still held; closes syslog. */
void endLog(void);
LogTally takeLogTally(void);
/* The lines from now on are held back from stderr (syslog still gets each
 * at once) up to releaseLog, which shows them in order as routeLog says;
 * with demoteLoneFailure, a lone failure line among them counts as debug.
 * Past its bound (32 lines) what is held is shown at once. */
void holdLog(void);
void releaseLog(int demoteLoneFailure);

#endif
