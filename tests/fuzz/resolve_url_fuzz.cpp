// SPDX-License-Identifier: BSD-3-Clause
// resolveURL against its contract. Input: the base URL, a newline, the URL.
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "igd_internal.h"

// Builds the expected result for a base and a URL with plain string searches, then compares it
// with what resolveURL returns. The returned string belongs to the caller, so it is freed after
// the last message that prints it. NULL for either argument must give NULL.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string input = asText(data, size);
    size_t nl = input.find('\n');
    // Going through c_str() cuts at the first NUL, which is all that a function taking C strings
    // can see.
    std::string base = input.substr(0, nl).c_str();
    std::string url = nl == std::string::npos ? "" : input.substr(nl + 1).c_str();

    char *got = resolveURL(base.c_str(), url.c_str());
    // Absolute URLs are kept; relative ones get the base's scheme://host[:port].
    std::string want;
    bool wantNull = false;
    if (url.find("://") != std::string::npos) {
        want = url;
    } else {
        size_t scheme = base.find("://");
        size_t path = scheme == std::string::npos ? std::string::npos : base.find('/', scheme + 3);
        if (path == std::string::npos)
            wantNull = true;
        else
            want = base.substr(0, path) + url;
    }
    if (wantNull)
        FUZZ_CHECK(!got, "\"%s\" from a base without scheme://host/", got);
    else
        FUZZ_CHECK(got && want == got, "\"%s\" + \"%s\" gave \"%s\", not \"%s\"", base.c_str(),
                   url.c_str(), got ? got : "(null)", want.c_str());
    free(got);

    FUZZ_CHECK(!resolveURL(nullptr, url.c_str()) && !resolveURL(base.c_str(), nullptr),
               "a URL from NULL");
    return 0;
}
