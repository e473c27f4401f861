/* SPDX-License-Identifier: BSD-3-Clause */
/* Checks and cuts of values that come from the LAN or the bus, before the
 * tool prints them. The rules a gateway is judged by are the plug-in's own
 * (common/lan_checks.c, compiled into both). */
#include <string.h>
#include <strings.h>

#include "tool.h"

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
    char buf[NT_SHOWN_LOCATION];
    if (size > sizeof buf)
        size = sizeof buf;
    jsonString(out, text ? shownText(text, buf, size) : NULL);
}

const char *readProtocolWord(const char *text)
{
    static const char *const words[] = {NT_PROTOCOL_UPNP, NT_PROTOCOL_PCP, NT_PROTOCOL_NATPMP, ""};
    size_t i;
    if (!text)
        return NULL;
    for (i = 0; i < sizeof words / sizeof words[0]; ++i)
        if (strcmp(text, words[i]) == 0)
            return words[i];
    return NULL;
}
