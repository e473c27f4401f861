// SPDX-License-Identifier: BSD-3-Clause
// One bounded HTTP exchange (http_exchange.h). pupnp's own exchanges keep
// a chunked or close-delimited body whole for their 30 s and cannot be
// stopped; its GET family sends heap bytes in Host on 1.8.4. So the
// requests are ours.
#include "http_exchange.h"

#include <errno.h>
#include <netdb.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "lan_checks.h"
#include "upnp_include.h"

namespace http_exchange {
namespace {

using http_reader::ResponseReader;
using http_reader::Step;

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Until the socket is ready for events or the deadline passes: 1 ready, 0
// timed out, -1 failed, -2 stop (when not NULL) said true.
int waitFor(int fd, short events, long long deadline, bool (*stop)(void))
{
    for (;;) {
        if (stop && stop())
            return -2;
        const long long left = deadline - nowMs();
        if (left <= 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        const int rc = poll(&p, 1, left > kStopPollMs ? kStopPollMs : static_cast<int>(left));
        if (rc > 0)
            return 1;
        if (rc < 0 && errno != EINTR)
            return -1;
    }
}

// A wait's result as pupnp's code for the step it was in.
int waitFailed(int ready, int failure)
{
    return ready == 0 ? UPNP_E_TIMEDOUT : ready == -2 ? UPNP_E_CANCELED : failure;
}

// The parts of an http:// URL we send: authority (for Host) and the path
// with its query. Spaces, control bytes and anything past 0x7e are refused
// anywhere, so that a URL cannot add a header or a second request; the host
// and port are cut by the LAN checks' one parser (splitHostPort), and the
// host must be a dotted quad, as the router's address is.
struct Target {
    char host[16];
    char port[6];
    const char *authority;
    size_t authorityLength;
    const char *path;
    size_t pathLength;
};

bool parseUrl(const char *url, Target *t)
{
    for (const char *c = url; *c; c++)
        if (static_cast<unsigned char>(*c) <= 0x20 || static_cast<unsigned char>(*c) >= 0x7f)
            return false;
    NtHostPort parts;
    if (strncasecmp(url, "http://", 7) != 0 || splitHostPort(url, &parts) != NT_URL_OK ||
        parts.hostLength >= sizeof t->host)
        return false;
    memcpy(t->host, parts.host, parts.hostLength);
    t->host[parts.hostLength] = '\0';
    if (!readDottedQuad(t->host, nullptr))
        return false;
    snprintf(t->port, sizeof t->port, "%d", parts.port ? parts.port : 80);
    t->authority = parts.host;
    t->authorityLength = static_cast<size_t>(parts.rest - parts.host);
    const size_t pn = strcspn(parts.rest, "#");
    // No path: the root, as a browser asks for it.
    t->path = pn ? parts.rest : "/";
    t->pathLength = pn ? pn : 1;
    return true;
}

// A connected socket to the numeric host, or a pupnp code.
int connectTo(const Target &t, long long deadline, bool (*stop)(void), Fd *out)
{
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    struct addrinfo *ai = nullptr;
    if (getaddrinfo(t.host, t.port, &hints, &ai) != 0 || !ai)
        return UPNP_E_INVALID_URL;
    Fd fd;
    fd.fd = socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int rc = fd.fd < 0 ? -1 : connect(fd.fd, ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(ai);
    if (fd.fd < 0)
        return UPNP_E_OUTOF_SOCKET;
    if (rc != 0) {
        if (errno != EINPROGRESS)
            return UPNP_E_SOCKET_CONNECT;
        const int ready = waitFor(fd.fd, POLLOUT, deadline, stop);
        if (ready <= 0)
            return waitFailed(ready, UPNP_E_SOCKET_CONNECT);
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0)
            return UPNP_E_SOCKET_CONNECT;
    }
    out->fd = fd.fd;
    fd.fd = -1;
    return UPNP_E_SUCCESS;
}

int sendAll(int fd, const char *data, size_t length, long long deadline, bool (*stop)(void))
{
    while (length > 0) {
        const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            length -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const int ready = waitFor(fd, POLLOUT, deadline, stop);
            if (ready > 0)
                continue;
            return waitFailed(ready, UPNP_E_SOCKET_WRITE);
        }
        return UPNP_E_SOCKET_WRITE;
    }
    return UPNP_E_SUCCESS;
}

// The response read into reader until it is whole, or a pupnp code.
int receive(int fd, ResponseReader &reader, long long deadline, bool (*stop)(void))
{
    char buf[4096];
    // The reply cannot be there yet: wait first rather than read in vain.
    int ready = waitFor(fd, POLLIN, deadline, stop);
    if (ready <= 0)
        return waitFailed(ready, UPNP_E_SOCKET_READ);
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
            const Step s = reader.feed(buf, static_cast<size_t>(n));
            if (s == Step::Done)
                return UPNP_E_SUCCESS;
            if (s == Step::Failed)
                return reader.error();
            continue;
        }
        if (n == 0)
            return reader.finish() == Step::Done ? UPNP_E_SUCCESS : reader.error();
        if (errno == EINTR)
            continue;
        // A reset after the reply began is a reply cut short; before any
        // byte, no reply at all.
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return UPNP_E_SOCKET_READ;
        ready = waitFor(fd, POLLIN, deadline, stop);
        if (ready <= 0)
            return waitFailed(ready, UPNP_E_SOCKET_READ);
    }
}

} // namespace

long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int exchange(const char *url, const char *method, const char *headers, const char *body,
             size_t bodyLength, long long deadline, bool (*stop)(void), ResponseReader &reader)
{
    if (!url || !method)
        return UPNP_E_INVALID_PARAM;
    Target t;
    if (!parseUrl(url, &t))
        return UPNP_E_INVALID_URL;
    if (!headers)
        headers = "";
    // Pieces copied as they are: snprintf cost more than the rest of the
    // request together.
    const size_t methodLength = strlen(method), headersLength = strlen(headers);
    const size_t head = methodLength + 1 + t.pathLength + 17 + t.authorityLength + 2 + headersLength + 2;
    const size_t total = head + bodyLength;
    char *request = static_cast<char *>(malloc(total));
    if (!request)
        return UPNP_E_OUTOF_MEMORY;
    char *w = request;
    auto put = [&w](const char *s, size_t n) {
        memcpy(w, s, n);
        w += n;
    };
    put(method, methodLength);
    put(" ", 1);
    put(t.path, t.pathLength);
    put(" HTTP/1.1\r\nHOST: ", 17);
    put(t.authority, t.authorityLength);
    put("\r\n", 2);
    put(headers, headersLength);
    put("\r\n", 2);
    if (bodyLength)
        put(body, bodyLength);

    Fd fd;
    int rc = connectTo(t, deadline, stop, &fd);
    if (rc == UPNP_E_SUCCESS)
        rc = sendAll(fd.fd, request, total, deadline, stop);
    free(request);
    if (rc == UPNP_E_SUCCESS)
        rc = receive(fd.fd, reader, deadline, stop);
    return rc;
}

} // namespace http_exchange
