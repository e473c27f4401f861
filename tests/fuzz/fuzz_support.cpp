// SPDX-License-Identifier: BSD-3-Clause
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log.h"

// Backs the fuzz targets with a way to fail, reference checks on text, and a log function that
// formats and drops. A failed property ends the process through abort, so code after a failing
// FUZZ_CHECK does not run. The helpers keep no state between calls, except that ntLog reads its
// environment switch once.
void propertyFailed(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    fputs("PROPERTY FAILED: ", stderr);
    vfprintf(stderr, format, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

bool isDottedQuad(const char *text)
{
    struct in_addr a;
    return text && inet_pton(AF_INET, text, &a) == 1;
}

bool isPort(const char *text)
{
    if (!text || !*text)
        return false;
    // ui2's lexical form (UPnP Device Architecture 1.0, 2.3) allows leading zeros.
    long v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        // Testing after each digit keeps v at or below 655359, so a long run of digits cannot
        // overflow.
        if (v > 65535)
            return false;
    }
    // Zero gets this far, as "0" or "000", and is refused here.
    return v >= 1;
}

std::string hostOf(const std::string &location)
{
    size_t start = location.find("//");
    if (start == std::string::npos)
        return "";
    start += 2;
    size_t end = location.find_first_of(":/?#", start);
    return location.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool hitsIxmlCdataOverread(const std::string &xml)
{
    for (size_t at = xml.find("<![CDATA["); at != std::string::npos; at = xml.find("<![CDATA[", at + 1)) {
        // The search for the end starts after the nine characters of the opening mark.
        if (xml.find("]]>", at + 9) == std::string::npos)
            return true;
    }
    return false;
}

// The logging seam: every message is formatted (so its arguments are
// checked by the sanitizers) and dropped; NT_LOG_ECHO=1 prints them.
extern "C" void ntLog(int priority, const char *format, ...)
{
    static const bool echo = getenv("NT_LOG_ECHO") != nullptr;
    char line[512];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (echo)
        fprintf(stderr, "[log %d] %s\n", priority, line);
}
