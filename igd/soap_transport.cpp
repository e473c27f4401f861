// SPDX-License-Identifier: BSD-3-Clause
// The SOAP request's transport, in a file of its own so that tests can
// replace it at link time (soap_client.h).
#include "http_exchange.h"
#include "soap_client.h"
#include "upnp_include.h"

namespace {

// A transport's code as UpnpSendAction gives it for the same failure.
int asPupnpCode(int rc)
{
    switch (rc) {
    case UPNP_E_BAD_RESPONSE: // a head that is not HTTP
        return UPNP_E_BAD_HTTPMSG;
    case UPNP_E_SOCKET_READ: // a reset: pupnp's read fails with this
        return UPNP_E_SOCKET_ERROR;
    default:
        return rc;
    }
}

} // namespace

extern "C" int soapTransport(int handle, const char *url, const char *method, const char *headers,
                             const char *body, size_t bodyLength, long long deadlineMs, bool (*stop)(void),
                             http_reader::ResponseReader *reader)
{
    (void)handle;
    return asPupnpCode(http_exchange::exchange(url, method, headers, body, bodyLength, deadlineMs, stop, *reader));
}
