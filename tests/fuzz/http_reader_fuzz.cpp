// SPDX-License-Identifier: BSD-3-Clause
// The description reply's framing. Input: a response as the connection
// delivers it; the first byte chooses how it is cut into reads (its low
// nibble) and whether a 500's body is read (its top bit). Whatever
// the cut, the reader must come to the same end, keep its bound and never
// read outside what it was given.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "http_reader.h"
#include "upnp_include.h"

using http_reader::ResponseReader;
using http_reader::Step;

namespace {

constexpr size_t kLimit = 1024;

struct Outcome {
    Step step;
    int status;
    int error;
    std::string body;
};

Outcome run(const uint8_t *data, size_t size, size_t piece, bool faultBodies)
{
    ResponseReader r(kLimit, faultBodies);
    Step s = Step::More;
    for (size_t at = 0; at < size && s == Step::More; at += piece) {
        const size_t n = size - at < piece ? size - at : piece;
        // A copy of exactly n bytes, so that ASan sees any read past it.
        char *exact = static_cast<char *>(malloc(n ? n : 1));
        memcpy(exact, data + at, n);
        s = r.feed(exact, n);
        free(exact);
    }
    if (s == Step::More)
        s = r.finish();
    FUZZ_CHECK(s != Step::More, "finish left the reader wanting more");
    FUZZ_CHECK(r.bodyLength() <= kLimit, "a body of %zu bytes past the bound", r.bodyLength());
    FUZZ_CHECK(r.body()[r.bodyLength()] == '\0', "a body without its NUL");
    return {s, r.status(), s == Step::Failed ? r.error() : 0,
            s == Step::Done ? std::string(r.body(), r.bodyLength()) : std::string()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cut = data[0] % 16 + 1;
    const bool faultBodies = data[0] & 0x80;
    data++;
    size--;
    const Outcome whole = run(data, size, size ? size : 1, faultBodies);
    const Outcome bytes = run(data, size, 1, faultBodies);
    const Outcome pieces = run(data, size, cut, faultBodies);
    for (const Outcome *o : {&bytes, &pieces}) {
        FUZZ_CHECK(o->step == whole.step && o->status == whole.status && o->error == whole.error &&
                       o->body == whole.body,
                   "cut into reads of %zu: step %d status %d error %d body %zu bytes; whole: step %d "
                   "status %d error %d body %zu bytes",
                   o == &bytes ? size_t{1} : cut, static_cast<int>(o->step), o->status, o->error,
                   o->body.size(), static_cast<int>(whole.step), whole.status, whole.error, whole.body.size());
    }
    if (whole.step == Step::Failed)
        FUZZ_CHECK(whole.error == UPNP_E_BAD_RESPONSE || whole.error == UPNP_E_BAD_HTTPMSG ||
                       whole.error == UPNP_E_OUTOF_BOUNDS || whole.error == UPNP_E_OUTOF_MEMORY,
                   "failed with %d", whole.error);
    return 0;
}
