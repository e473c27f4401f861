/* SPDX-License-Identifier: BSD-3-Clause */
#include "lan_checks.h"

#include <arpa/inet.h>
#include <string.h>

/* Cuts URL text into host and port, parses dotted quads, and sorts four-byte addresses by a table
   of special blocks. The pieces meet in matchRouterLocation: splitHostPort cuts the location,
   readDottedQuad parses the cut host and the router, and the four bytes are compared. Nothing is
   allocated and no state is kept: results point into the caller's string, the caller's buffer or a
   static table, so a cut host lives only as long as its URL. */
bool readDottedQuad(const char *text, unsigned char out[4])
{
    /* inet_pton's form only: four decimal numbers 0-255, no leading zeros,
     * signs, blanks, base prefixes or trailing text. inet_aton's octal and
     * hexadecimal readings are exactly where two parsers of one address
     * disagree. */
    struct in_addr addr;
    if (!text || inet_pton(AF_INET, text, &addr) != 1)
        return false;
    /* Written only after a full parse, so on false the caller's bytes keep what they held. */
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
        /* Tested after each digit, so value never passes 655359 and cannot overflow, however long
           the text. */
        if (value > 65535)
            return 0;
    }
    /* "0" ends here as 0, the same answer as for bad text; leading zeros pass, so "0080" gives 80. */
    return value >= 1 ? (int)value : 0;
}

int splitHostPort(const char *url, NtHostPort *out)
{
    const char *start = url ? strstr(url, "//") : NULL;
    const char *rest;
    if (!start)
        return NT_URL_NO_AUTHORITY;
    start += 2;
    out->host = start;
    out->hostLength = strcspn(start, ":/");
    out->port = 0;
    rest = start + out->hostLength;
    out->rest = rest;
    if (*rest == ':') {
        const char *digits = ++rest;
        long value = 0;
        /* Stops counting past 65535: no overflow, however many digits. */
        for (; *rest >= '0' && *rest <= '9'; ++rest)
            if (value <= 65535)
                value = value * 10 + (*rest - '0');
        out->rest = rest;
        /* The first test catches a ":" with no digit after it. host and rest are already set, so
           the caller can still use the host; port stays 0. */
        if (rest == digits || value < 1 || value > 65535)
            return NT_URL_BAD_PORT;
        out->port = (int)value;
    }
    return *rest == '\0' || *rest == '/' ? NT_URL_OK : NT_URL_MORE_THAN_PATH;
}

int matchRouterLocation(const char *location, const char *router, const char **host,
                        size_t *hostLength)
{
    char text[16];
    unsigned char a[4], b[4];
    NtHostPort parts;
    int cut;
    *host = NULL;
    *hostLength = 0;
    if (!router || !*router)
        return NT_LOCATION_NO_HOST;
    /* Only a missing host ends the match here. A bad port or tail waits until the addresses are
       compared, so another host is reported as such even when its port is bad too. */
    cut = splitHostPort(location, &parts);
    if (cut == NT_URL_NO_AUTHORITY)
        return NT_LOCATION_NO_HOST;
    *host = parts.host;
    *hostLength = parts.hostLength;
    /* Longer than "255.255.255.255" is no dotted quad. */
    if (*hostLength >= sizeof text)
        return NT_LOCATION_NOT_ADDRESSES;
    memcpy(text, *host, *hostLength);
    text[*hostLength] = '\0';
    if (!readDottedQuad(text, a) || !readDottedQuad(router, b))
        return NT_LOCATION_NOT_ADDRESSES;
    if (memcmp(a, b, sizeof a) != 0)
        return NT_LOCATION_OTHER_HOST;
    return cut == NT_URL_OK ? NT_LOCATION_IS_ROUTER : NT_LOCATION_MORE_THAN_PATH;
}

const char *shownText(const char *text, char *buf, size_t size)
{
    size_t room = size - 4; /* for "..." and the NUL */
    size_t i = 0;
    if (!text)
        return "(null)";
    /* Bytes from 0x80 up become "?" whether char is signed or not: they are either negative or
       above 0x7e. */
    for (; text[i] && i < room; ++i)
        buf[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
    /* Text is left only when the room ran out: with size 68, 64 characters are kept and "..." with
       its NUL fills bytes 64 to 67. */
    if (text[i])
        memcpy(buf + i, "...", 4);
    else
        buf[i] = '\0';
    return buf;
}

const NtAddressVerdict *addressVerdict(const unsigned char a[4])
{
    /* Most specific first: the first block that holds the address decides;
     * a NULL kind is a globally reachable exception inside a wider block. */
    static const struct {
        unsigned char net[4];
        unsigned bits;
        NtAddressVerdict verdict;
    } blocks[] = {
        {{0, 0, 0, 0}, 32, {"unspecified", "unspecified (0.0.0.0)"}},
        {{0, 0, 0, 0}, 8, {"special-purpose", "\"this network\" (0.0.0.0/8)"}},
        {{10, 0, 0, 0}, 8, {"private", "private (10.0.0.0/8)"}},
        {{100, 64, 0, 0}, 10, {"shared", "shared address space of a carrier-grade NAT (100.64.0.0/10)"}},
        {{127, 0, 0, 0}, 8, {"loopback", "loopback (127.0.0.0/8)"}},
        {{169, 254, 0, 0}, 16, {"link-local", "link-local (169.254.0.0/16)"}},
        {{172, 16, 0, 0}, 12, {"private", "private (172.16.0.0/12)"}},
        {{192, 0, 0, 9}, 32, {NULL, NULL}},
        {{192, 0, 0, 10}, 32, {NULL, NULL}},
        {{192, 0, 0, 0}, 24, {"special-purpose", "IETF protocol assignments (192.0.0.0/24)"}},
        {{192, 0, 2, 0}, 24, {"special-purpose", "documentation (192.0.2.0/24)"}},
        {{192, 88, 99, 0}, 24, {"special-purpose", "deprecated 6to4 relay anycast (192.88.99.0/24)"}},
        {{192, 168, 0, 0}, 16, {"private", "private (192.168.0.0/16)"}},
        {{198, 18, 0, 0}, 15, {"special-purpose", "benchmarking (198.18.0.0/15)"}},
        {{198, 51, 100, 0}, 24, {"special-purpose", "documentation (198.51.100.0/24)"}},
        {{203, 0, 113, 0}, 24, {"special-purpose", "documentation (203.0.113.0/24)"}},
        {{224, 0, 0, 0}, 4, {"special-purpose", "multicast (224.0.0.0/4)"}},
        {{255, 255, 255, 255}, 32, {"special-purpose", "limited broadcast (255.255.255.255)"}},
        {{240, 0, 0, 0}, 4, {"special-purpose", "reserved (240.0.0.0/4)"}},
    };
    unsigned long address = (unsigned long)a[0] << 24 | (unsigned long)a[1] << 16 |
                            (unsigned long)a[2] << 8 | a[3];
    size_t i;
    for (i = 0; i < sizeof blocks / sizeof blocks[0]; ++i) {
        const unsigned char *n = blocks[i].net;
        unsigned long net = (unsigned long)n[0] << 24 | (unsigned long)n[1] << 16 |
                            (unsigned long)n[2] << 8 | n[3];
        unsigned long mask = 0xffffffffUL << (32 - blocks[i].bits) & 0xffffffffUL;
        if ((address & mask) == net)
            return blocks[i].verdict.kind ? &blocks[i].verdict : NULL;
    }
    return NULL;
}
