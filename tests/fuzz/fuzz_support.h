/* SPDX-License-Identifier: BSD-3-Clause */
// Shared by the fuzz targets, built both by clang with libFuzzer and by the
// normal build's replay of tests/fuzz/regressions.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// A property that does not hold: says which and aborts, so that libFuzzer
// keeps the input and the replay test fails.
[[noreturn]] void propertyFailed(const char *format, ...) __attribute__((format(printf, 1, 2)));
#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            propertyFailed(__VA_ARGS__);                                                           \
    } while (0)

// inet_pton's IPv4 form: four decimal numbers 0-255, nothing else.
bool isDottedQuad(const char *text);
// A TCP port as the gateway must see it: decimal digits only, 1-65535.
bool isPort(const char *text);
// What follows the first "//" of a location up to the first ':', '/', '?',
// '#' or the end: the host an HTTP client would connect to.
std::string hostOf(const std::string &location);

// pupnp 1.8.4's ixml reads past the end of its copy of a document that
// ends inside a CDATA section (e.g. "<t><![CDATA[x\xc3"; valgrind shows it
// every time, ASan when the read reaches a red zone); 1.14.20's does the
// same (tests/integration/pupnp/ixml_valgrind.sh). That is the
// dependency's fault, out of our reach: the targets skip such documents so
// that they can look further.
bool hitsIxmlCdataOverread(const std::string &xml);

// Text of what libFuzzer hands over, NUL bytes included.
inline std::string asText(const uint8_t *data, size_t size)
{
    return std::string(reinterpret_cast<const char *>(data), size);
}
