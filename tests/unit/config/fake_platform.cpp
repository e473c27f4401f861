// SPDX-License-Identifier: BSD-3-Clause
#include "fake_platform.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "meltor.h"

extern "C" {
// Stands in at link time for the sd-bus, parameter store and asprintf calls of the code under
// test: a __wrap_ function takes the call, and a __real_ one passes it on to the library. A
// property read or method call is logged in g_fake.events, then answered from a per-member script
// or default. Replies that carry a message are built as real sealed messages on a real bus object,
// so the code parses them with genuine sd-bus functions unless a fault is injected. The fake keeps
// its own reference to each bus and message it hands out and counts the releases. resetFake() must
// run before a test, since it frees the previous run's objects and installs the defaults.
sd_bus *__real_sd_bus_unref(sd_bus *bus);
sd_bus_message *__real_sd_bus_message_unref(sd_bus_message *m);
int __real_sd_bus_message_enter_container(sd_bus_message *m, char type, const char *contents);
int __real_sd_bus_message_read_basic(sd_bus_message *m, char type, void *p);
}

FakeReply ok() { return FakeReply{}; }
FakeReply okString(const std::string &s)
{
    FakeReply r;
    r.str = s;
    return r;
}
// With str left unset, the string getter reports success and stores a null pointer, unlike
// okString(""), which gives an allocated empty string.
FakeReply okNullString() { return FakeReply{}; }
FakeReply okBool(int b)
{
    FakeReply r;
    r.boolean = b;
    return r;
}
FakeReply okBody(std::function<void(sd_bus_message *)> body)
{
    FakeReply r;
    r.body = std::move(body);
    return r;
}
// Use a negative ret: the wrappers take the failure path only below zero, and otherwise ignore the
// error name and message.
FakeReply failWith(int ret, const std::string &message)
{
    FakeReply r;
    r.ret = ret;
    r.errorName = "com.zarn.Test.Error";
    r.errorMessage = message;
    return r;
}
FakeReply eintr()
{
    FakeReply r = failWith(-EINTR, "Interrupted system call");
    r.errorName = "org.freedesktop.DBus.Error.Interrupted";
    return r;
}

namespace {

// unrefs counts releases made by the code under test, not the real reference count, which also
// includes the fake's own reference.
struct OpenBus {
    sd_bus *bus;
    int peer; // the other end of its socket
    int unrefs;
};
struct HandedMessage {
    sd_bus_message *m;
    std::string member;
    int unrefs;
};

FakePlatform g_fake;
std::vector<OpenBus> g_buses;
std::vector<HandedMessage> g_messages;
// Keyed by container type and the contents filter of the fault, not the contents actually
// requested, so a fault with an empty filter counts every container of its type.
std::map<std::pair<char, std::string>, int> g_enterSeen;
std::map<char, int> g_readSeen;
uint64_t g_cookie = 1;

// The pointer leads into g_buses, so it holds only until the next open adds an element. Null means
// the bus was not handed out by this fake.
OpenBus *findBus(sd_bus *b)
{
    for (auto &o : g_buses)
        if (o.bus == b)
            return &o;
    return nullptr;
}

// Scripted replies are used up in order before the default applies. With two scripted for a
// member, the first two calls get those and the third gets the default, or a plain FakeReply if
// there is none.
FakeReply next(const std::string &member)
{
    auto &q = g_fake.script[member];
    if (!q.empty()) {
        FakeReply r = q.front();
        q.pop_front();
        return r;
    }
    auto d = g_fake.defaults.find(member);
    return d != g_fake.defaults.end() ? d->second : FakeReply{};
}

// Records the call; returns the reply to give.
FakeReply begin(const std::string &what, const char *member, sd_bus_error *error)
{
    g_fake.events.push_back(what);
    // Checked before fail() can write to it, so a name or message found here was left by something
    // earlier than this call.
    if (error && (error->name || error->message))
        g_fake.dirtyErrorCalls.push_back(what);
    return next(member);
}

// The record of a property read, "get MEMBER DESTINATION PATH INTERFACE
// TYPE": one form for the three getters, the one calls() counts.
std::string propertyRead(const char *destination, const char *path, const char *interface,
                         const char *member, const std::string &type)
{
    return std::string("get ") + member + " " + destination + " " + path + " " + interface + " " +
           type;
}

// sd_bus_error_set() copies both strings, which matters because r is a local of the wrapper and is
// gone once it returns.
int fail(const FakeReply &r, sd_bus_error *error)
{
    if (error)
        sd_bus_error_set(error, r.errorName.c_str(), r.errorMessage.c_str());
    return r.ret;
}

// A method call message serves as the carrier whatever the reply is for; readers only see its
// body. The member is kept so that leaks() can name the reply. The caller receives one reference
// and the fake holds a second.
sd_bus_message *makeMessage(sd_bus *bus, const FakeReply &r, const char *member)
{
    sd_bus_message *m = nullptr;
    if (sd_bus_message_new_method_call(bus, &m, "com.zarn.Test", "/com/zarn/Test", "com.zarn.Test",
                                       "Reply") < 0)
        abort();
    if (r.body)
        r.body(m);
    // Sealing ends writing and makes the message readable from its start, so it has to follow the
    // body callback.
    if (sd_bus_message_seal(m, g_cookie++, 0) < 0)
        abort();
    // The fake keeps a reference of its own, so that a second release by
    // the code is counted instead of freeing the message under it.
    sd_bus_message_ref(m);
    g_messages.push_back(HandedMessage{m, member, 0});
    return m;
}

} // namespace

// The delimiter after the name keeps prefixes apart: calls("Get") counts "call Get(...)" but not
// "call GetDevices(...)", and "get Enabled " needs its trailing space unless the event ends there.
int FakePlatform::calls(const std::string &member) const
{
    int n = 0;
    for (const auto &e : events) {
        const std::string call = "call " + member + "(";
        const std::string get = "get " + member;
        n += e.compare(0, call.size(), call) == 0 || e == get ||
             e.compare(0, get.size() + 1, get + " ") == 0;
    }
    return n;
}

// Exactly one release is right for each object. Zero is a leak and two or more is a double
// release, and both give a line; an empty result means neither happened.
std::string FakePlatform::leaks() const
{
    std::string out;
    for (const auto &o : g_buses)
        if (o.unrefs != 1)
            out += "connection released " + std::to_string(o.unrefs) + " times\n";
    for (const auto &h : g_messages)
        if (h.unrefs != 1)
            out += "reply of " + h.member + " released " + std::to_string(h.unrefs) + " times\n";
    return out;
}

FakePlatform &fake() { return g_fake; }

// Drops what is still held, using the real functions so that no counts or events change. A message
// with unrefs 0 has two references left, one dropped by each loop. With unrefs 1 or 2 only the
// fake's is left, because the wrapper passed on just the first release.
void releaseFake()
{
    for (auto &h : g_messages)
        __real_sd_bus_message_unref(h.m);
    for (auto &h : g_messages)
        for (int i = h.unrefs; i < 1; i++)
            __real_sd_bus_message_unref(h.m);
    g_messages.clear();
    for (auto &o : g_buses) {
        for (int i = o.unrefs; i < 1; i++)
            __real_sd_bus_unref(o.bus);
        __real_sd_bus_unref(o.bus);
        // The bus was given only the other descriptor of the pair, so this end has to be closed
        // here.
        close(o.peer);
    }
    g_buses.clear();
}

// Objects are released first, while their records still exist. g_fake is assigned in place, so a
// reference obtained from fake() stays usable and sees the new state.
void resetFake()
{
    releaseFake();
    g_fake = FakePlatform{};
    g_enterSeen.clear();
    g_readSeen.clear();
    auto &d = g_fake.defaults;
    d["Enabled"] = okBool(1);
    d["ExternalIPAddress"] = okString("203.0.113.7");
    d["PortRange"] = okBody([](sd_bus_message *m) { sd_bus_message_append(m, "(uu)", 40000u, 50000u); });
    d["Router"] = okString("192.168.1.1");
    d["Get"] = okBody([](sd_bus_message *m) {
        sd_bus_message_append(m, "a{ss}", 1, "SerialNumber", "ABCDEF012345");
    });
    d["ActiveDevices"] = okBody([](sd_bus_message *m) { sd_bus_message_append(m, "as", 1, "eth0"); });
    d["GetDevices"] = okBody([](sd_bus_message *m) {
        // The arguments follow the signature: one array element, its object path, then one
        // dictionary entry with key "Name" and a variant of type "s" holding "eth0".
        sd_bus_message_append(m, "a(oa{sv})", 1, "/com/zarn/Net1/Device/0", 1, "Name", "s", "eth0");
    });
    d["DefaultRouter"] = okString("10.0.0.1");
    d["SetExternalIPAddress"] = ok();
    d["SetActive"] = ok();
}

// ---- sd-bus ----

extern "C" int __wrap_sd_bus_open_system(sd_bus **ret)
{
    g_fake.events.push_back("open");
    // A failed open is logged but leaves *ret untouched and records no bus, so leaks() expects no
    // release for it.
    if (g_fake.openResult < 0)
        return g_fake.openResult;
    // The socket pair gives sd-bus a connected descriptor without a running daemon. Nothing reads
    // or answers on the other end.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0)
        abort();
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_fd(bus, sv[0], sv[0]) < 0 || sd_bus_start(bus) < 0)
        abort();
    sd_bus_ref(bus); // the fake's own, as for messages
    g_buses.push_back(OpenBus{bus, sv[1], 0});
    *ret = bus;
    return 0;
}

// Only the first release reaches sd-bus. Later ones are just counted, and the fake's reference
// keeps the object alive meanwhile. Null and buses not opened here leave no event.
extern "C" sd_bus *__wrap_sd_bus_unref(sd_bus *bus)
{
    if (!bus)
        return nullptr;
    OpenBus *o = findBus(bus);
    if (!o)
        return __real_sd_bus_unref(bus);
    g_fake.events.push_back("unref bus");
    o->unrefs++;
    if (o->unrefs == 1)
        __real_sd_bus_unref(bus);
    return nullptr;
}

// Works like the bus release, but logs no event. Messages the fake did not hand out go straight to
// sd-bus.
extern "C" sd_bus_message *__wrap_sd_bus_message_unref(sd_bus_message *m)
{
    if (!m)
        return nullptr;
    for (auto &h : g_messages)
        if (h.m == m) {
            h.unrefs++;
            if (h.unrefs == 1)
                __real_sd_bus_message_unref(m);
            return nullptr;
        }
    return __real_sd_bus_message_unref(m);
}

// The body is not wrapped in a variant, matching the real call, which returns the message with the
// variant already entered. On failure *reply is not written and no message is recorded.
extern "C" int __wrap_sd_bus_get_property(sd_bus *bus, const char *destination, const char *path,
                                          const char *interface, const char *member,
                                          sd_bus_error *error, sd_bus_message **reply,
                                          const char *type)
{
    FakeReply r = begin(propertyRead(destination, path, interface, member, type), member, error);
    if (r.ret < 0)
        return fail(r, error);
    *reply = makeMessage(bus, r, member);
    return r.ret;
}

extern "C" int __wrap_sd_bus_get_property_trivial(sd_bus *, const char *destination,
                                                  const char *path, const char *interface,
                                                  const char *member, sd_bus_error *error,
                                                  char type, void *ret)
{
    FakeReply r = begin(propertyRead(destination, path, interface, member, std::string(1, type)),
                        member, error);
    if (r.ret < 0)
        return fail(r, error);
    *static_cast<int *>(ret) = r.boolean;
    return r.ret;
}

// The string is a fresh heap copy, as with the real getter, so the caller has to free it.
extern "C" int __wrap_sd_bus_get_property_string(sd_bus *, const char *destination,
                                                 const char *path, const char *interface,
                                                 const char *member, sd_bus_error *error,
                                                 char **ret)
{
    FakeReply r = begin(propertyRead(destination, path, interface, member, "s"), member, error);
    if (r.ret < 0)
        return fail(r, error);
    *ret = r.str ? strdup(r.str->c_str()) : nullptr;
    return r.ret;
}

extern "C" int __wrap_sd_bus_call_method(sd_bus *bus, const char *destination, const char *path,
                                         const char *interface, const char *member,
                                         sd_bus_error *error, sd_bus_message **reply,
                                         const char *types, ...)
{
    std::vector<std::string> args;
    va_list ap;
    va_start(ap, types);
    std::string t = types ? types : "";
    // The signature decides how the variable arguments are read, and reading them with the wrong
    // type is undefined, hence the abort for others. "b" travels as an int, and "as" is a count
    // followed by that many strings. Setting "b" to 1 on SetActive logs "call SetActive(1) "
    // followed by destination, path, interface and "b".
    if (t == "s") {
        const char *s = va_arg(ap, const char *);
        args.push_back(s ? s : "(null)");
    } else if (t == "b") {
        args.push_back(std::to_string(va_arg(ap, int)));
    } else if (t == "as") {
        unsigned n = va_arg(ap, unsigned);
        for (unsigned i = 0; i < n; i++)
            args.push_back(va_arg(ap, const char *));
    } else if (!t.empty()) {
        abort(); // a signature this fake does not know
    }
    va_end(ap);
    std::string what = std::string("call ") + member + "(";
    for (size_t i = 0; i < args.size(); i++)
        what += (i ? ", " : "") + args[i];
    what += ") " + std::string(destination) + " " + path + " " + interface + " " +
            (types ? types : "NULL");
    FakeReply r = begin(what, member, error);
    if (r.ret < 0)
        return fail(r, error);
    // A caller that passes no reply pointer gets no message, so there is nothing for it to
    // release.
    if (reply)
        *reply = makeMessage(bus, r, member);
    return r.ret;
}

// A single fault with type 'a', empty contents and nth 2 lets the first array through and fails
// the second. The injected failure returns before sd-bus is called, so the read position of the
// message does not move.
extern "C" int __wrap_sd_bus_message_enter_container(sd_bus_message *m, char type,
                                                     const char *contents)
{
    for (const auto &f : g_fake.enterFaults) {
        if (f.type != type || (!f.contents.empty() && f.contents != (contents ? contents : "")))
            continue;
        if (++g_enterSeen[{type, f.contents}] == f.nth)
            return f.ret;
    }
    return __real_sd_bus_message_enter_container(m, type, contents);
}

extern "C" int __wrap_sd_bus_message_read_basic(sd_bus_message *m, char type, void *p)
{
    // Counting runs over all messages since the last reset, not per message, and starts at 1.
    for (const auto &f : g_fake.readFaults) {
        if (f.type != type)
            continue;
        if (++g_readSeen[type] == f.nth)
            return f.ret;
    }
    return __real_sd_bus_message_read_basic(m, type, p);
}

// ---- parameter store ----

namespace {
// The record and outcome of the latest set, which the sync wrapper checks. Resetting a record
// clears both.
const cli_options *g_setRecord;
bool g_setSucceeded;
} // namespace

extern "C" int __wrap_cli_resetOptions(cli_options *options)
{
    g_fake.events.push_back("cli_resetOptions");
    memset(options, 0, sizeof *options);
    // Marks the record as reset; the get and set wrappers report misuse when the mark is absent.
    options->magic = 0x4d454c54;
    g_setRecord = nullptr;
    g_setSucceeded = false;
    return 0;
}

extern "C" char *__wrap_cli_getCustomParam(const char *name, cli_options *options, int32_t *status)
{
    g_fake.events.push_back(std::string("cli_getCustomParam(") + name + ")");
    if (options->magic != 0x4d454c54)
        g_fake.storeMisuse.push_back("get with a record that was not reset");
    // The status is both input and output: it must be zero on entry, then receives the configured
    // result.
    if (*status != 0)
        g_fake.storeMisuse.push_back("get with a non-zero status");
    *status = g_fake.getStatus;
    return g_fake.storedPort ? strdup(g_fake.storedPort->c_str()) : nullptr;
}

extern "C" int __wrap_cli_setCustomParam(const char *name, const char *value, cli_options *options,
                                         int32_t *status)
{
    g_fake.events.push_back(std::string("cli_setCustomParam(") + name + ", " + value + ")");
    if (options->magic != 0x4d454c54)
        g_fake.storeMisuse.push_back("set with a record that was not reset");
    if (*status != 0)
        g_fake.storeMisuse.push_back("set with a non-zero status");
    *status = g_fake.setStatus;
    // A successful set only stages the value in the caller's record; committed changes at sync.
    // snprintf cuts names and values to their fields and terminates them.
    if (*status == 0 && options->count < CLI_MAX_STAGED) {
        auto &s = options->staged[options->count++];
        snprintf(s.name, sizeof s.name, "%s", name);
        snprintf(s.value, sizeof s.value, "%s", value);
    }
    // Stored after a failed set too, so a good set followed by a failed one makes the next sync
    // count as misuse.
    g_setRecord = options;
    g_setSucceeded = *status == 0;
    return *status ? -1 : 0;
}

extern "C" int __wrap_cli_sync(cli_options *options, int32_t *status)
{
    g_fake.events.push_back("cli_sync");
    if (options != g_setRecord || !g_setSucceeded)
        g_fake.storeMisuse.push_back("sync without a successful set on the same record");
    if (*status != 0)
        g_fake.storeMisuse.push_back("sync with a non-zero status");
    *status = g_fake.syncStatus;
    // Entries are applied in staging order, so the later of two values for one name wins. A failed
    // sync leaves committed as it was.
    if (*status == 0)
        for (uint32_t i = 0; i < options->count; i++)
            g_fake.committed[options->staged[i].name] = options->staged[i].value;
    return *status ? -1 : 0;
}

// ---- formatting into a new string ----
// Both names: with _FORTIFY_SOURCE the code calls the checking variant.

namespace {
// Shared by both wrappers, which own the va_start and va_end around it.
int formatted(char **out, const char *format, va_list ap)
{
    if (g_fake.failFormat)
        return -1; // glibc leaves *out alone then
    return vasprintf(out, format, ap);
}
} // namespace

extern "C" int __wrap_asprintf(char **out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = formatted(out, format, ap);
    va_end(ap);
    return r;
}

// The unnamed int is the checking flag that glibc's variant takes before the format; it is not
// used here.
extern "C" int __wrap___asprintf_chk(char **out, int, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int r = formatted(out, format, ap);
    va_end(ap);
    return r;
}
