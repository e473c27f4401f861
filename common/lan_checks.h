/* SPDX-License-Identifier: BSD-3-Clause */
/* Checks and cuts of values from the LAN, shared by the plug-in and the
 * inspection tool so that both judge a gateway by the same rules. C, so the
 * tool (a C program) compiles it too; the plug-in keeps these hidden.
 *
 * Return conventions: a check returns bool, or the value it read (0 when
 * it read none); splitHostPort and matchRouterLocation return one of
 * their NT_URL_ and NT_LOCATION_ values. */
#ifndef NT_LAN_CHECKS_H
#define NT_LAN_CHECKS_H

#include <stddef.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Four decimal numbers 0-255 as inet_pton reads them, nothing else; the
 * address in network order into out (when not NULL). */
bool readDottedQuad(const char *text, unsigned char out[4]);
/* 1-65535 for a string of decimal digits only, else 0. */
int readPort(const char *text);
/* The one cut of a URL into host and port, for locations and for the
 * requests we send alike. The host is the text after the first "//" up to
 * the first ":" or "/" (not NUL-ended; anything else in it, "@", "?", "#",
 * "[", stays and fails every check of a host); a ":" must be followed by a
 * port 1-65535 in decimal digits, and what follows must be nothing or a
 * path beginning with "/". No bracketed (IPv6) host: the router's address
 * is IPv4 everywhere in this product, so "[" is just a byte of a host that
 * is no dotted quad. */
typedef struct NtHostPort {
    const char *host;
    size_t hostLength;
    int port;         /* 1-65535; 0 when the URL gives none or a bad one */
    const char *rest; /* after host and port: "" or the path (NT_URL_OK) */
} NtHostPort;
enum {
    NT_URL_OK = 0,
    NT_URL_NO_AUTHORITY,  /* NULL, or no "//": nothing else is set */
    NT_URL_BAD_PORT,      /* ":" then no 1-65535 of digits only */
    NT_URL_MORE_THAN_PATH /* a valid port or none, then neither the end nor "/" */
};
int splitHostPort(const char *url, NtHostPort *out);
/* text made fit for a log line or a terminal: printable ASCII (others as
 * "?"), at most size - 4 characters, "..." when cut; buf holds size bytes
 * (size > 4). NULL gives "(null)". */
const char *shownText(const char *text, char *buf, size_t size);
#define NT_SHOWN_TEXT 68      /* buffer for values from the LAN: 64 characters */
#define NT_SHOWN_LOCATION 260 /* for locations: 256 */

/* How a description LOCATION stands to the configured router: the gateway
 * is only the host whose address is exactly the router's dotted quad,
 * followed by nothing but ":port" (1-65535) and a "/" path. *host and
 * *hostLength give the location's host text (not NUL-ended) once there is
 * one. */
enum {
    NT_LOCATION_IS_ROUTER = 0,
    NT_LOCATION_NO_HOST,         /* no router, or no "//" in the location */
    NT_LOCATION_NOT_ADDRESSES,   /* the host or the router is no dotted quad */
    NT_LOCATION_OTHER_HOST,      /* another address */
    NT_LOCATION_MORE_THAN_PATH   /* the router's address, then more than a port and a path */
};
int matchRouterLocation(const char *location, const char *router, const char **host,
                        size_t *hostLength);

/* Why an external address cannot be reached from the Internet: the
 * special-purpose blocks of the IANA IPv4 registry whose addresses are not
 * globally reachable, and multicast. kind is one word for programs
 * ("shared", "private", "loopback", "link-local", "unspecified",
 * "special-purpose"); why says it for people, with the block. */
typedef struct {
    const char *kind;
    const char *why;
} NtAddressVerdict;
/* NULL for a public address; a (static) verdict for any other. */
const NtAddressVerdict *addressVerdict(const unsigned char address[4]);

#ifdef __cplusplus
}
#endif

#endif
