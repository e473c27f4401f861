// SPDX-License-Identifier: BSD-3-Clause
// What pupnp itself does where the plug-in relies on it, inside the
// namespaces netns-run made: UpnpInit2's choice of its HTTP port (49152
// first) while that port is taken, and how long a download waits for a
// gateway that drops SYNs. What each pupnp does is stated by version
// (NT_PUPNP_VERSION_NUMBER, pkg-config's).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <upnp.h>

namespace {

constexpr unsigned short kFirstPort = 49152;

const char *deviceInterface() { return getenv("NT_DEV_IF"); }

sockaddr_in addressOf(const char *ip, unsigned short port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

// A socket in TIME_WAIT on the device's address, local port 49152: a
// connection from that port to a listener of our own, closed by our side
// first (the side that closes first keeps TIME_WAIT).
bool leaveTimeWaitOnFirstPort(const char *ip)
{
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any = addressOf(ip, 0);
    socklen_t len = sizeof any;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr *>(&any), &len) != 0)
        return false;
    int client = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from = addressOf(ip, kFirstPort);
    if (client < 0 || bind(client, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
        connect(client, reinterpret_cast<sockaddr *>(&any), sizeof any) != 0)
        return false;
    int served = accept(listener, nullptr, nullptr);
    if (served < 0)
        return false;
    close(client);
    char byte;
    // The peer sees our FIN (read gives 0) before it closes: we are the
    // active closer.
    bool ok = read(served, &byte, 1) == 0;
    close(served);
    close(listener);
    return ok;
}

class PupnpLimit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!deviceInterface() || !getenv("NT_DEV_IP"))
            GTEST_SKIP() << "needs netns-run (NT_DEV_IF, NT_DEV_IP)";
    }
    void TearDown() override
    {
        if (up_)
            UpnpFinish();
    }
    int init()
    {
        int rc = UpnpInit2(deviceInterface(), 0);
        up_ = rc == UPNP_E_SUCCESS;
        return rc;
    }
    bool up_ = false;
};

TEST_F(PupnpLimit, FreePortIsTheFirst)
{
    ASSERT_EQ(init(), UPNP_E_SUCCESS);
    EXPECT_EQ(UpnpGetServerPort(), kFirstPort);
}

TEST_F(PupnpLimit, FirstPortInTimeWait)
{
    ASSERT_TRUE(leaveTimeWaitOnFirstPort(getenv("NT_DEV_IP")));
    int rc = init();
#if NT_PUPNP_VERSION_NUMBER >= 11400
    // 1.14 goes on to the next port when a bind fails with EADDRINUSE
    // (its SO_REUSEADDR does not get it past the TIME_WAIT socket).
    ASSERT_EQ(rc, UPNP_E_SUCCESS) << "pupnp " NT_PUPNP_VERSION;
    EXPECT_EQ(UpnpGetServerPort(), kFirstPort + 1);
#else
    // 1.8.4 binds without it and gives up on the first port.
    EXPECT_EQ(rc, UPNP_E_SOCKET_BIND) << "pupnp " NT_PUPNP_VERSION;
#endif
}

TEST_F(PupnpLimit, FirstPortListenedOn)
{
    int other = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at = addressOf("0.0.0.0", kFirstPort);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr *>(&at), sizeof at), 0) << strerror(errno);
    ASSERT_EQ(listen(other, 1), 0);
    int rc = init();
#if NT_PUPNP_VERSION_NUMBER >= 11400
    // 1.14 tries the next ports.
    ASSERT_EQ(rc, UPNP_E_SUCCESS) << "pupnp " NT_PUPNP_VERSION;
    EXPECT_EQ(UpnpGetServerPort(), kFirstPort + 1);
#else
    EXPECT_EQ(rc, UPNP_E_SOCKET_BIND) << "pupnp " NT_PUPNP_VERSION;
#endif
    close(other);
}

// A SYN to an address behind the gateway namespace, which does not
// forward: dropped without an answer, as by a firewall.
TEST_F(PupnpLimit, DownloadFromGatewayDroppingSyns)
{
    ASSERT_EQ(init(), UPNP_E_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<int> rc{0};
    auto start = std::chrono::steady_clock::now();
    // Detached: on 1.8.4 it is left blocked in connect when the test ends.
    std::thread([&done, &rc] {
        IXML_Document *doc = nullptr;
        char url[] = "http://198.19.255.1:5000/rootDesc.xml";
        rc = UpnpDownloadXmlDoc(url, &doc);
        ixmlDocument_free(doc);
        done = true;
    }).detach();
    while (!done && std::chrono::steady_clock::now() - start < std::chrono::seconds(12))
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
#if NT_PUPNP_VERSION_NUMBER >= 11400
    // Debian's 1.14 connects without blocking, with a 5 s time-out.
    ASSERT_TRUE(done) << "pupnp " NT_PUPNP_VERSION << " still connecting after " << waited << " s";
    EXPECT_LT(rc, 0);
    EXPECT_GE(waited, 4.5);
#else
    // Debian's 1.8.4 connects blocking: the kernel's SYN retries (about
    // 135 s) are the only bound.
    EXPECT_FALSE(done) << "pupnp " NT_PUPNP_VERSION << " gave " << rc << " after " << waited << " s";
    // The blocked thread holds pupnp: end without UpnpFinish.
    up_ = false;
    fflush(nullptr);
    _exit(::testing::Test::HasFailure() ? 1 : 0);
#endif
}

} // namespace
