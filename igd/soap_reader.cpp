// SPDX-License-Identifier: BSD-3-Clause
// The lean SOAP reply reader (soap_reader.h): recursive descent over the
// body, bounded in depth, with a role for each open element so that only
// the response's arguments and a fault's errorCode are kept.
#include "soap_reader.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "upnp_include.h"

namespace soap_reader {
namespace {

enum class Role { Other, Envelope, Body, Response, Argument, Fault, Detail, Error, ErrorCode };

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The length of one valid UTF-8 sequence at p for an XML character (no
// overlong form, no surrogate, nothing past U+10FFFF, not U+FFFE or
// U+FFFF), or 0.
size_t utf8Length(const char *p, const char *end)
{
    const unsigned char c = static_cast<unsigned char>(*p);
    size_t n;
    uint32_t v;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        v = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        v = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        v = c & 0x07;
    } else {
        return 0;
    }
    if (static_cast<size_t>(end - p) < n)
        return 0;
    for (size_t i = 1; i < n; i++) {
        const unsigned char d = static_cast<unsigned char>(p[i]);
        if ((d & 0xc0) != 0x80)
            return 0;
        v = v << 6 | (d & 0x3f);
    }
    if ((n == 3 && v < 0x800) || (n == 4 && (v < 0x10000 || v > 0x10ffff)) || (v >= 0xd800 && v <= 0xdfff) ||
        v == 0xfffe || v == 0xffff)
        return 0;
    return n;
}

bool xmlChar(uint32_t v)
{
    return v == 0x9 || v == 0xa || v == 0xd || (v >= 0x20 && v <= 0xd7ff) || (v >= 0xe000 && v <= 0xfffd) ||
           (v >= 0x10000 && v <= 0x10ffff);
}

size_t encodeUtf8(uint32_t v, char *out)
{
    if (v < 0x80) {
        out[0] = static_cast<char>(v);
        return 1;
    }
    if (v < 0x800) {
        out[0] = static_cast<char>(0xc0 | v >> 6);
        out[1] = static_cast<char>(0x80 | (v & 0x3f));
        return 2;
    }
    if (v < 0x10000) {
        out[0] = static_cast<char>(0xe0 | v >> 12);
        out[1] = static_cast<char>(0x80 | ((v >> 6) & 0x3f));
        out[2] = static_cast<char>(0x80 | (v & 0x3f));
        return 3;
    }
    out[0] = static_cast<char>(0xf0 | v >> 18);
    out[1] = static_cast<char>(0x80 | ((v >> 12) & 0x3f));
    out[2] = static_cast<char>(0x80 | ((v >> 6) & 0x3f));
    out[3] = static_cast<char>(0x80 | (v & 0x3f));
    return 4;
}

bool nameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':';
}

bool nameChar(char c)
{
    return nameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// A fault's errorCode: decimal digits between optional blanks, 1-999.
// pupnp took atoi's reading, so "0" or "abc" gave success and "-5" looked
// like one of its own codes; here each is an unreadable reply.
int faultCode(const char *text)
{
    while (isSpace(*text))
        text++;
    int code = 0, digits = 0;
    for (; *text >= '0' && *text <= '9'; text++) {
        code = code * 10 + (*text - '0');
        if (++digits > 3)
            return UPNP_E_BAD_RESPONSE;
    }
    while (isSpace(*text))
        text++;
    return digits && !*text && code > 0 ? code : UPNP_E_BAD_RESPONSE;
}

class Reader {
public:
    Reader(const char *body, size_t length, const char *action)
        : p_(body), end_(body + length), action_(action), actionLength_(strlen(action))
    {
    }
    ~Reader()
    {
        for (size_t i = 0; i < count_; i++) {
            free(pairs_[i].name);
            free(pairs_[i].value);
        }
        free(text_);
        free(code_);
    }
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    int run(NameValuePair **out)
    {
        if (!document())
            return oom_ ? UPNP_E_OUTOF_MEMORY : UPNP_E_BAD_RESPONSE;
        if (responseSeen_) {
            if (count_ == 0)
                return UPNP_E_SUCCESS;
            auto *pairs = static_cast<NameValuePair *>(calloc(count_ + 1, sizeof(NameValuePair)));
            if (!pairs)
                return UPNP_E_OUTOF_MEMORY;
            memcpy(pairs, pairs_, count_ * sizeof(NameValuePair));
            count_ = 0;
            *out = pairs;
            return UPNP_E_SUCCESS;
        }
        return code_ ? faultCode(code_) : UPNP_E_BAD_RESPONSE;
    }

private:
    bool at(const char *s) const
    {
        const size_t n = strlen(s);
        return static_cast<size_t>(end_ - p_) >= n && memcmp(p_, s, n) == 0;
    }

    bool skipSpace()
    {
        const char *start = p_;
        while (p_ < end_ && isSpace(*p_))
            p_++;
        return p_ != start;
    }

    // Up to and past end, every byte an XML character.
    bool skipPast(const char *endMark)
    {
        for (;;) {
            if (p_ >= end_)
                return false;
            if (at(endMark)) {
                p_ += strlen(endMark);
                return true;
            }
            if (!character(nullptr))
                return false;
        }
    }

    // XML characters up to one of stops (or the end); false on a byte that
    // is none. In text, "]]>" is refused where it stands (noCdataEnd).
    bool characters(const char *stops, bool noCdataEnd)
    {
        while (p_ < end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c >= 0x80) {
                const size_t n = utf8Length(p_, end_);
                if (n == 0)
                    return false;
                p_ += n;
                continue;
            }
            if (strchr(stops, c) && c)
                return true;
            if (c == ']' && noCdataEnd && at("]]>"))
                return false;
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            p_++;
        }
        return true;
    }

    // One character of text, kept when keep is not NULL.
    bool character(bool *keep)
    {
        const unsigned char c = static_cast<unsigned char>(*p_);
        size_t n = 1;
        if (c >= 0x80) {
            n = utf8Length(p_, end_);
            if (n == 0)
                return false;
        } else if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            return false;
        }
        if (keep && *keep && !append(p_, n))
            return false;
        p_ += n;
        return true;
    }

    bool append(const char *s, size_t n)
    {
        if (textLength_ + n + 1 > textCapacity_) {
            size_t capacity = textCapacity_ ? textCapacity_ * 2 : 128;
            while (capacity < textLength_ + n + 1)
                capacity *= 2;
            char *t = static_cast<char *>(realloc(text_, capacity));
            if (!t) {
                oom_ = true;
                return false;
            }
            text_ = t;
            textCapacity_ = capacity;
        }
        memcpy(text_ + textLength_, s, n);
        textLength_ += n;
        text_[textLength_] = '\0';
        return true;
    }

    bool blankText() const
    {
        for (size_t i = 0; i < textLength_; i++)
            if (!isSpace(text_[i]))
                return false;
        return true;
    }

    // A name, with at most one colon and not at either end. ASCII only:
    // every name a SOAP reply has is, and XML's wider set is read
    // differently by different parsers.
    bool name(const char **start, size_t *length)
    {
        const char *s = p_;
        int colons = 0;
        while (p_ < end_) {
            if (p_ == s ? !nameStart(*p_) : !nameChar(*p_))
                break;
            if (*p_ == ':')
                colons++;
            p_++;
        }
        *start = s;
        *length = static_cast<size_t>(p_ - s);
        return *length > 0 && colons <= 1 && *s != ':' && p_[-1] != ':';
    }

    // "&...;" at p_: decoded into the text when keep says so.
    bool reference(bool keep)
    {
        p_++;
        const char *semi = static_cast<const char *>(memchr(p_, ';', static_cast<size_t>(end_ - p_)));
        if (!semi || semi - p_ > 10)
            return false;
        const size_t n = static_cast<size_t>(semi - p_);
        char out[4];
        size_t outLength = 1;
        if (n >= 2 && *p_ == '#') {
            const bool hex = p_[1] == 'x';
            uint32_t v = 0;
            size_t i = hex ? 2 : 1;
            if (i == n || n - i > 7)
                return false;
            for (; i < n; i++) {
                const char c = p_[i];
                const int d = c >= '0' && c <= '9'          ? c - '0'
                              : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                            : -1;
                if (d < 0)
                    return false;
                v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
            }
            if (!xmlChar(v))
                return false;
            outLength = encodeUtf8(v, out);
        } else if (n == 3 && !memcmp(p_, "amp", 3)) {
            out[0] = '&';
        } else if (n == 2 && !memcmp(p_, "lt", 2)) {
            out[0] = '<';
        } else if (n == 2 && !memcmp(p_, "gt", 2)) {
            out[0] = '>';
        } else if (n == 4 && !memcmp(p_, "quot", 4)) {
            out[0] = '"';
        } else if (n == 4 && !memcmp(p_, "apos", 4)) {
            out[0] = '\'';
        } else {
            // No document type, so no other entity is declared.
            return false;
        }
        p_ = semi + 1;
        return !keep || append(out, outLength);
    }

    // Comments, processing instructions and blanks, outside the root or
    // between children.
    bool misc()
    {
        for (;;) {
            skipSpace();
            if (at("<!--")) {
                p_ += 4;
                if (!skipPast("--"))
                    return false;
                if (p_ >= end_ || *p_ != '>')
                    return false; // "--" inside a comment
                p_++;
            } else if (at("<?")) {
                if (!instruction())
                    return false;
            } else {
                return true;
            }
        }
    }

    // "<?target ...?>" at p_; a target of "xml" in any case is the XML
    // declaration, which only the document's start may hold.
    bool instruction()
    {
        const bool first = p_ == start_;
        p_ += 2;
        const char *t;
        size_t tl;
        if (!name(&t, &tl))
            return false;
        if (tl == 3 && strncasecmp(t, "xml", 3) == 0) {
            if (!first || memcmp(t, "xml", 3) != 0)
                return false;
            // The declaration begins with its version, 1.x.
            if (!skipSpace() || !at("version"))
                return false;
            p_ += 7;
            skipSpace();
            if (p_ >= end_ || *p_ != '=')
                return false;
            p_++;
            skipSpace();
            if (end_ - p_ < 5 || (*p_ != '"' && *p_ != '\'') || memcmp(p_ + 1, "1.", 2) != 0)
                return false;
            const char quote = *p_;
            p_ += 3;
            const char *digits = p_;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9')
                p_++;
            if (p_ == digits || p_ >= end_ || *p_ != quote)
                return false;
            p_++;
        }
        if (p_ < end_ && !isSpace(*p_) && !at("?>"))
            return false;
        return skipPast("?>");
    }

    bool document()
    {
        // No byte order mark: pupnp's ixml refused one, so no router that
        // worked with us sends it.
        start_ = p_;
        if (!misc() || p_ >= end_ || *p_ != '<' || at("<!"))
            return false;
        if (!element(Role::Other, true, 1))
            return false;
        return misc() && p_ == end_;
    }

    bool localIs(const char *name, size_t length, const char *want, size_t wantLength) const
    {
        const char *colon = static_cast<const char *>(memchr(name, ':', length));
        if (colon) {
            length -= static_cast<size_t>(colon + 1 - name);
            name = colon + 1;
        }
        return length == wantLength && memcmp(name, want, length) == 0;
    }

    Role roleOf(Role parent, bool root, const char *n, size_t length)
    {
        auto is = [&](const char *w) { return localIs(n, length, w, strlen(w)); };
        if (root)
            return is("Envelope") ? Role::Envelope : Role::Other;
        switch (parent) {
        case Role::Envelope:
            if (!bodySeen_ && is("Body")) {
                bodySeen_ = true;
                return Role::Body;
            }
            break;
        case Role::Body: {
            const char *local = static_cast<const char *>(memchr(n, ':', length));
            local = local ? local + 1 : n;
            const size_t ln = length - static_cast<size_t>(local - n);
            if (!responseSeen_ && ln == actionLength_ + 8 && !memcmp(local, action_, actionLength_) &&
                !memcmp(local + actionLength_, "Response", 8)) {
                responseSeen_ = true;
                return Role::Response;
            }
            if (!faultSeen_ && is("Fault")) {
                faultSeen_ = true;
                return Role::Fault;
            }
            break;
        }
        case Role::Response:
            return Role::Argument;
        case Role::Fault:
            if (!detailSeen_ && is("detail")) {
                detailSeen_ = true;
                return Role::Detail;
            }
            break;
        case Role::Detail:
            if (!errorSeen_ && is("UPnPError")) {
                errorSeen_ = true;
                return Role::Error;
            }
            break;
        case Role::Error:
            if (!codeSeen_ && is("errorCode")) {
                codeSeen_ = true;
                return Role::ErrorCode;
            }
            break;
        default:
            break;
        }
        return Role::Other;
    }

    // The element at p_ ('<'), its attributes, content and end tag.
    bool element(Role parent, bool root, int depth)
    {
        if (depth > kMaxDepth)
            return false;
        p_++;
        const char *n;
        size_t nl;
        if (!name(&n, &nl))
            return false;
        // Attributes: read, checked and dropped; names unique.
        const char *attrs[16];
        size_t attrLengths[16];
        size_t attrCount = 0;
        bool empty = false;
        for (;;) {
            const bool blank = skipSpace();
            if (p_ >= end_)
                return false;
            if (*p_ == '>') {
                p_++;
                break;
            }
            if (at("/>")) {
                p_ += 2;
                empty = true;
                break;
            }
            const char *an;
            size_t al;
            if (!blank || !name(&an, &al) || attrCount == 16)
                return false;
            for (size_t i = 0; i < attrCount; i++)
                if (attrLengths[i] == al && !memcmp(attrs[i], an, al))
                    return false;
            attrs[attrCount] = an;
            attrLengths[attrCount++] = al;
            skipSpace();
            if (p_ >= end_ || *p_ != '=')
                return false;
            p_++;
            skipSpace();
            if (p_ >= end_ || (*p_ != '"' && *p_ != '\''))
                return false;
            const char quote = *p_++;
            for (;;) {
                if (p_ >= end_ || *p_ == '<')
                    return false;
                if (*p_ == quote) {
                    p_++;
                    break;
                }
                if (*p_ == '&' ? !reference(false) : !character(nullptr))
                    return false;
            }
        }

        const Role role = roleOf(parent, root, n, nl);
        // What an argument or errorCode holds: its text up to its first
        // child element, as ixml gave its first child's value.
        const bool collects = role == Role::Argument || role == Role::ErrorCode;
        if (role == Role::Argument && count_ == kMaxArguments)
            return false;
        bool keep = collects;
        if (collects)
            textLength_ = 0;
        if (!empty && !content(role, depth, n, nl, &keep))
            return false;
        if (!collects)
            return true;
        // Blanks alone are no value, as ixml drops such text.
        const char *t = text_ ? text_ : "";
        size_t tl = textLength_;
        bool blankOnly = true;
        for (size_t i = 0; i < tl; i++)
            if (!isSpace(t[i]))
                blankOnly = false;
        char *value = static_cast<char *>(malloc(blankOnly ? 1 : tl + 1));
        if (!value) {
            oom_ = true;
            return false;
        }
        if (blankOnly)
            tl = 0;
        memcpy(value, t, tl);
        value[tl] = '\0';
        if (role == Role::ErrorCode) {
            code_ = value;
            return true;
        }
        char *nameCopy = static_cast<char *>(malloc(nl + 1));
        if (!nameCopy) {
            free(value);
            oom_ = true;
            return false;
        }
        memcpy(nameCopy, n, nl);
        nameCopy[nl] = '\0';
        pairs_[count_].name = nameCopy;
        pairs_[count_].value = value;
        count_++;
        return true;
    }

    bool content(Role role, int depth, const char *n, size_t nl, bool *keep)
    {
        for (;;) {
            if (p_ >= end_)
                return false;
            if (*p_ == '&') {
                if (role == Role::Envelope || role == Role::Body || !reference(*keep))
                    return false;
                continue;
            }
            if (*p_ != '<') {
                // A run of characters, checked and kept in one piece.
                const char *run = p_;
                if (!characters("<&", true))
                    return false;
                // The envelope and its body hold elements only (SOAP 1.1
                // 4.3, 4.3.1): text there is no reply. Text straight in
                // the response is skipped, as pupnp took such a reply.
                if (role == Role::Envelope || role == Role::Body)
                    for (const char *c = run; c < p_; c++)
                        if (!isSpace(*c))
                            return false;
                if (*keep && !append(run, static_cast<size_t>(p_ - run)))
                    return false;
                continue;
            }
            if (at("</")) {
                p_ += 2;
                const char *en;
                size_t el;
                if (!name(&en, &el) || el != nl || memcmp(en, n, nl) != 0)
                    return false;
                skipSpace();
                if (p_ >= end_ || *p_ != '>')
                    return false;
                p_++;
                return true;
            }
            // Markup ends the first text of the element, which is its value
            // (ixml's first child); blanks alone before it are no text.
            const bool hadText = *keep && !blankText();
            if (*keep && !hadText)
                textLength_ = 0;
            if (at("<!--")) {
                p_ += 4;
                if (!skipPast("--") || p_ >= end_ || *p_ != '>')
                    return false;
                p_++;
                if (hadText)
                    *keep = false;
            } else if (at("<![CDATA[")) {
                p_ += 9;
                const char *run = p_;
                for (;;) {
                    if (!characters("]", false) || p_ >= end_)
                        return false;
                    if (at("]]>"))
                        break;
                    p_++;
                }
                // A section first is the value, as it stands.
                if (*keep && !hadText && !append(run, static_cast<size_t>(p_ - run)))
                    return false;
                *keep = false;
                p_ += 3;
            } else if (at("<?")) {
                if (!instruction())
                    return false;
                if (hadText)
                    *keep = false;
            } else if (at("<!")) {
                return false;
            } else {
                // A child element: with no text before it the value is empty.
                *keep = false;
                if (!element(role, false, depth + 1))
                    return false;
            }
        }
    }

    const char *p_;
    const char *start_ = nullptr;
    const char *end_;
    const char *action_;
    size_t actionLength_;
    bool bodySeen_ = false, responseSeen_ = false, faultSeen_ = false, detailSeen_ = false, errorSeen_ = false,
         codeSeen_ = false;
    bool oom_ = false;
    NameValuePair pairs_[kMaxArguments + 1] = {};
    size_t count_ = 0;
    char *text_ = nullptr;
    size_t textLength_ = 0;
    size_t textCapacity_ = 0;
    char *code_ = nullptr;
};

} // namespace

int readEnvelope(const char *body, size_t length, const char *action, NameValuePair **out)
{
    *out = nullptr;
    if (!body || !action)
        return UPNP_E_BAD_RESPONSE;
    Reader r(body, length, action);
    return r.run(out);
}

} // namespace soap_reader
