/* Checks and cuts of values from the LAN, shared by the plug-in and the
 * inspection tool so that both judge a gateway by the same rules. C, so the
 * tool (a C program) compiles it too; the plug-in keeps these hidden. */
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
/* The host text of a location: from "//" to the first ":" or "/" (false
 * when there is no "//"); *restValid says whether what follows is nothing
 * but ":port" (1-65535) and a path beginning with "/". */
bool splitLocation(const char *location, const char **host, size_t *hostLength,
                   bool *restValid);
/* text made fit for a log line or a terminal: printable ASCII (others as
 * "?"), at most size - 4 characters, "..." when cut; buf holds size bytes
 * (size > 4). NULL gives "(null)". */
const char *shownText(const char *text, char *buf, size_t size);

#ifdef __cplusplus
}
#endif

#endif
