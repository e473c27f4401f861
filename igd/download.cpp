// SPDX-License-Identifier: BSD-3-Clause
// Fetching a device description with bounds of our own. pupnp's
// UpnpDownloadXmlDoc keeps a chunked or close-delimited body whole for its
// 30 s, so a host on the router's address could stream hundreds of
// megabytes into the daemon. Its UpnpOpenHttpGet family is no way round
// that: 1.8.4's GET sends heap bytes in the Host header, and GetEx sends a
// Range header and, in 1.14.20, leaks the socket of a reply whose headers
// it cannot parse. So the GET is ours, one http_exchange.
#include "download.h"
#include "http_exchange.h"

extern "C" int downloadDescription(const char *url, bool (*stop)(void), IXML_Document **doc)
{
    if (!url || !doc)
        return UPNP_E_INVALID_PARAM;
    *doc = nullptr;
    http_reader::ResponseReader reader(kDescriptionLimit);
    int rc = http_exchange::exchange(url, "GET", "CONNECTION: close\r\n"
                                     "USER-AGENT: Linux, UPnP/1.0, libnat_traversal/" NAT_TRAVERSAL_VERSION "\r\n",
                                     nullptr, 0, http_exchange::nowMs() + http_exchange::kBudgetMs, stop, reader);
    if (rc != UPNP_E_SUCCESS)
        return rc;
    // As UpnpDownloadXmlDoc: another status is the wrong document, the
    // content type is not checked (routers send application/octet-stream
    // and worse), and an empty body is not a document.
    if (reader.status() != 200)
        return UPNP_E_INVALID_URL;
    if (reader.bodyLength() == 0)
        return UPNP_E_INVALID_DESC;
    rc = ixmlParseBufferEx(reader.body(), doc);
    if (rc == IXML_SUCCESS)
        return UPNP_E_SUCCESS;
    *doc = nullptr;
    return rc == IXML_INSUFFICIENT_MEMORY ? UPNP_E_OUTOF_MEMORY : UPNP_E_INVALID_DESC;
}
