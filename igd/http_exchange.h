// SPDX-License-Identifier: BSD-3-Clause
// One HTTP exchange with the gateway, with bounds of our own: a numeric
// host (no name look-up that could block), a URL that cannot change the
// request, one deadline for connect, send and every read, the reply read
// by ResponseReader with its bounds, and a stop asked every 100 ms while
// the gateway keeps us waiting. The description's GET and every SOAP
// action go through it.
//
// Return conventions: pupnp's codes (UPNP_E_SUCCESS, or the negative code
// of the step that failed).
#pragma once

#include <stddef.h>

#include "http_reader.h"

namespace http_exchange {

// pupnp's own budget for a request (UPNP_TIMEOUT, HTTP_DEFAULT_TIMEOUT),
// here for the whole exchange, connect included.
constexpr int kBudgetMs = 30 * 1000;

// How often a wait asks whether to stop: a stop should not wait on a
// gateway that drips or never answers.
constexpr int kStopPollMs = 100;

// Sends "METHOD path HTTP/1.1", HOST (the URL's own authority), then
// headers (whole lines, each ended by CRLF; may be NULL), an empty line and
// body (bodyLength bytes; may be NULL), and reads the reply into reader.
// UPNP_E_INVALID_URL for a URL that is not http:// with a dotted-quad host,
// then ":port" (1-65535) or nothing, then nothing or a path beginning with
// "/" (splitHostPort, lan_checks.h), or that holds blanks, control bytes or
// bytes past 0x7e; UPNP_E_TIMEDOUT once
// deadlineMs (CLOCK_MONOTONIC milliseconds, from nowMs) has passed;
// UPNP_E_CANCELED once stop (when not NULL) says true; the reader's code
// for a reply it cannot frame; UPNP_E_SOCKET_CONNECT, _WRITE or _READ.
int exchange(const char *url, const char *method, const char *headers, const char *body,
             size_t bodyLength, long long deadlineMs, bool (*stop)(void),
             http_reader::ResponseReader &reader);

long long nowMs();

} // namespace http_exchange
