/* Checks and cuts of values that come from the LAN or the bus, before the
 * tool prints them. The same rules as the plug-in's (plugin/checks.cpp),
 * written again here: the plug-in exports none of them. */
#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include "tool.h"

int readDottedQuad(const char *text, unsigned char out[4])
{
    /* inet_pton's form only: inet_aton's octal and hexadecimal readings are
     * where two parsers of one address disagree. */
    struct in_addr addr;
    if (!text || inet_pton(AF_INET, text, &addr) != 1)
        return 0;
    if (out)
        memcpy(out, &addr.s_addr, 4);
    return 1;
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

int readUi4(const char *text, unsigned long *out)
{
    /* Accumulated in 64 bits: unsigned long is 32 bits on armhf and i386. */
    unsigned long long value = 0;
    const char *p;
    if (!text || !*text)
        return -1;
    for (p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        value = value * 10 + (unsigned)(*p - '0');
        if (value > 4294967295ULL)
            return -1;
    }
    *out = (unsigned long)value;
    return 0;
}

int readBoolean(const char *text)
{
    static const char *const yes[] = {"1", "true", "yes"};
    static const char *const no[] = {"0", "false", "no"};
    size_t i;
    if (!text)
        return -1;
    for (i = 0; i < sizeof yes / sizeof yes[0]; ++i) {
        if (strcasecmp(text, yes[i]) == 0)
            return 1;
        if (strcasecmp(text, no[i]) == 0)
            return 0;
    }
    return -1;
}

int locationNamesRouter(const char *location, const char *router)
{
    const char *start = location ? strstr(location, "//") : NULL;
    const char *rest;
    char host[16];
    unsigned char a[4], b[4];
    size_t len;
    if (!start || !router)
        return 0;
    start += 2;
    len = strcspn(start, ":/");
    /* Longer than "255.255.255.255" is no dotted quad. */
    if (len >= sizeof host)
        return 0;
    memcpy(host, start, len);
    host[len] = '\0';
    if (!readDottedQuad(host, a) || !readDottedQuad(router, b) || memcmp(a, b, 4) != 0)
        return 0;
    rest = start + len;
    if (*rest == ':') {
        char port[8];
        size_t n;
        const char *digits = ++rest;
        rest += strspn(rest, "0123456789");
        n = (size_t)(rest - digits);
        if (n == 0 || n >= sizeof port)
            return 0;
        memcpy(port, digits, n);
        port[n] = '\0';
        if (!readPort(port))
            return 0;
    }
    return *rest == '\0' || *rest == '/';
}

const char *shownText(const char *text, char *buf, size_t size)
{
    size_t room = size - 4, i = 0;
    if (!text)
        return NULL;
    for (; text[i] && i < room; ++i)
        buf[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
    if (text[i])
        memcpy(buf + i, "...", 4);
    else
        buf[i] = '\0';
    return buf;
}

void jsonString(FILE *out, const char *text)
{
    const unsigned char *p;
    if (!text) {
        fputs("null", out);
        return;
    }
    fputc('"', out);
    for (p = (const unsigned char *)text; *p; ++p) {
        if (*p == '"' || *p == '\\')
            fprintf(out, "\\%c", *p);
        else if (*p < 0x20 || *p == 0x7f)
            fprintf(out, "\\u%04x", *p);
        else if (*p > 0x7f)
            /* Not known to be UTF-8: a bare byte could make the output no JSON. */
            fputc('?', out);
        else
            fputc(*p, out);
    }
    fputc('"', out);
}

void jsonShown(FILE *out, const char *text, size_t size)
{
    char buf[SHOWN_LOCATION];
    if (size > sizeof buf)
        size = sizeof buf;
    jsonString(out, shownText(text, buf, size));
}
