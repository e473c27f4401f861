// SPDX-License-Identifier: BSD-3-Clause
// The URLs a request is never sent to: refused before any socket is opened.
#include <gtest/gtest.h>

#include "http_exchange.h"
#include "upnp_include.h"

namespace {

TEST(HttpExchange, RefusesUrlsItCannotSendToTheRouterAsTheyAre)
{
    const char *const refused[] = {
        "https://198.18.0.1/ctl",
        "//198.18.0.1/ctl",
        "http://router.lan/ctl",          // names are never looked up
        "http://198.18.0.1.evil.example/ctl",
        "http://3323068417/ctl",          // getaddrinfo's other spellings of an address
        "http://198.18.1/ctl",
        "http://0xc6.18.0.1/ctl",
        "http://[::1]:80/ctl",            // no IPv6: the router's address is IPv4
        "http://[198.18.0.1]/ctl",
        "http://user@198.18.0.1/ctl",
        "http://198.18.0.1:80@10.9.9.9/ctl",
        "http:///ctl",
        "http://:80/ctl",
        "http://198.18.0.1:0/ctl",
        "http://198.18.0.1:65536/ctl",
        "http://198.18.0.1:/ctl",
        "http://198.18.0.1:80x/ctl",
        "http://198.18.0.1?q",
        "http://198.18.0.1/ctl HTTP/1.1",
        "http://198.18.0.1/ctl\r\nHost: evil",
    };
    for (const char *url : refused) {
        http_reader::ResponseReader reader(1024);
        EXPECT_EQ(http_exchange::exchange(url, "GET", nullptr, nullptr, 0, http_exchange::nowMs() + 1000,
                                          nullptr, reader),
                  UPNP_E_INVALID_URL)
            << url;
    }
}

} // namespace
