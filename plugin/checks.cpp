// Checks on values that come from the LAN or from the device's
// configuration before the core uses, stores or publishes them.
#include <arpa/inet.h>
#include <string.h>

#include "log.h"
#include "plugin_internal.h"

bool readDottedQuad(const char *text, unsigned char out[4])
{
    // inet_pton's form only: four decimal numbers 0-255, no leading zeros,
    // signs, blanks, base prefixes or trailing text. inet_aton's octal and
    // hexadecimal readings are exactly where two parsers of one address
    // disagree.
    struct in_addr addr;
    if (!text || inet_pton(AF_INET, text, &addr) != 1)
        return false;
    if (out)
        memcpy(out, &addr.s_addr, 4);
    return true;
}

bool isDottedQuad(const char *text)
{
    return readDottedQuad(text, nullptr);
}

int readPort(const char *text)
{
    if (!text || !*text)
        return 0;
    long value = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return 0;
        value = value * 10 + (*p - '0');
        if (value > kMaxPort)
            return 0;
    }
    return value >= 1 ? static_cast<int>(value) : 0;
}

bool splitLocation(const char *location, const char **host, size_t *hostLength, bool *restValid)
{
    const char *start = location ? strstr(location, "//") : nullptr;
    if (!start)
        return false;
    start += 2;
    size_t len = strcspn(start, ":/");
    *host = start;
    *hostLength = len;
    const char *rest = start + len;
    *restValid = false;
    if (*rest == ':') {
        const char *digits = ++rest;
        rest += strspn(rest, "0123456789");
        char port[8];
        size_t n = static_cast<size_t>(rest - digits);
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

const char *shownText(const char *text, char *buf, size_t size)
{
    // Values from the LAN go into the log: printable ASCII only, bounded.
    if (!text)
        return "(null)";
    size_t room = size - 4; // for "..." and the NUL
    size_t i = 0;
    for (; text[i] && i < room; ++i)
        buf[i] = text[i] >= 0x20 && text[i] < 0x7f ? text[i] : '?';
    if (text[i])
        memcpy(buf + i, "...", 4);
    else
        buf[i] = '\0';
    return buf;
}

bool addressAccepted(const char *value, const char *from)
{
    if (!*value || isDottedQuad(value))
        return true;
    char shown[kShownText];
    ntLog(LOG_WARNING, "Ignoring external IP address from %s, not an IPv4 address: %s", from,
          shownText(value, shown, sizeof shown));
    return false;
}
