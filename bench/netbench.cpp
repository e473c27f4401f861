// SPDX-License-Identifier: BSD-3-Clause
// nt-netbench: the measuring end of scripts/bench, run only inside the
// bench's network namespaces (it speaks SSDP, which is multicast).
//
//   nt-netbench list LOCATION        our getPortMappings once, timed (pupnp
//                                    up and the description read before;
//                                    timed from outside, the whole program)
//   nt-netbench add LOCATION PORT    our addPortMapping once, timed (then
//                                    deleted, not timed)
//   nt-netbench exec OUT -- CMD...   CMD with its output into OUT, timed
//   nt-netbench bare LOCATION PORT   the plug-in's setup exchanges made
//                                    with bare sockets, each timed
//
// Each prints one line of KEY=VALUE pairs (times in microseconds) on stdout.
// CPU is the process's (list: every thread's, over the call), or the
// child's user+system time (exec).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <upnp.h>

#include "nat_traversal.h"

namespace {

// Takes one measurement per run, in the mode main picks from the arguments. The list and add modes
// bring pupnp up, look up the service, and read the wall and CPU clocks right around a single
// plug-in call, so that setup and teardown stay outside the figures. The exec mode times a forked
// child instead. The bare mode leaves pupnp aside: it builds its requests with soap, action and
// http, cuts the run into laps with Steps, and has a second thread answer the gateway's events. A
// setup step that fails ends the program with exit 1 before a result line is printed.
long long usNow(clockid_t clock)
{
    timespec t;
    clock_gettime(clock, &t);
    // Nanoseconds are cut, not rounded: 2 s and 1999 ns give 2000001.
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

// Exits without undoing anything, so a call between pupnpUp and pupnpDown leaves the teardown to
// the end of the process. Being noreturn, it lets callers use the checked value straight after.
[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "nt-netbench: %s\n", what);
    exit(1);
}

// Registering a client takes a callback; these measurements need nothing from the events, so it
// ignores them.
int onEvent(Upnp_EventType, const void *, void *) { return 0; }

// pupnp up on the bench's interface and a client registered, as the host
// and the plug-in have them; the handle.
int pupnpUp(void)
{
    const char *ifname = getenv("NT_DEV_IF");
    // Both variables must be set before pupnp starts, since starting it already opens sockets on
    // the interface.
    if (!ifname || !getenv("NT_GW_EXEC"))
        die("only inside the bench's namespaces (NT_DEV_IF, NT_GW_EXEC)");
    // Port 0 leaves the choice of a listening port to pupnp.
    int rc = UpnpInit2(ifname, 0);
    if (rc != UPNP_E_SUCCESS) {
        fprintf(stderr, "nt-netbench: UpnpInit2(%s) failed: %d\n", ifname, rc);
        exit(1);
    }
    // What the host daemon sets: a listing entry of a real router is small,
    // its description may not be.
    UpnpSetMaxContentLength(256 * 1024);
    int handle = -1;
    if (UpnpRegisterClient(onEvent, nullptr, &handle) != UPNP_E_SUCCESS)
        die("UpnpRegisterClient failed");
    return handle;
}

// The WANIPConnection:1 service at the location (the description read).
UpnpServiceDesc *serviceAt(const char *location)
{
    // findUpnpService takes a discovery result, so one is made up with just the Location filled
    // in. It is deleted before the result is checked, which covers the failing path too. The
    // caller owns the returned service and hands it to pupnpDown.
    UpnpDiscovery *d = UpnpDiscovery_new();
    UpnpDiscovery_strcpy_Location(d, location);
    UpnpServiceDesc *svc =
        findUpnpService(d, "urn:schemas-upnp-org:service:WANIPConnection:1", nullptr);
    UpnpDiscovery_delete(d);
    if (!svc)
        die("no WANIPConnection:1 at the location");
    return svc;
}

// The client is unregistered while the library is still up; after UpnpFinish the handle means
// nothing.
void pupnpDown(int handle, UpnpServiceDesc *svc)
{
    freeUpnpService(svc);
    UpnpUnRegisterClient(handle);
    UpnpFinish();
}

int list(const char *location)
{
    int handle = pupnpUp();
    UpnpServiceDesc *svc = serviceAt(location);
    // The process clock adds up the CPU time of all threads, pupnp's workers included, so cpu_us
    // can exceed wall_us when several run at once.
    long long w0 = usNow(CLOCK_MONOTONIC), c0 = usNow(CLOCK_PROCESS_CPUTIME_ID);
    PortMappingNode *list = getPortMappings(handle, svc);
    long long w1 = usNow(CLOCK_MONOTONIC), c1 = usNow(CLOCK_PROCESS_CPUTIME_ID);
    int n = 0;
    while (list) {
        // The successor is read before the node is freed. The entry is released separately, ahead
        // of the node that points to it.
        PortMappingNode *next = list->next;
        freePortMapping(list->entry);
        free(list);
        list = next;
        n++;
    }
    pupnpDown(handle, svc);
    printf("entries=%d wall_us=%lld cpu_us=%lld\n", n, w1 - w0, c1 - c0);
    return 0;
}

int add(const char *location, const char *port)
{
    const char *devIp = getenv("NT_DEV_IP");
    if (!devIp)
        die("only inside the bench's namespaces (NT_DEV_IP)");
    int handle = pupnpUp();
    UpnpServiceDesc *svc = serviceAt(location);
    // The entry's members take writable char pointers, so these are arrays and strings rather than
    // literals. They must outlive both the add and the delete below, as the entry only points at
    // them.
    char empty[] = "", tcp[] = "TCP", one[] = "1", zero[] = "0", desc[] = "nt-netbench";
    std::string p = port, client = devIp;
    // The same text serves as external and internal port.
    PortMappingEntry e{empty, &p[0], tcp, &p[0], &client[0], one, desc, zero};
    long long w0 = usNow(CLOCK_MONOTONIC), c0 = usNow(CLOCK_PROCESS_CPUTIME_ID);
    int rc = addPortMapping(handle, svc, &e, 1);
    long long w1 = usNow(CLOCK_MONOTONIC), c1 = usNow(CLOCK_PROCESS_CPUTIME_ID);
    // Deleting after a refused add could remove a mapping that was there before under the same
    // port and protocol.
    if (rc == 0)
        (void)deletePortMapping(handle, svc, &e);
    pupnpDown(handle, svc);
    printf("rc=%d wall_us=%lld cpu_us=%lld\n", rc, w1 - w0, c1 - c0);
    return 0;
}

// Forks, runs the command with both output streams in one file, and takes the child's resource
// usage from wait4. It returns 0 even when the command failed: the outcome is in the printed rc.
int execTimed(const char *out, char **argv)
{
    long long w0 = usNow(CLOCK_MONOTONIC);
    pid_t pid = fork();
    if (pid < 0)
        die("fork failed");
    if (pid == 0) {
        FILE *f = freopen(out, "w", stdout);
        // The child leaves with _exit so that stdio buffers copied from the parent are not flushed
        // twice. 126 means the output could not be set up, 127 that the command could not be
        // started.
        if (!f || dup2(fileno(stdout), 2) < 0)
            _exit(126);
        execvp(argv[0], argv);
        _exit(127);
    }
    int status = 0;
    rusage ru;
    if (wait4(pid, &status, 0, &ru) != pid)
        die("wait4 failed");
    long long w1 = usNow(CLOCK_MONOTONIC);
    // User and system time are added in microseconds: 1 s 200000 us plus 0 s 50000 us gives
    // 1250000.
    long long cpu = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000LL + ru.ru_utime.tv_usec +
                    ru.ru_stime.tv_usec;
    // A child ended by a signal is reported as 128, without the signal's number.
    printf("rc=%d wall_us=%lld cpu_us=%lld\n", WIFEXITED(status) ? WEXITSTATUS(status) : 128,
           w1 - w0, cpu);
    return 0;
}

// ---------------------------------------------------------------- bare

struct Url {
    std::string host;
    int port = 80;
    std::string path;
};

Url parseUrl(const std::string &u)
{
    Url r;
    size_t p = u.find("://");
    if (p == std::string::npos)
        die("not a URL");
    size_t h = p + 3, slash = u.find('/', h);
    std::string hostport = u.substr(h, slash == std::string::npos ? std::string::npos : slash - h);
    r.path = slash == std::string::npos ? "/" : u.substr(slash);
    size_t colon = hostport.find(':');
    r.host = hostport.substr(0, colon);
    if (colon != std::string::npos)
        r.port = atoi(hostport.c_str() + colon + 1);
    return r;
}

// One exchange on its own connection, as pupnp makes them: the whole answer,
// read until the gateway closes. Returns the HTTP status, -1 on failure.
int http(const Url &base, const std::string &method, const std::string &path,
         const std::string &headers, const std::string &body, std::string *reply)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(base.port));
    // The host must be a numeric IPv4 address, as inet_pton looks up no names. The descriptor is
    // tested first, so connect is not reached without one.
    if (fd < 0 || inet_pton(AF_INET, base.host.c_str(), &a.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // The extra headers are pasted in just before Content-Length, so they must be empty or end
    // each line with CRLF. "Connection: close" is what lets the read loop below take end of file
    // as the end of the answer.
    std::string req = method + " " + path + " HTTP/1.1\r\nHOST: " + base.host + ":" +
                      std::to_string(base.port) + "\r\nConnection: close\r\n" + headers +
                      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
        close(fd);
        return -1;
    }
    reply->clear();
    char buf[8192];
    ssize_t n;
    pollfd p{fd, POLLIN, 0};
    // The ten seconds bound each wait, not the whole exchange. After a timeout the bytes received
    // so far are still judged by their status line.
    while (poll(&p, 1, 10000) == 1 && (n = read(fd, buf, sizeof buf)) > 0)
        reply->append(buf, static_cast<size_t>(n));
    close(fd);
    // Both prefixes are nine characters long, so the status starts at offset 9: "HTTP/1.1 200 OK"
    // gives 200. An empty or shorter reply matches neither and fails.
    if (reply->compare(0, 9, "HTTP/1.1 ") != 0 && reply->compare(0, 9, "HTTP/1.0 ") != 0)
        return -1;
    return atoi(reply->c_str() + 9);
}

// Returns the text between the first open marker at or after from and the next close marker. A
// missing marker and an empty element both give "", so callers cannot tell them apart.
std::string between(const std::string &s, const std::string &open, const std::string &close,
                    size_t from = 0)
{
    size_t a = s.find(open, from);
    if (a == std::string::npos)
        return "";
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? "" : s.substr(a, b - a);
}

const char kIP1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The arguments go into the body unescaped, so they must already be well-formed XML elements.
std::string soap(const std::string &action, const std::string &args)
{
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
           action + " xmlns:u=\"" + kIP1 + "\">" + args + "</u:" + action + "></s:Body></s:Envelope>";
}

// The action name appears in both the SOAPACTION header and the body's element; taking both from
// one parameter keeps them equal.
int action(const Url &base, const std::string &path, const std::string &name,
           const std::string &args, std::string *reply)
{
    return http(base, "POST", path,
                "CONTENT-TYPE: text/xml; charset=\"utf-8\"\r\nSOAPACTION: \"" + std::string(kIP1) +
                    "#" + name + "\"\r\n",
                soap(name, args), reply);
}

// Answers every NOTIFY with 200, as a control point must, so the gateway's
// initial event costs it nothing extra.
void serveCallbacks(int listener)
{
    for (;;) {
        // Connections are served one at a time. The loop ends when accept fails, which bare()
        // brings about by shutting the listener down.
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            return;
        char buf[4096];
        pollfd p{c, POLLIN, 0};
        std::string in;
        ssize_t n;
        while (in.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 2000) == 1 &&
               (n = read(c, buf, sizeof buf)) > 0)
            in.append(buf, static_cast<size_t>(n));
        // The first letter is left out so that one pattern fits either case of it. Both patterns
        // are 14 characters long, hence the offset used for the number.
        size_t cl = in.find("ONTENT-LENGTH:");
        if (cl == std::string::npos)
            cl = in.find("ontent-Length:");
        size_t want = cl == std::string::npos ? 0 : strtoul(in.c_str() + cl + 14, nullptr, 10);
        // Part of the body may have arrived with the headers: with 500 bytes read and the blank
        // line found at 196, 300 body bytes are already here.
        size_t have = in.find("\r\n\r\n") == std::string::npos ? 0 : in.size() - in.find("\r\n\r\n") - 4;
        // The body is drained before the answer, because closing a socket with unread data can
        // reset the connection and lose the 200.
        while (have < want && poll(&p, 1, 2000) == 1 && (n = read(c, buf, sizeof buf)) > 0)
            have += static_cast<size_t>(n);
        static const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, ok, sizeof ok - 1);
        close(c);
    }
}

// A lap timer: each mark charges the time since the previous one, or since construction, to the
// given name. The laps leave no gaps, so the work between two exchanges counts toward the later
// one.
struct Steps {
    std::vector<std::pair<std::string, long long>> done;
    long long t = usNow(CLOCK_MONOTONIC);
    void mark(const char *name)
    {
        long long now = usNow(CLOCK_MONOTONIC);
        done.emplace_back(name, now - t);
        t = now;
    }
};

// Walks through search, description, address query, subscription, listing and mapping in that
// order, since each needs what an earlier one found. An exchange that fails ends the program,
// except in the listing, where a refusal marks the end.
int bare(const char *location, const char *port)
{
    const char *devIp = getenv("NT_DEV_IP");
    if (!devIp || !getenv("NT_GW_EXEC"))
        die("only inside the bench's namespaces (NT_DEV_IP, NT_GW_EXEC)");
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la{};
    la.sin_family = AF_INET;
    inet_pton(AF_INET, devIp, &la.sin_addr);
    socklen_t len = sizeof la;
    // The port in la is still 0, so the kernel picks one; getsockname writes it back for the
    // CALLBACK header further down.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&la), sizeof la) < 0 ||
        listen(listener, 16) < 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&la), &len) < 0)
        die("cannot listen for events");
    // The listener is up and served before the lap timer starts and before SUBSCRIBE, as the
    // gateway may send its first event at once.
    std::thread(serveCallbacks, listener).detach();

    Steps s;
    // M-SEARCH, as pupnp words it, and the first answer for that target.
    int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in g{};
    g.sin_family = AF_INET;
    g.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &g.sin_addr);
    const std::string st = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
    std::string ms = "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\n"
                     "MX: 1\r\nST: " + st + "\r\n\r\n";
    if (u < 0 || sendto(u, ms.data(), ms.size(), 0, reinterpret_cast<sockaddr *>(&g), sizeof g) < 0)
        die("cannot send M-SEARCH");
    std::string found;
    char buf[2048];
    pollfd p{u, POLLIN, 0};
    // Answers that do not name the target are skipped, and five seconds without a datagram end the
    // wait. An empty result then fails the comparison with the expected location.
    while (found.empty() && poll(&p, 1, 5000) == 1) {
        ssize_t n = recv(u, buf, sizeof buf - 1, 0);
        if (n <= 0)
            break;
        std::string a(buf, static_cast<size_t>(n));
        if (a.find(st) != std::string::npos) {
            found = between(a, "LOCATION: ", "\r\n");
            if (found.empty())
                found = between(a, "Location: ", "\r\n");
        }
    }
    close(u);
    if (found != location)
        die("no search answer with the expected LOCATION");
    s.mark("search");

    Url base = parseUrl(location);
    std::string r;
    if (http(base, "GET", base.path, "", "", &r) != 200)
        die("description download failed");
    // The offset found here is where the searches for the URLs start, so that an earlier service's
    // URLs are not picked up.
    size_t svc = r.find(std::string("<serviceType>") + kIP1 + "</serviceType>");
    if (svc == std::string::npos)
        die("no WANIPConnection:1 in the description");
    // The service element's own URLs (relative ones are made absolute the
    // way the plug-in does: against the description's scheme://host:port).
    std::string control = parseUrl("http://x" + between(r, "<controlURL>", "</controlURL>", svc)).path;
    std::string events = parseUrl("http://x" + between(r, "<eventSubURL>", "</eventSubURL>", svc)).path;
    s.mark("description");

    if (action(base, control, "GetExternalIPAddress", "", &r) != 200)
        die("GetExternalIPAddress failed");
    s.mark("GetExternalIPAddress");

    char cb[64];
    inet_ntop(AF_INET, &la.sin_addr, cb, sizeof cb);
    if (http(base, "SUBSCRIBE", events,
             "CALLBACK: <http://" + std::string(cb) + ":" + std::to_string(ntohs(la.sin_port)) +
                 "/>\r\nNT: upnp:event\r\nTIMEOUT: Second-1801\r\n",
             "", &r) != 200)
        die("SUBSCRIBE failed");
    // The subscription id is looked for in two spellings. If neither is there it stays empty, and
    // the UNSUBSCRIBE at the end is left out.
    std::string sid = between(r, "SID: ", "\r\n");
    if (sid.empty())
        sid = between(r, "Sid: ", "\r\n");
    s.mark("SUBSCRIBE");

    int entries = 0;
    // The refused request that ends the listing is part of its time: 10 entries cost 11 exchanges.
    // The limit stops a gateway that accepts any index.
    for (int i = 0; i < 1024; i++) {
        int rc = action(base, control, "GetGenericPortMappingEntry",
                        "<NewPortMappingIndex>" + std::to_string(i) + "</NewPortMappingIndex>", &r);
        if (rc != 200)
            break;
        entries++;
    }
    s.mark("listing");

    std::string mapping = "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::string(port) +
                          "</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>" + port +
                          "</NewInternalPort><NewInternalClient>" + devIp +
                          "</NewInternalClient><NewEnabled>1</NewEnabled>"
                          "<NewPortMappingDescription>nt-netbench</NewPortMappingDescription>"
                          "<NewLeaseDuration>0</NewLeaseDuration>";
    if (action(base, control, "AddPortMapping", mapping, &r) != 200)
        die("AddPortMapping failed");
    s.mark("AddPortMapping");

    // Left as found (not timed): the mapping and the subscription go.
    (void)action(base, control, "DeletePortMapping",
                 "<NewRemoteHost></NewRemoteHost><NewExternalPort>" + std::string(port) +
                     "</NewExternalPort><NewProtocol>TCP</NewProtocol>",
                 &r);
    if (!sid.empty())
        (void)http(base, "UNSUBSCRIBE", events, "SID: " + sid + "\r\n", "", &r);

    long long total = 0;
    // No mark follows AddPortMapping, so the cleanup is not in the total, which is the sum of the
    // laps.
    for (const auto &d : s.done) {
        printf("%s=%lld ", d.first.c_str(), d.second);
        total += d.second;
    }
    printf("entries=%d total=%lld\n", entries, total);
    // Wakes the thread blocked in accept, which then returns.
    shutdown(listener, SHUT_RDWR);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && !strcmp(argv[1], "list"))
        return list(argv[2]);
    // At least five arguments guarantee a command word after "--"; the rest of argv already ends
    // in the null pointer execvp needs.
    if (argc >= 5 && !strcmp(argv[1], "exec") && !strcmp(argv[3], "--"))
        return execTimed(argv[2], argv + 4);
    if (argc == 4 && !strcmp(argv[1], "add"))
        return add(argv[2], argv[3]);
    if (argc == 4 && !strcmp(argv[1], "bare"))
        return bare(argv[2], argv[3]);
    fprintf(stderr, "usage: nt-netbench list LOCATION | add LOCATION PORT | exec OUT -- CMD... | bare LOCATION PORT\n");
    return 2;
}
