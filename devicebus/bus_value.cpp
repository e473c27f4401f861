// SPDX-License-Identifier: BSD-3-Clause
#include "bus_value.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// Writes JSON values into sd-bus messages under a D-Bus signature, and turns a message back into
// text. completeTypeLength measures the types in a signature; appendValues splits an argument list
// with it, and appendValue descends through one type, recursing into containers. A variant that
// names no signature gets one from inferSignature. With a null message the same checks run and
// nothing is appended. Misfits leave as ValueError through this function, with a place that grows
// as the descent enters arrays, structs and dictionaries, such as answer[1].Name.
[[noreturn]] void fail(const std::string &where, const std::string &what)
{
    throw ValueError(where + ": " + what);
}

void check(int r, const std::string &where)
{
    if (r < 0)
        fail(where, std::string("cannot append: ") + strerror(-r));
}

// A third key beside the two, or a signature that is not a string, leaves the object an ordinary
// dictionary.
bool isExplicitVariant(const Json &v)
{
    return v.is_object() && v.size() == 2 && v.contains("signature") && v.contains("value") &&
           v["signature"].is_string();
}

template <typename T>
void appendInt(sd_bus_message *m, char type, const Json &v, long long lo, unsigned long long hi,
               const std::string &where)
{
    if (!v.is_number_integer())
        fail(where, std::string("expected an integer for '") + type + "'");
    // Non-negative numbers arrive in either form: parsed text gives unsigned ones, dictKey gives
    // signed ones. The signed branch tests the sign before it casts, so that -1 under 'i' is not
    // taken for a huge number. For 'y', 256 is above 255 and -1 is below 0, so both fail.
    if (v.is_number_unsigned()) {
        if (v.get<unsigned long long>() > hi)
            fail(where, "integer out of range");
    } else if (v.get<long long>() < lo || (v.get<long long>() >= 0 && (unsigned long long)v.get<long long>() > hi)) {
        fail(where, "integer out of range");
    }
    T x = v.is_number_unsigned() ? (T)v.get<unsigned long long>() : (T)v.get<long long>();
    if (m)
        check(sd_bus_message_append_basic(m, type, &x), where);
}

Json dictKey(const std::string &key, char type, const std::string &where)
{
    if (type == 's' || type == 'o' || type == 'g')
        return key;
    if (type == 'b') {
        if (key == "true" || key == "false")
            return key == "true";
        fail(where, "dictionary key must be true or false");
    }
    if (type == 'd') {
        try {
            return std::stod(key);
        } catch (const std::exception &) {
            fail(where, "dictionary key is not a number");
        }
    }
    // For "12x" stoll stops after two of three characters, and the key is refused. The fail inside
    // the try is not caught below, because ValueError is a runtime_error; the handler takes
    // logic_error, the base of what stoll throws for bad or too large text.
    try {
        size_t used = 0;
        long long n = std::stoll(key, &used);
        if (used != key.size())
            fail(where, "dictionary key is not an integer");
        return n;
    } catch (const std::logic_error &) {
        fail(where, "dictionary key is not an integer");
    }
}

} // namespace

// An array is one longer than its element; a struct or dict entry is its members plus two
// brackets. For "a{sv}i" at 0, the entry gives 4 and the result is 5, which leaves the i for the
// next call. Empty brackets give 0.
size_t completeTypeLength(const std::string &sig, size_t pos)
{
    if (pos >= sig.size())
        return 0;
    char c = sig[pos];
    if (c == 'a') {
        size_t n = completeTypeLength(sig, pos + 1);
        return n ? n + 1 : 0;
    }
    if (c == '(' || c == '{') {
        char close = c == '(' ? ')' : '}';
        size_t p = pos + 1;
        while (p < sig.size() && sig[p] != close) {
            size_t n = completeTypeLength(sig, p);
            if (!n)
                return 0;
            p += n;
        }
        if (p >= sig.size() || p == pos + 1)
            return 0;
        return p - pos + 1;
    }
    return strchr("ybnqiuxtdsogvh", c) ? 1 : 0;
}

// The order of the tests matters: is_number_integer also holds for unsigned numbers and is_number
// for both, so narrower tests come first, and the explicit form precedes plain objects. 3000000000
// exceeds INT32_MAX and becomes x; an empty array becomes as.
std::string inferSignature(const Json &v)
{
    if (v.is_boolean())
        return "b";
    if (v.is_number_unsigned())
        return v.get<unsigned long long>() <= INT32_MAX ? "i" : v.get<unsigned long long>() <= LLONG_MAX ? "x" : "t";
    if (v.is_number_integer())
        return v.get<long long>() >= INT32_MIN && v.get<long long>() <= INT32_MAX ? "i" : "x";
    if (v.is_number())
        return "d";
    if (v.is_string())
        return "s";
    if (v.is_array()) {
        for (const auto &e : v)
            if (!e.is_string())
                return "av";
        return "as";
    }
    if (isExplicitVariant(v))
        return v["signature"].get<std::string>();
    if (v.is_object())
        return "a{sv}";
    throw ValueError("null has no D-Bus type");
}

// Nothing is rolled back on a throw: values already appended and containers already opened stay in
// m, so the message has to be dropped. A first pass with a null m finds errors in the data
// beforehand.
void appendValue(sd_bus_message *m, const std::string &sig, const Json &v, const std::string &where)
{
    if (sig.empty() || completeTypeLength(sig, 0) != sig.size())
        fail(where, "\"" + sig + "\" is not one complete D-Bus type");
    char c = sig[0];
    switch (c) {
    case 'y': return appendInt<uint8_t>(m, c, v, 0, UINT8_MAX, where);
    case 'n': return appendInt<int16_t>(m, c, v, INT16_MIN, INT16_MAX, where);
    case 'q': return appendInt<uint16_t>(m, c, v, 0, UINT16_MAX, where);
    case 'i': return appendInt<int32_t>(m, c, v, INT32_MIN, INT32_MAX, where);
    case 'u': return appendInt<uint32_t>(m, c, v, 0, UINT32_MAX, where);
    case 'x': return appendInt<int64_t>(m, c, v, LLONG_MIN, LLONG_MAX, where);
    case 't': return appendInt<uint64_t>(m, c, v, 0, ULLONG_MAX, where);
    case 'b': {
        if (!v.is_boolean())
            fail(where, "expected true or false for 'b'");
        // sd-bus reads a whole int for 'b', so a one-byte bool would be read past its end.
        int b = v.get<bool>();
        if (m)
            check(sd_bus_message_append_basic(m, c, &b), where);
        return;
    }
    case 'd': {
        if (!v.is_number())
            fail(where, "expected a number for 'd'");
        double d = v.get<double>();
        if (m)
            check(sd_bus_message_append_basic(m, c, &d), where);
        return;
    }
    case 's':
    case 'o':
    case 'g': {
        if (!v.is_string())
            fail(where, std::string("expected a string for '") + c + "'");
        std::string s = v.get<std::string>();
        if (c == 'o' && !sd_bus_object_path_is_valid(s.c_str()))
            fail(where, "\"" + s + "\" is not a valid object path");
        if (m)
            check(sd_bus_message_append_basic(m, c, s.c_str()), where);
        return;
    }
    case 'v': {
        std::string inner;
        // inferSignature throws without a place, for instance on null, so its message is wrapped
        // to add one.
        try {
            inner = isExplicitVariant(v) ? v["signature"].get<std::string>() : inferSignature(v);
        } catch (const ValueError &e) {
            fail(where, e.what());
        }
        const Json &value = isExplicitVariant(v) ? v["value"] : v;
        if (completeTypeLength(inner, 0) != inner.size() || inner.empty())
            fail(where, "variant signature \"" + inner + "\" is not one complete type");
        if (m)
            check(sd_bus_message_open_container(m, 'v', inner.c_str()), where);
        appendValue(m, inner, value, where);
        if (m)
            check(sd_bus_message_close_container(m), where);
        return;
    }
    case 'a': {
        std::string elem = sig.substr(1);
        if (m)
            check(sd_bus_message_open_container(m, 'a', elem.c_str()), where);
        if (elem[0] == '{') {
            // For "a{s(ii)}", elem is "{s(ii)}", ksig is "s" and vsig is "(ii)". One character is
            // enough for the key because D-Bus allows only basic types there. vsig has to be a
            // single type, so "a{sii}" is refused.
            std::string ksig = elem.substr(1, 1);
            std::string vsig = elem.substr(2, elem.size() - 3);
            if (!strchr("ybnqiuxtdsog", ksig[0]) || completeTypeLength(vsig, 0) != vsig.size())
                fail(where, "\"" + sig + "\" is not a valid dictionary type");
            auto entry = [&](const Json &k, const Json &val, const std::string &w) {
                if (m)
                    check(sd_bus_message_open_container(m, 'e', elem.substr(1, elem.size() - 2).c_str()), w);
                appendValue(m, ksig, k, w);
                appendValue(m, vsig, val, w);
                if (m)
                    check(sd_bus_message_close_container(m), w);
            };
            if (v.is_object()) {
                for (auto it = v.begin(); it != v.end(); ++it)
                    entry(dictKey(it.key(), ksig[0], where + "." + it.key()), it.value(), where + "." + it.key());
            } else if (v.is_array()) {
                // Pairs bypass dictKey, so an integer key is written 1, not "1". Unlike an object,
                // this form can hold the same key twice.
                size_t i = 0;
                for (const auto &pair : v) {
                    std::string w = where + "[" + std::to_string(i++) + "]";
                    if (!pair.is_array() || pair.size() != 2)
                        fail(w, "a dictionary entry must be a [key, value] pair");
                    entry(pair[0], pair[1], w);
                }
            } else {
                fail(where, "expected an object or an array of [key, value] pairs for '" + sig + "'");
            }
        } else {
            if (!v.is_array())
                fail(where, "expected an array for '" + sig + "'");
            size_t i = 0;
            for (const auto &e : v)
                appendValue(m, elem, e, where + "[" + std::to_string(i++) + "]");
        }
        if (m)
            check(sd_bus_message_close_container(m), where);
        return;
    }
    case '(': {
        std::string inner = sig.substr(1, sig.size() - 2);
        if (!v.is_array())
            fail(where, "expected an array of members for '" + sig + "'");
        if (m)
            check(sd_bus_message_open_container(m, 'r', inner.c_str()), where);
        // i counts members while pos moves through their types: for "(oa{sv})" pos goes 0, 1, 6
        // and i ends at 2. The test against v.size() must precede v[i], since indexing a const
        // array past its end is undefined.
        size_t pos = 0, i = 0;
        for (; pos < inner.size(); i++) {
            size_t n = completeTypeLength(inner, pos);
            if (i >= v.size())
                fail(where, "too few members for '" + sig + "'");
            appendValue(m, inner.substr(pos, n), v[i], where + "[" + std::to_string(i) + "]");
            pos += n;
        }
        if (i != v.size())
            fail(where, "too many members for '" + sig + "'");
        if (m)
            check(sd_bus_message_close_container(m), where);
        return;
    }
    // Reached by 'h', which completeTypeLength accepts as a type, and by a dict entry outside an
    // array.
    default:
        fail(where, std::string("type '") + c + "' is not supported");
    }
}

void appendValues(sd_bus_message *m, const std::string &sig, const Json &v, const std::string &where)
{
    // The signature is split in full before the first append, so a broken tail as in "sa" leaves m
    // untouched. A lone "as" takes ["x","y"] itself; "ss" takes the same array as two strings.
    std::vector<std::string> types;
    for (size_t pos = 0; pos < sig.size();) {
        size_t n = completeTypeLength(sig, pos);
        if (!n)
            fail(where, "\"" + sig + "\" is not a valid D-Bus signature");
        types.push_back(sig.substr(pos, n));
        pos += n;
    }
    if (types.size() == 1)
        return appendValue(m, types[0], v, where);
    if (types.empty())
        return;
    if (!v.is_array() || v.size() != types.size())
        fail(where, "expected an array of " + std::to_string(types.size()) + " values for \"" + sig + "\"");
    for (size_t i = 0; i < types.size(); i++)
        appendValue(m, types[i], v[i], where + "[" + std::to_string(i) + "]");
}

namespace {

void renderInto(sd_bus_message *m, std::string &out, char sep = ' ');

// A container is entered, rendered through renderInto and left again, which puts the read position
// behind it. An a{ss} with two entries reads [Name=eth0,Type=wan]; a struct of 1 and 2 reads (1
// 2).
void renderOne(sd_bus_message *m, char type, const char *contents, std::string &out)
{
    if (type == 'a' || type == 'r' || type == 'e' || type == 'v') {
        if (sd_bus_message_enter_container(m, type, contents) <= 0)
            return;
        const char *open = type == 'a' ? "[" : type == 'r' ? "(" : type == 'e' ? "" : "<";
        const char *close = type == 'a' ? "]" : type == 'r' ? ")" : type == 'e' ? "" : ">";
        out += open;
        renderInto(m, out, type == 'e' ? '=' : type == 'a' ? ',' : ' ');
        out += close;
        sd_bus_message_exit_container(m);
        return;
    }
    // sd-bus stores through the pointer in the width of the given type, so each case below must
    // read the matching field. A string is a pointer into the message and is copied at once.
    union {
        uint8_t y;
        int16_t n;
        uint16_t q;
        int32_t i;
        uint32_t u;
        int64_t x;
        uint64_t t;
        double d;
        const char *s;
        int b;
    } val;
    if (sd_bus_message_read_basic(m, type, &val) <= 0)
        return;
    switch (type) {
    case 'y': out += std::to_string(val.y); break;
    case 'n': out += std::to_string(val.n); break;
    case 'q': out += std::to_string(val.q); break;
    case 'i': out += std::to_string(val.i); break;
    case 'h':
    case 'u': out += std::to_string(val.u); break;
    case 'x': out += std::to_string(val.x); break;
    case 't': out += std::to_string(val.t); break;
    case 'd': out += std::to_string(val.d); break;
    case 'b': out += val.b ? "true" : "false"; break;
    default: out += val.s; break;
    }
}

// peek_type gives 0 at the end of the current container and a negative value on an error. Both end
// the loop, so the text gathered so far is kept.
void renderInto(sd_bus_message *m, std::string &out, char sep)
{
    bool first = true;
    for (;;) {
        char type;
        const char *contents;
        if (sd_bus_message_peek_type(m, &type, &contents) <= 0)
            return;
        if (!first)
            out += sep;
        first = false;
        renderOne(m, type, contents, out);
    }
}

} // namespace

// Rendering starts at m's current read position and moves it on, so code that needs the arguments
// afterwards has to rewind m first.
std::string renderMessage(sd_bus_message *m)
{
    std::string out;
    renderInto(m, out);
    return out;
}
