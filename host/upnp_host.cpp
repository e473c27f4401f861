// SPDX-License-Identifier: BSD-3-Clause
// upnp-host: loads the NAT-traversal plug-in and drives it as the device's
// UPnP host daemon would. One thread calls every entry: all signals it
// reacts to are blocked before pupnp starts its threads and are taken
// synchronously by the main loop.
#include "cmdline.h"
#include "nat_traversal.h"

#include <upnp.h>
#include <upnptools.h>

#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <getopt.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Initialises Options and is printed in the help text, so the documented default follows the one
// in use.
constexpr int kDefaultRefreshSeconds = 300;
// pupnp's 16,000-byte default is tight for a long listing reply; the
// plug-in bounds descriptions itself.
constexpr size_t kDefaultMaxContent = 256 * 1024;

// The initialisers are the defaults that parseOptions leaves alone when an option is absent. Only
// interface has no usable default, and parseOptions refuses to return 0 while it is empty.
struct Options {
    std::string interface;
    std::string plugin = NT_DEFAULT_PLUGIN;
    long refreshSeconds = kDefaultRefreshSeconds;
    size_t maxContent = kDefaultMaxContent;
    bool toStderr = false;
};

const CmdProgram kProgram = {"upnp-host", "usage: upnp-host --interface IF [OPTION]...\n"};

// The synopsis is kProgram's: usage errors and --help print it from there.
int usage()
{
    fputs(kProgram.synopsis, stdout);
    printf("\n"
           "Brings pupnp up on IF, loads the NAT-traversal plug-in and drives it:\n"
           "init and start, refresh every --refresh seconds, reload on SIGHUP and on\n"
           "SIGALRM (the plug-in's retry alarm), refresh at once on SIGUSR1, stop and\n"
           "exit on SIGTERM or SIGINT. Logs to syslog as \"host: ...\".\n"
           "\n"
           "  --interface IF       network interface for pupnp (required)\n"
           "  --plugin PATH        plug-in to load (default %s)\n"
           "  --refresh SECONDS    refresh period, 0 for never (default %d)\n"
           "  --max-content BYTES  pupnp's response size limit (default %zu)\n"
           "  --stderr             also log to stderr (default when stderr is a terminal)\n"
           "  -h, --help           this text\n"
           "  --version            the version\n"
           "\n"
           "Exit status: 0 after a clean stop, 1 when the plug-in cannot be loaded,\n"
           "lacks initLib, has the wrong version or pupnp cannot start, 2 for bad usage.\n"
           "See upnp-host(8).\n",
           NT_DEFAULT_PLUGIN, kDefaultRefreshSeconds, kDefaultMaxContent);
    return fflush(stdout) == 0 ? 0 : 1;
}

// Accepts a whole decimal number within min and max, both inclusive, and leaves *out untouched on
// failure. "300" passes, while "300s" leaves end at the "s" and is refused, as is an empty string,
// where end stays at text.
bool parseNumber(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear an older value, which would
    // otherwise make a good number look bad.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// 0 to go on, else the exit status (--help, --version, bad usage).
int parseOptions(int argc, char **argv, Options *o, bool *done)
{
    // Starting at 256 keeps the long-only options clear of every character code, so none can be
    // mistaken for 'h'.
    enum { kInterface = 256, kPlugin, kRefresh, kMaxContent, kStderr, kVersion };
    static const struct option longOptions[] = {
        {"interface", required_argument, nullptr, kInterface},
        {"plugin", required_argument, nullptr, kPlugin},
        {"refresh", required_argument, nullptr, kRefresh},
        {"max-content", required_argument, nullptr, kMaxContent},
        {"stderr", no_argument, nullptr, kStderr},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, kVersion},
        {nullptr, 0, nullptr, 0},
    };
    constexpr long kMaxRefresh = 86400L * 365;
    constexpr long kMaxMaxContent = 64L * 1024 * 1024;
    int c;
    long n;
    *done = false;
    // When an option is repeated the last one wins, since each case simply overwrites its field.
    while ((c = cmdNextOption(&kProgram, argc, argv, "h", longOptions)) != -1) {
        switch (c) {
        case kInterface: o->interface = optarg; break;
        case kPlugin: o->plugin = optarg; break;
        case kRefresh:
            if (!parseNumber(optarg, 0, kMaxRefresh, &n))
                return cmdUsageError(&kProgram, "--refresh: not a number of seconds in 0-%ld: %s",
                                     kMaxRefresh, optarg);
            o->refreshSeconds = n;
            break;
        case kMaxContent:
            if (!parseNumber(optarg, 1, kMaxMaxContent, &n))
                return cmdUsageError(&kProgram, "--max-content: not a number of bytes in 1-%ld: %s",
                                     kMaxMaxContent, optarg);
            o->maxContent = static_cast<size_t>(n);
            break;
        case kStderr: o->toStderr = true; break;
        // A successful --help also returns 0, so done is what tells main to exit instead of
        // starting the host.
        case 'h': *done = true; return usage();
        case kVersion: *done = true; return cmdPrintVersion(&kProgram);
        default: return CMD_EXIT_USAGE;
        }
    }
    if (optind != argc)
        return cmdUsageError(&kProgram, "unexpected argument: %s", argv[optind]);
    // This also catches an explicit empty value, as in --interface "".
    if (o->interface.empty())
        return cmdUsageError(&kProgram, "--interface is required");
    return 0;
}

// Whether syslog already echoes to stderr (LOG_PERROR).
bool g_echo = false;

// A fatal start-up or run error, logged as "host: ...". syslog may not
// exist (a container, a chroot), so it also goes to stderr, once.
__attribute__((format(printf, 1, 2))) void fatal(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    // Formatted once into a buffer because a va_list cannot be walked twice and the text may go to
    // two places. Text longer than 1023 bytes is cut, still terminated.
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    syslog(LOG_ERR, "host: %s", text);
    if (!g_echo)
        fprintf(stderr, "upnp-host: %s\n", text);
}

// Seconds on a clock that setting the system time does not move, so a clock change neither delays
// nor hastens a refresh.
double monotonicNow()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Blocked here, before any thread exists, so every thread inherits the
// mask and the signals can only be taken by the loop's sigtimedwait.
bool blockSignals(sigset_t *handled)
{
    sigemptyset(handled);
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM})
        sigaddset(handled, s);
    if (int e = pthread_sigmask(SIG_BLOCK, handled, nullptr)) {
        fatal("cannot block signals: %s", strerror(e));
        return false;
    }
    // A closed pipe (for instance the demo's log follower) must not end us.
    signal(SIGPIPE, SIG_IGN);
    return true;
}

// The plug-in loaded and its entry table filled and checked.
bool loadPlugin(const Options &opt, PluginInterface *table)
{
    // Never dlclose'd: pupnp can run the plug-in's callback after the
    // client was unregistered, up to the end of the process.
    void *lib = dlopen(opt.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        fatal("cannot load plug-in %s: %s", opt.plugin.c_str(), dlerror());
        return false;
    }
    using InitLibFn = void (*)(PluginInterface *);
    dlerror();
    auto initLibFn = reinterpret_cast<InitLibFn>(dlsym(lib, "initLib"));
    if (const char *err = dlerror(); err || !initLibFn) {
        fatal("plug-in %s has no initLib: %s", opt.plugin.c_str(),
               err ? err : "null symbol");
        return false;
    }
    memset(table, 0, sizeof *table);
    initLibFn(table);
    if (table->version != NAT_TRAVERSAL_PLUGIN_VERSION) {
        fatal("plug-in %s has version %u, expected %u", opt.plugin.c_str(),
               table->version, NAT_TRAVERSAL_PLUGIN_VERSION);
        return false;
    }
    if (!table->init || !table->start || !table->stop || !table->exit || !table->refresh ||
        !table->reload) {
        fatal("plug-in %s left an entry empty", opt.plugin.c_str());
        return false;
    }
    syslog(LOG_INFO, "host: loaded plug-in %s (version %u)", opt.plugin.c_str(), table->version);
    return true;
}

// pupnp up on the interface, its response limit raised. False (pupnp
// finished again) when it cannot start.
bool startUpnp(const Options &opt)
{
    int rc = UpnpInit2(opt.interface.c_str(), 0);
    if (rc != UPNP_E_SUCCESS) {
        fatal("cannot start UPnP on %s: %d (%s)", opt.interface.c_str(), rc,
               UpnpGetErrorMessage(rc));
        UpnpFinish();
        return false;
    }
    rc = UpnpSetMaxContentLength(opt.maxContent);
    if (rc != UPNP_E_SUCCESS)
        syslog(LOG_WARNING, "host: cannot raise the response size limit: %d (%s)", rc,
               UpnpGetErrorMessage(rc));
    syslog(LOG_INFO, "host: UPnP up on %s at %s:%u", opt.interface.c_str(),
           UpnpGetServerIpAddress(), static_cast<unsigned>(UpnpGetServerPort()));
    return true;
}

// The next handled signal, or -1 (errno set) when the refresh period
// passed first or the wait failed.
int nextSignal(const Options &opt, const sigset_t &handled, double nextRefresh)
{
    siginfo_t info;
    if (opt.refreshSeconds <= 0)
        return sigwaitinfo(&handled, &info);
    double left = nextRefresh - monotonicNow();
    if (left < 0)
        left = 0;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left);
    ts.tv_nsec = static_cast<long>((left - static_cast<double>(ts.tv_sec)) * 1e9);
    return sigtimedwait(&handled, &info, &ts);
}

// Drives the started plug-in until SIGTERM or SIGINT (or a failed wait).
void runLoop(const Options &opt, const PluginInterface &table, const sigset_t &handled)
{
    double nextRefresh = opt.refreshSeconds > 0 ? monotonicNow() + static_cast<double>(opt.refreshSeconds) : 0;
    for (;;) {
        int sig = nextSignal(opt, handled, nextRefresh);
        if (sig < 0) {
            if (errno == EAGAIN) {
                syslog(LOG_INFO, "host: refresh (period)");
                table.refresh();
                nextRefresh = monotonicNow() + static_cast<double>(opt.refreshSeconds);
            } else if (errno != EINTR) {
                fatal("waiting for signals failed: %s", strerror(errno));
                return;
            }
            continue;
        }
        if (sig == SIGTERM || sig == SIGINT) {
            syslog(LOG_INFO, "host: stopping (%s)", sig == SIGTERM ? "SIGTERM" : "SIGINT");
            return;
        }
        switch (sig) {
        case SIGALRM:
            syslog(LOG_INFO, "host: reload (alarm)");
            table.reload();
            break;
        case SIGHUP:
            syslog(LOG_INFO, "host: reload (SIGHUP)");
            table.reload();
            break;
        case SIGUSR1:
            syslog(LOG_INFO, "host: refresh (SIGUSR1)");
            table.refresh();
            break;
        default:
            break;
        }
        syslog(LOG_INFO, "host: %s done", sig == SIGUSR1 ? "refresh" : "reload");
    }
}

} // namespace

int main(int argc, char **argv)
{
    Options opt;
    bool done;
    if (int rc = parseOptions(argc, argv, &opt, &done); rc != 0 || done)
        return rc;

    g_echo = opt.toStderr || isatty(STDERR_FILENO);
    openlog("upnp-host", LOG_PID | (g_echo ? LOG_PERROR : 0), LOG_DAEMON);

    sigset_t handled;
    PluginInterface table;
    if (!blockSignals(&handled) || !loadPlugin(opt, &table) || !startUpnp(opt))
        return 1;

    table.init();
    table.start();
    syslog(LOG_INFO, "host: plug-in started");
    runLoop(opt, table, handled);

    table.stop();
    table.exit();
    UpnpFinish();
    syslog(LOG_INFO, "host: stopped");
    closelog();
    return 0;
}
