// SPDX-License-Identifier: BSD-3-Clause
// HTTP/1.1 response framing (RFC 9112, sections 4, 6 and 7.1), as much of
// it as a description reply needs. Lines may end in LF alone, as some
// routers' servers send them; everything else that does not parse fails.
#include "http_reader.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "upnp_include.h"

namespace http_reader {
namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t';
}

// A header name compared without case, its value with the surrounding
// blanks cut: *value and *valueLength, true when the line names it.
bool headerValue(const char *line, size_t length, const char *name, const char **value,
                 size_t *valueLength)
{
    const size_t n = strlen(name);
    if (length <= n || strncasecmp(line, name, n) != 0 || line[n] != ':')
        return false;
    const char *v = line + n + 1, *end = line + length;
    while (v < end && isSpace(*v))
        v++;
    while (end > v && isSpace(end[-1]))
        end--;
    *value = v;
    *valueLength = static_cast<size_t>(end - v);
    return true;
}

// Decimal digits only, no sign, no blanks; false past max.
bool readDecimal(const char *s, size_t length, unsigned long long max, unsigned long long *out)
{
    if (length == 0)
        return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < length; i++) {
        if (s[i] < '0' || s[i] > '9')
            return false;
        const unsigned d = static_cast<unsigned>(s[i] - '0');
        // Before the multiply: past 2^64 it would wrap to a small length.
        if (v > (max - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Whether the last transfer coding of a Transfer-Encoding value is chunked.
bool endsChunked(const char *v, size_t length)
{
    const char *last = v;
    for (size_t i = 0; i < length; i++)
        if (v[i] == ',')
            last = v + i + 1;
    size_t n = static_cast<size_t>(v + length - last);
    while (n > 0 && isSpace(*last)) {
        last++;
        n--;
    }
    return n == 7 && strncasecmp(last, "chunked", 7) == 0;
}

// "text/xml", any case, blanks allowed around the slash, anything after.
bool isXmlType(const char *v, size_t n)
{
    size_t i = 0;
    if (n < 4 || strncasecmp(v, "text", 4) != 0)
        return false;
    i = 4;
    while (i < n && isSpace(v[i]))
        i++;
    if (i >= n || v[i++] != '/')
        return false;
    while (i < n && isSpace(v[i]))
        i++;
    return n - i >= 3 && strncasecmp(v + i, "xml", 3) == 0;
}

} // namespace

ResponseReader::~ResponseReader()
{
    free(head_);
    free(body_);
}

Step ResponseReader::fail(int code)
{
    phase_ = Phase::Failed;
    error_ = code;
    return Step::Failed;
}

bool ResponseReader::appendBody(const char *data, size_t length)
{
    if (length > bodyLimit_ - bodyLength_) {
        fail(UPNP_E_OUTOF_BOUNDS);
        return false;
    }
    if (bodyLength_ + length + 1 > bodyCapacity_) {
        size_t capacity = bodyCapacity_ ? bodyCapacity_ : 4096;
        while (capacity < bodyLength_ + length + 1)
            capacity *= 2;
        if (capacity > bodyLimit_ + 1)
            capacity = bodyLimit_ + 1;
        char *p = static_cast<char *>(realloc(body_, capacity));
        if (!p) {
            fail(UPNP_E_OUTOF_MEMORY);
            return false;
        }
        body_ = p;
        bodyCapacity_ = capacity;
    }
    memcpy(body_ + bodyLength_, data, length);
    bodyLength_ += length;
    body_[bodyLength_] = '\0';
    return true;
}

// The status line and headers, whole in head_ (ended by an empty line).
Step ResponseReader::parseHead()
{
    const char *p = head_, *end = head_ + headLength_;
    bool first = true, haveLength = false, chunked = false;
    unsigned long long length = 0;
    while (p < end) {
        const char *eol = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!eol)
            break;
        size_t n = static_cast<size_t>(eol - p);
        if (n > 0 && p[n - 1] == '\r')
            n--;
        if (n == 0)
            break;
        if (memchr(p, '\0', n))
            return fail(UPNP_E_BAD_RESPONSE);
        if (first) {
            // "HTTP/1.x NNN reason"; the reason may be empty or absent.
            if (n < 12 || strncmp(p, "HTTP/1.", 7) != 0 || p[7] < '0' || p[7] > '9' || p[8] != ' ')
                return fail(UPNP_E_BAD_RESPONSE);
            unsigned long long code = 0;
            if (!readDecimal(p + 9, 3, 999, &code) || (n > 12 && p[12] != ' '))
                return fail(UPNP_E_BAD_RESPONSE);
            status_ = static_cast<int>(code);
            first = false;
        } else if (isSpace(*p)) {
            // An obsolete folded line: refused, as RFC 9112 5.2 allows.
            return fail(UPNP_E_BAD_RESPONSE);
        } else {
            const char *v = nullptr;
            size_t vn = 0;
            if (headerValue(p, n, "Content-Length", &v, &vn)) {
                unsigned long long l = 0;
                // Two lengths that differ cannot be framed.
                if (!readDecimal(v, vn, ~0ULL / 10, &l) || (haveLength && l != length))
                    return fail(UPNP_E_BAD_RESPONSE);
                haveLength = true;
                length = l;
            } else if (headerValue(p, n, "Content-Type", &v, &vn)) {
                xmlContent_ = isXmlType(v, vn);
            } else if (headerValue(p, n, "Transfer-Encoding", &v, &vn)) {
                // Another coding than chunked (gzip, ...) we cannot read.
                if (!endsChunked(v, vn))
                    return fail(UPNP_E_BAD_RESPONSE);
                chunked = true;
            }
        }
        p = eol + 1;
    }
    if (first)
        return fail(UPNP_E_BAD_RESPONSE);
    // An interim reply (100 Continue, 102, 103) comes before the final one
    // and is skipped (RFC 9110 15.2); every head counts toward kHeadLimit.
    // 101 would switch protocols, which we never ask for.
    if (status_ >= 100 && status_ < 200) {
        if (status_ == 101)
            return fail(UPNP_E_BAD_RESPONSE);
        interimLength_ += headLength_;
        headLength_ = 0;
        status_ = 0;
        xmlContent_ = false;
        return Step::More;
    }
    // Only a 200's body is read, and a 500's when it may carry a fault.
    if (status_ != 200 && !(status_ == 500 && faultBodies_)) {
        phase_ = Phase::Done;
        return Step::Done;
    }
    if (chunked) {
        phase_ = Phase::ChunkSize;
    } else if (haveLength) {
        if (length > bodyLimit_)
            return fail(UPNP_E_OUTOF_BOUNDS);
        left_ = length;
        phase_ = length ? Phase::Length : Phase::Done;
    } else {
        phase_ = Phase::ToClose;
    }
    return phase_ == Phase::Done ? Step::Done : Step::More;
}

bool ResponseReader::takeLine(const char *&data, size_t &length, size_t *lineLength)
{
    while (length > 0) {
        const char c = *data++;
        length--;
        if (c == '\n') {
            if (lineLength_ > 0 && line_[lineLength_ - 1] == '\r')
                lineLength_--;
            line_[lineLength_] = '\0';
            *lineLength = lineLength_;
            lineLength_ = 0;
            return true;
        }
        if (lineLength_ + 1 >= sizeof line_) {
            fail(UPNP_E_BAD_RESPONSE);
            return false;
        }
        line_[lineLength_++] = c;
    }
    return false;
}

Step ResponseReader::feed(const char *data, size_t length)
{
    while (phase_ != Phase::Failed && phase_ != Phase::Done) {
        if (length == 0)
            return Step::More;
        switch (phase_) {
        case Phase::Head: {
            if (!head_) {
                head_ = static_cast<char *>(malloc(kHeadLimit));
                if (!head_)
                    return fail(UPNP_E_OUTOF_MEMORY);
            }
            // Line by line up to the empty line, so that the body's first
            // bytes stay in data.
            const char *nl = static_cast<const char *>(memchr(data, '\n', length));
            const size_t n = nl ? static_cast<size_t>(nl - data) + 1 : length;
            if (n > kHeadLimit - interimLength_ - headLength_)
                return fail(UPNP_E_BAD_RESPONSE);
            memcpy(head_ + headLength_, data, n);
            headLength_ += n;
            data += n;
            length -= n;
            if (nl && (headLength_ >= 2 && (head_[headLength_ - 2] == '\n' ||
                                            (headLength_ >= 3 && head_[headLength_ - 2] == '\r' &&
                                             head_[headLength_ - 3] == '\n')))) {
                if (parseHead() == Step::Failed)
                    return Step::Failed;
            }
            break;
        }
        case Phase::Length:
        case Phase::ChunkData: {
            size_t n = left_ < length ? static_cast<size_t>(left_) : length;
            if (!appendBody(data, n))
                return Step::Failed;
            data += n;
            length -= n;
            left_ -= n;
            if (left_ == 0)
                phase_ = phase_ == Phase::Length ? Phase::Done : Phase::ChunkEnd;
            break;
        }
        // A line not yet whole waits for more bytes; one past its bound has
        // failed the reader, which ends the loop.
        case Phase::ChunkSize: {
            size_t n = 0;
            if (!takeLine(data, length, &n))
                break;
            // Hex digits, then extensions after ';' that we ignore.
            unsigned long long size = 0;
            size_t i = 0;
            for (; i < n; i++) {
                const char c = line_[i];
                int d = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                               : -1;
                if (d < 0)
                    break;
                if (size > (bodyLimit_ >> 4))
                    return fail(UPNP_E_OUTOF_BOUNDS);
                size = size * 16 + static_cast<unsigned>(d);
            }
            size_t j = i;
            while (j < n && isSpace(line_[j]))
                j++;
            // By the line's length: a NUL in it is refused like any other byte.
            if (i == 0 || (j < n && line_[j] != ';'))
                return fail(UPNP_E_BAD_RESPONSE);
            if (size > bodyLimit_ - bodyLength_)
                return fail(UPNP_E_OUTOF_BOUNDS);
            left_ = size;
            phase_ = size ? Phase::ChunkData : Phase::Trailer;
            break;
        }
        case Phase::ChunkEnd: {
            size_t n = 0;
            if (!takeLine(data, length, &n))
                break;
            if (n != 0)
                return fail(UPNP_E_BAD_RESPONSE);
            phase_ = Phase::ChunkSize;
            break;
        }
        case Phase::Trailer: {
            // Trailer fields are read and dropped, up to the empty line.
            size_t n = 0;
            if (!takeLine(data, length, &n))
                break;
            if (n == 0)
                phase_ = Phase::Done;
            break;
        }
        case Phase::ToClose:
            if (!appendBody(data, length))
                return Step::Failed;
            length = 0;
            break;
        case Phase::Done:
        case Phase::Failed:
            break;
        }
    }
    return phase_ == Phase::Done ? Step::Done : Step::Failed;
}

Step ResponseReader::finish()
{
    if (phase_ == Phase::Done)
        return Step::Done;
    if (phase_ == Phase::Failed)
        return Step::Failed;
    if (phase_ == Phase::ToClose) {
        phase_ = Phase::Done;
        return Step::Done;
    }
    return fail(UPNP_E_BAD_HTTPMSG);
}

} // namespace http_reader
