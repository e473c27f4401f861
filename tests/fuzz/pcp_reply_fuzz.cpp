// SPDX-License-Identifier: BSD-3-Clause
// The PCP / NAT-PMP reply decoders. Input: the first byte chooses the
// decoder (PCP MAP, NAT-PMP mapping, NAT-PMP address, announcement), the
// rest is the datagram. Whatever it holds, a decoder reads only inside it,
// writes its output only when it accepts, and what it accepts agrees with
// the request it was given.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "fuzz_support.h"
#include "pcp_wire.h"

namespace {

PcpMapRequest request()
{
    PcpMapRequest r{};
    r.lifetime = 3600;
    r.clientAddress = htonl(0xc6120002); // 198.18.0.2
    memcpy(r.nonce, "nonce-nonce!", 12);
    r.internalPort = 5000;
    r.suggestedPort = 6000;
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t which = data[0] % 5;
    const size_t n = size - 1;
    // A copy of exactly n bytes, so that ASan sees any read past it.
    uint8_t *exact = static_cast<uint8_t *>(malloc(n ? n : 1));
    memcpy(exact, data + 1, n);
    PmpReply reply;
    memset(&reply, 0xa5, sizeof reply);
    PmpReply untouched;
    memset(&untouched, 0xa5, sizeof untouched);
    const PcpMapRequest req = request();
    PmpDrop why = PmpDrop::None;
    switch (which) {
    case 0:
        why = pcpDecodeMap(exact, n, req, &reply);
        if (why == PmpDrop::None && !reply.unsupportedVersion) {
            FUZZ_CHECK(n >= kPcpMapSize && n <= kPcpMaxSize && n % 4 == 0, "PCP size %zu", n);
            FUZZ_CHECK(memcmp(exact + 24, req.nonce, 12) == 0, "nonce not ours");
            FUZZ_CHECK(reply.internalPort == req.internalPort, "internal port");
            FUZZ_CHECK(reply.result <= 13, "result %u", reply.result);
            FUZZ_CHECK(reply.result != 0 || (reply.externalPort && reply.lifetime &&
                                             reply.externalAddress),
                       "a success that grants nothing");
        } else if (why == PmpDrop::None) {
            FUZZ_CHECK(exact[0] == 0 && exact[3] == 1 && reply.result == 1, "refusal");
        }
        break;
    case 1:
    case 2: {
        const uint32_t lifetime = which == 1 ? 3600 : 0;
        why = natPmpDecodeMap(exact, n, 5000, lifetime, &reply);
        if (why == PmpDrop::None) {
            FUZZ_CHECK(n == kNatPmpMapReplySize, "NAT-PMP size %zu", n);
            FUZZ_CHECK(reply.internalPort == 5000 && reply.result <= 5, "fields");
            FUZZ_CHECK(lifetime == 0 || reply.result != 0 || (reply.externalPort && reply.lifetime),
                       "a success that grants nothing");
        }
        break;
    }
    case 3:
        why = natPmpDecodeAddress(exact, n, &reply);
        if (why == PmpDrop::None)
            FUZZ_CHECK(n == kNatPmpAddressReplySize && reply.result <= 5, "address reply");
        break;
    default:
        why = pmpDecodeAnnouncement(exact, n, &reply);
        if (why == PmpDrop::None)
            FUZZ_CHECK(reply.result == 0 && (reply.version == 0 || reply.version == 2),
                       "announcement");
        break;
    }
    FUZZ_CHECK(why < PmpDrop::Count, "drop kind");
    FUZZ_CHECK(pmpDropText(why)[0] != '\0', "drop text");
    if (why != PmpDrop::None)
        FUZZ_CHECK(memcmp(&reply, &untouched, sizeof reply) == 0, "output written on a drop");
    free(exact);
    return 0;
}
