/* SPDX-License-Identifier: BSD-3-Clause */
#include "lan_checks.h"

#include <arpa/inet.h>
#include <string.h>

bool readDottedQuad(const char *text, unsigned char out[4])
{
    /* inet_pton's form only: four decimal numbers 0-255, no leading zeros,
     * signs, blanks, base prefixes or trailing text. inet_aton's octal and
     * hexadecimal readings are exactly where two parsers of one address
     * disagree. */
    struct in_addr addr;
    if (!text || inet_pton(AF_INET, text, &addr) != 1)
        return false;
    if (out)
        memcpy(out, &addr.s_addr, 4);
    return true;
}

int readPort(const char *text)
{
    long value = 0;
    const char *p;
    if (!text || !*text)
        return 0;
    for (p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        if (value > 65535)
            return 0;
    }
    return value >= 1 ? (int)value : 0;
}

bool splitLocation(const char *location, const char **host, size_t *hostLength,
                   bool *restValid)
{
    const char *start = location ? strstr(location, "//") : NULL;
    const char *rest;
    size_t len;
    if (!start)
        return false;
    start += 2;
    len = strcspn(start, ":/");
    *host = start;
    *hostLength = len;
    rest = start + len;
    *restValid = false;
    if (*rest == ':') {
        const char *digits = ++rest;
        char port[8];
        size_t n;
        rest += strspn(rest, "0123456789");
        n = (size_t)(rest - digits);
        if (n == 0 || n >= sizeof port)
            return true;
        memcpy(port, digits, n);
        port[n] = '\0';
        if (readPort(port) == 0)
            return true;
    }
    *restValid = *rest == '\0' || *rest == '/';
    return true;
}

int matchRouterLocation(const char *location, const char *router, const char **host,
                        size_t *hostLength)
{
    char text[16];
    unsigned char a[4], b[4];
    bool restValid;
    *host = NULL;
    *hostLength = 0;
    if (!router || !*router || !splitLocation(location, host, hostLength, &restValid))
        return NT_LOCATION_NO_HOST;
    /* Longer than "255.255.255.255" is no dotted quad. */
    if (*hostLength >= sizeof text)
        return NT_LOCATION_NOT_ADDRESSES;
    memcpy(text, *host, *hostLength);
    text[*hostLength] = '\0';
    if (!readDottedQuad(text, a) || !readDottedQuad(router, b))
        return NT_LOCATION_NOT_ADDRESSES;
    if (memcmp(a, b, sizeof a) != 0)
        return NT_LOCATION_OTHER_HOST;
    return restValid ? NT_LOCATION_IS_ROUTER : NT_LOCATION_MORE_THAN_PATH;
}

const char *shownText(const char *text, char *buf, size_t size)
{
    size_t room = size - 4; /* for "..." and the NUL */
    size_t i = 0;
    if (!text)
        return "(null)";
    for (; text[i] && i < room; ++i)
        buf[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
    if (text[i])
        memcpy(buf + i, "...", 4);
    else
        buf[i] = '\0';
    return buf;
}
