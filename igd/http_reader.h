// SPDX-License-Identifier: BSD-3-Clause
// An HTTP/1.x response read incrementally, with bounds of its own: the
// status line and headers (kHeadLimit), the body whether its length is
// stated, chunked or up to the close (the body limit given), and a chunk
// line. Interim (1xx) heads are skipped. What the gateway sends is never
// trusted to end.
//
// Return conventions: feed and finish return a Step; once a step is Failed,
// error() gives pupnp's code for it and the reader takes nothing more.
#pragma once

#include <stddef.h>

namespace http_reader {

// A header block larger than this (interim heads included) is not a
// router's reply.
constexpr size_t kHeadLimit = 16 * 1024;

enum class Step { More, Done, Failed };

class ResponseReader {
public:
    // faultBodies: a 500's body is read too (a SOAP fault's); otherwise
    // only a 200 has a body worth reading.
    explicit ResponseReader(size_t bodyLimit, bool faultBodies = false)
        : bodyLimit_(bodyLimit), faultBodies_(faultBodies)
    {
    }
    ~ResponseReader();
    ResponseReader(const ResponseReader &) = delete;
    ResponseReader &operator=(const ResponseReader &) = delete;

    // Bytes as they came from the connection, in order.
    Step feed(const char *data, size_t length);
    // The connection was closed by the peer: Done for a body that runs to
    // the close, Failed (UPNP_E_BAD_HTTPMSG) for one cut short.
    Step finish();

    int status() const { return status_; }
    // Whether the final head's Content-Type is text/xml (parameters, blanks
    // around the slash and case aside), as pupnp asks of a SOAP reply.
    bool xmlContent() const { return xmlContent_; }
    int error() const { return error_; }
    // The body, NUL-terminated, once Done; the reader keeps it.
    const char *body() const { return body_ ? body_ : ""; }
    size_t bodyLength() const { return bodyLength_; }

private:
    enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, ToClose, Done, Failed };

    Step fail(int code);
    Step parseHead();
    bool appendBody(const char *data, size_t length);
    // One line of a chunked body into line_ (NUL-terminated, its length in
    // *lineLength); true when the line is whole. False when more bytes are
    // needed, or when the line passed its bound (the reader then failed).
    bool takeLine(const char *&data, size_t &length, size_t *lineLength);

    size_t bodyLimit_;
    bool faultBodies_;
    Phase phase_ = Phase::Head;
    int status_ = 0;
    bool xmlContent_ = false;
    int error_ = 0;
    char *head_ = nullptr; // kHeadLimit, taken on the first bytes
    size_t headLength_ = 0;
    size_t interimLength_ = 0; // the 1xx heads skipped before this one
    char line_[128];
    size_t lineLength_ = 0;
    unsigned long long left_ = 0;
    char *body_ = nullptr;
    size_t bodyLength_ = 0;
    size_t bodyCapacity_ = 0;
};

} // namespace http_reader
