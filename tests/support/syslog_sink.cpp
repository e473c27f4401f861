// SPDX-License-Identifier: BSD-3-Clause
// syslog-sink: serves a Unix datagram socket in the syslog wire format that
// glibc's syslog() writes to /dev/log, and appends each message to a file as
// "<priority> message" (priority without the facility), one line each, so
// tests can assert messages and priorities exactly.
//
// usage: syslog-sink --socket PATH --out FILE [--stamped FILE2]
// --stamped also writes each line to FILE2 after the time it arrived
// ("SECONDS.MICROSECONDS ", the real-time clock), for the benchmarks.
// Prints "ready" on stdout once bound. On SIGTERM or SIGINT it drains what
// is queued, removes the socket and exits 0.
#include "cmdline.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

volatile sig_atomic_t stopRequested = 0;
void onStop(int) { stopRequested = 1; }

// "<PRI>Mmm dd hh:mm:ss TAG[PID]: MSG" -> "<PRI&7> MSG". Anything that
// does not look like that is written whole after its priority, if any.
std::string formatLine(const char *buf, size_t len)
{
    std::string in(buf, len);
    while (!in.empty() && (in.back() == '\n' || in.back() == '\0'))
        in.pop_back();
    int pri = -1;
    size_t pos = 0;
    if (in.size() > 2 && in[0] == '<') {
        size_t close = in.find('>');
        if (close != std::string::npos && close > 1 && close < 5) {
            pri = 0;
            for (size_t i = 1; i < close && pri >= 0; ++i)
                pri = (in[i] >= '0' && in[i] <= '9') ? pri * 10 + (in[i] - '0') : -1;
            if (pri >= 0)
                pos = close + 1;
        }
    }
    // RFC 3164 time stamp: "Mmm dd hh:mm:ss " (16 characters).
    if (pri >= 0 && in.size() >= pos + 16 && in[pos + 3] == ' ' && in[pos + 6] == ' ' &&
        in[pos + 9] == ':' && in[pos + 12] == ':' && in[pos + 15] == ' ') {
        size_t tagEnd = in.find(": ", pos + 16);
        if (tagEnd != std::string::npos)
            pos = tagEnd + 2;
        else
            pos += 16;
    }
    std::string out;
    out += '<';
    out += pri >= 0 ? std::to_string(pri & 7) : std::string("?");
    out += "> ";
    out.append(in, pos, std::string::npos);
    // One record per line, whatever the message holds.
    for (char &c : out)
        if (c == '\n')
            c = ' ';
    out += '\n';
    return out;
}

const CmdProgram kProgram = {"syslog-sink",
                             "usage: syslog-sink --socket PATH --out FILE [--stamped FILE2]\n"};

int usage()
{
    return cmdPrintHelp("usage: syslog-sink --socket PATH --out FILE [--stamped FILE2]\n"
                        "Serves PATH as /dev/log is served and appends each message to FILE\n"
                        "as \"<priority> message\". Prints \"ready\" once bound; SIGTERM or SIGINT\n"
                        "drain what is queued, remove PATH and exit 0.\n"
                        "  --socket PATH    the Unix datagram socket to serve\n"
                        "  --out FILE       where the lines go\n"
                        "  --stamped FILE2  each line also to FILE2, after the time it arrived\n"
                        "  -h, --help       this text\n"
                        "  --version        the version\n"
                        "Exit status: 0 after a signal, 1 when PATH or FILE cannot be used,\n"
                        "2 bad usage.\n");
}

} // namespace

int main(int argc, char **argv)
{
    enum { kSocket = 256, kOut, kStamped, kVersion };
    static const struct option longOptions[] = {
        {"socket", required_argument, nullptr, kSocket},
        {"out", required_argument, nullptr, kOut},
        {"stamped", required_argument, nullptr, kStamped},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    const char *socketPath = nullptr;
    const char *outPath = nullptr;
    const char *stampedPath = nullptr;
    int c;
    while ((c = cmdNextOption(&kProgram, argc, argv, "h", longOptions)) != -1) {
        switch (c) {
        case kSocket: socketPath = optarg; break;
        case kOut: outPath = optarg; break;
        case kStamped: stampedPath = optarg; break;
        case 'h': return usage();
        case kVersion: return cmdPrintVersion(&kProgram);
        default: return CMD_EXIT_USAGE;
        }
    }
    if (optind != argc)
        return cmdUsageError(&kProgram, "unexpected argument: %s", argv[optind]);
    if (!socketPath || !outPath)
        return cmdUsageError(&kProgram, "%s is required", socketPath ? "--out" : "--socket");

    int out = open(outPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        fprintf(stderr, "syslog-sink: %s: %s\n", outPath, strerror(errno));
        return 1;
    }
    int stamped = -1;
    if (stampedPath) {
        stamped = open(stampedPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (stamped < 0) {
            fprintf(stderr, "syslog-sink: %s: %s\n", stampedPath, strerror(errno));
            return 1;
        }
    }
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (fd < 0 || strlen(socketPath) >= sizeof addr.sun_path) {
        fprintf(stderr, "syslog-sink: cannot make socket %s\n", socketPath);
        return 1;
    }
    strcpy(addr.sun_path, socketPath);
    unlink(socketPath);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) < 0) {
        fprintf(stderr, "syslog-sink: bind %s: %s\n", socketPath, strerror(errno));
        return 1;
    }
    chmod(socketPath, 0666);
    // Room for bursts: senders block when the queue is full, they never lose lines.
    int rcvbuf = 4 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onStop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    printf("ready\n");
    fflush(stdout);

    static char buf[64 * 1024];
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, stopRequested ? 0 : 200);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0) {
            if (stopRequested)
                break; // drained
            continue;
        }
        ssize_t len = recv(fd, buf, sizeof buf, 0);
        if (len <= 0)
            continue;
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        std::string line = formatLine(buf, static_cast<size_t>(len));
        if (write(out, line.data(), line.size()) < 0)
            break;
        if (stamped >= 0) {
            char stamp[32];
            snprintf(stamp, sizeof stamp, "%lld.%06ld ", static_cast<long long>(now.tv_sec),
                     now.tv_nsec / 1000);
            std::string s = stamp + line;
            if (write(stamped, s.data(), s.size()) < 0)
                break;
        }
    }
    close(fd);
    unlink(socketPath);
    close(out);
    if (stamped >= 0)
        close(stamped);
    return 0;
}
