// SPDX-License-Identifier: BSD-3-Clause
// Threads meeting in the plug-in core: concurrent search answers, stop and
// exit while a setup runs, late answers, callbacks during exit and restart.
// Run under ThreadSanitizer as well.
#include "plugin_test.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// One thread stops at a point and waits there until released.
class Gate {
public:
    void arriveAndWait()
    {
        std::unique_lock<std::mutex> g(m_);
        arrived_ = true;
        cv_.notify_all();
        cv_.wait(g, [this] { return open_; });
    }
    void waitArrived()
    {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return arrived_; });
    }
    void open()
    {
        std::lock_guard<std::mutex> g(m_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool arrived_ = false;
    bool open_ = false;
};

long indexOf(const std::vector<std::string> &calls, const std::string &call)
{
    auto it = std::find(calls.begin(), calls.end(), call);
    return it == calls.end() ? -1 : it - calls.begin();
}

// The calls but the cancellations of subscriptions, which pupnp sends on
// its own threads whenever an answer comes too late.
std::vector<std::string> workerCalls()
{
    std::vector<std::string> calls = callLog();
    calls.erase(std::remove_if(calls.begin(), calls.end(),
                               [](const std::string &c) { return c.rfind("unsubscribe ", 0) == 0; }),
                calls.end());
    return calls;
}

class Concurrency : public PluginTest {
protected:
    void blockIn(std::function<void()> &hook, Gate &gate)
    {
        std::lock_guard<std::mutex> g(fakes().m);
        hook = [&gate] { gate.arriveAndWait(); };
    }
    static void sendResult()
    {
        Discovery d = makeDiscovery(kGatewayLocation, kGatewayUDN);
        deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get());
    }
    // Up, a search answer, and its worker held inside `hook`, where it
    // holds both locks, until the gate opens.
    void blockSetupIn(std::function<void()> Fakes::*hook, Gate &gate)
    {
        blockIn(fakes().*hook, gate);
        up();
        sendResult();
        gate.waitArrived();
    }
    // The host's stop while the worker is held: it publishes the inactive
    // state before it waits for the lock; then the worker goes on.
    static void stopWhileBlocked(Gate &gate)
    {
        std::thread host([] { stopPlugin(); });
        waitFor([](Fakes &f) { return f.publishedActive.size() == 2; });
        gate.open();
        host.join();
        gateWaitIdle();
    }
};

TEST_F(Concurrency, OfSeveralSimultaneousAnswersOneIsAccepted)
{
    up();
    constexpr int kThreads = 8;
    std::vector<Discovery> answers;
    for (int i = 0; i < kThreads; ++i)
        answers.push_back(makeDiscovery(kGatewayLocation, kGatewayUDN));
    std::mutex m;
    std::condition_variable cv;
    bool go = false;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return go; });
            }
            deliver(UPNP_DISCOVERY_SEARCH_RESULT, answers[i].get());
        });
    {
        std::lock_guard<std::mutex> g(m);
        go = true;
    }
    cv.notify_all();
    for (auto &t : threads)
        t.join();
    gateWaitIdle();

    EXPECT_THAT(fakes().findTypes, ElementsAre(kWanIP));
    EXPECT_EQ(fakes().added.size(), 1u);
    // The first answer to get the lock chooses the gateway; the others find
    // the traversal no longer Idle and are dropped before they are logged.
    EXPECT_EQ(countLog(LOG_INFO, std::string("Found gateway: ") + kGatewayLocation), 1) << dumpLogs();
    EXPECT_EQ(traversalState.mappingActive, 1);
}

// Answers that come while a setup holds the locks could not be used: they
// return without waiting for the setup, so none holds one of pupnp's
// threads until it ends (a search of many devices would hold them all).
TEST_F(Concurrency, AnswersDuringASetupReturnWithoutWaitingForIt)
{
    Gate gate;
    blockSetupIn(&Fakes::onGetPortMappings, gate);
    std::packaged_task<void()> answers([] {
        sendResult();
        Discovery other = makeDiscovery("http://198.18.0.7:5000/rootDesc.xml", "uuid:other");
        deliver(UPNP_DISCOVERY_SEARCH_RESULT, other.get());
    });
    std::future<void> returned = answers.get_future();
    std::thread pool(std::move(answers));
    // A bound for a hang, not a timing: the setup stays held meanwhile.
    bool early = returned.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    gate.open();
    pool.join();
    gateWaitIdle();
    EXPECT_TRUE(early) << "a search answer waited for the setup to end";
    EXPECT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(countLog(LOG_INFO, std::string("Found gateway: ") + kGatewayLocation), 1) << dumpLogs();
    EXPECT_EQ(countLog(LOG_INFO, "Found gateway: http://198.18.0.7:5000/rootDesc.xml"), 0) << dumpLogs();
    EXPECT_EQ(countLog(LOG_DEBUG, "Ignoring a search answer: the traversal is setting up"), 2) << dumpLogs();
    EXPECT_EQ(traversalState.mappingActive, 1);
}

// A stop that comes while the worker waits for the gateway ends the setup
// at the worker's next check: nothing more is sent, nothing is added, so the
// stop waits for one exchange only.
TEST_F(Concurrency, StopDuringSetupEndsItAtTheNextExchange)
{
    Gate gate;
    fakes().mappings = {Mapping{}, Mapping{}};
    blockSetupIn(&Fakes::onGetPortMappings, gate);
    stopWhileBlocked(gate);

    auto calls = workerCalls();
    EXPECT_EQ(calls.back(), "list 7") << "nothing after the exchange the stop came in";
    // Its subscription, answered after the stop, is not kept.
    EXPECT_THAT(fakes().unsubscribed, ElementsAre("uuid:sub-1"));
    EXPECT_TRUE(fakes().listedWithCheck);
    EXPECT_THAT(fakes().added, IsEmpty());
    EXPECT_THAT(fakes().deleted, IsEmpty());
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_THAT(fakes().alarms, IsEmpty());
    EXPECT_EQ(countLog(LOG_INFO, "Port-mapping setup abandoned: the traversal is stopping"), 1);
    EXPECT_EQ(traversalState.gateway, nullptr);
    EXPECT_EQ(traversalState.mapping, nullptr);
    EXPECT_EQ(traversalState.mappingActive, 0);
}

// Wherever the stop comes, the worker sends nothing after that exchange.
struct StopPoint {
    const char *name;
    std::function<void()> Fakes::*hook;
    const char *lastCall;
};
void PrintTo(const StopPoint &c, std::ostream *os) { *os << c.name; }
class StopWhileWaiting : public Concurrency, public ::testing::WithParamInterface<StopPoint> {};

TEST_P(StopWhileWaiting, GivesUpAfterThatExchange)
{
    const StopPoint &c = GetParam();
    fakes().ipService.reset(); // the PPP lookup would be the next exchange
    fakes().pppService = FakeService{};
    Gate gate;
    blockSetupIn(c.hook, gate);
    stopWhileBlocked(gate);
    EXPECT_EQ(callLog().back(), c.lastCall);
    EXPECT_EQ(countLog(LOG_INFO, "Port-mapping setup abandoned: the traversal is stopping"), 1) << dumpLogs();
    EXPECT_THAT(fakes().added, IsEmpty());
    EXPECT_THAT(fakes().subscribedURLs, IsEmpty());
    EXPECT_EQ(traversalState.gateway, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Points, StopWhileWaiting,
    ::testing::Values(StopPoint{"Description", &Fakes::onFindService, "fetch description"},
                      StopPoint{"ExternalAddress", &Fakes::onExternalIP, "externalIP 7"}),
    [](const auto &info) { return std::string(info.param.name); });

// A stop during the add: the gateway may make the mapping though its answer
// is lost, so the stop's teardown deletes it; the worker adds nothing more.
TEST_F(Concurrency, StopDuringALostAddDeletesWhatMayBeThere)
{
    Gate gate;
    fakes().addRcs = {UPNP_E_SOCKET_READ};
    blockSetupIn(&Fakes::onAddPortMapping, gate); // the add's answer will be lost
    stopWhileBlocked(gate);

    auto calls = workerCalls();
    // The worker leaves the delete to the teardown: one exchange, not two.
    EXPECT_THAT(std::vector<std::string>(calls.end() - 2, calls.end()), ElementsAre("add 40000", "delete 7 40000"));
    ASSERT_EQ(fakes().deleted.size(), 1u);
    EXPECT_EQ(fakes().deleted[0].description, "zarn012345 (198.18.0.2:40000) 40000 TCP");
    EXPECT_THAT(fakes().alarms, IsEmpty());
    EXPECT_EQ(countLog(LOG_WARNING, "Failed to set up portmapping!"), 0);
    EXPECT_EQ(traversalState.unconfirmed, nullptr);
    EXPECT_EQ(traversalState.gateway, nullptr);
}

TEST_F(Concurrency, ExitDuringSetupEndsItAtTheNextExchange)
{
    Gate gate;
    blockSetupIn(&Fakes::onGetPortMappings, gate);
    std::thread host([] { exitPlugin(); });
    while (!pluginFlags.stopRequested.load()) // exit asks first, then waits
        std::this_thread::yield();
    gate.open();
    host.join();

    auto calls = callLog();
    EXPECT_EQ(indexOf(calls, "add 40000"), -1);
    EXPECT_EQ(indexOf(calls, "writeConfig 1"), -1);
    EXPECT_EQ(calls.back(), "unregister");
    static const TraversalState zero{};
    EXPECT_EQ(memcmp(&traversalState, &zero, sizeof zero), 0);
}

TEST_F(Concurrency, LateAnswerAfterStopIsIgnoredAndExitEndsClean)
{
    activate();
    stopPlugin();
    std::thread late([] { sendResult(); }); // a search answer still queued in pupnp
    late.join();
    gateWaitIdle();
    exitPlugin();

    auto calls = callLog();
    EXPECT_GE(indexOf(calls, "delete 7 40000"), 0);
    EXPECT_EQ(indexOf(calls, "add 40000"), -1) << "no new setup after the stop";
    EXPECT_THAT(fakes().findLocations, IsEmpty());
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0)) << "the device says last that nothing is mapped";
    EXPECT_EQ(countLog(LOG_INFO, std::string("Found gateway: ") + kGatewayLocation), 0);
    static const TraversalState zero{};
    EXPECT_EQ(memcmp(&traversalState, &zero, sizeof zero), 0);
}

// A worker whose gateway was torn down before it got the lock must not set
// up the gateway chosen after it as well: one setup per chosen gateway.
TEST_F(Concurrency, StaleWorkerAndNewWorkerSetUpOnce)
{
    up();
    fakes().holdThreads = true;
    sendResult();  // chosen; its worker has not run yet
    stopPlugin();  // torn down before that worker got the lock
    startPlugin();
    sendResult();  // chosen again; a second worker waits
    ASSERT_EQ(fakes().heldThreads.size(), 2u);
    releaseHeldThreads();
    gateWaitIdle();

    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_EQ(fakes().added.size(), 1u) << "the gateway got the mapping added twice";
    EXPECT_EQ(fakes().findLocations.size(), 1u) << "the description was fetched twice";
}

// The address query of a "0.0.0.0" event runs without the state lock: a
// restarting reload tears down meanwhile (one exchange does not hold it),
// its exit waits for the callback to leave, and the late answer is about a
// traversal that is gone, so it is dropped.
TEST_F(Concurrency, RestartingReloadWaitsForACallbackInFlight)
{
    activate();
    Gate gate;
    blockIn(fakes().onExternalIP, gate);
    fakes().externalIP = std::string("198.51.100.66");
    std::thread callback([] {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>0.0.0.0</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    });
    gate.waitArrived(); // inside the callback, asking the gateway
    cfg().port = std::string("8081");
    std::thread host([] { reloadPlugin(); });
    // the teardown has not waited for the query
    waitFor([](Fakes &f) { return !f.deleted.empty(); });
    gate.open();
    host.join();
    callback.join();
    gateWaitIdle();

    auto calls = callLog();
    EXPECT_LT(indexOf(calls, "delete 7 40000"), indexOf(calls, "externalIP 7"));
    EXPECT_LT(indexOf(calls, "externalIP 7"), indexOf(calls, "unregister"));
    EXPECT_EQ(countLog(LOG_INFO, "Restarting..."), 1);
    EXPECT_EQ(countLog(LOG_INFO, "External IP address changed to 198.51.100.66"), 0);
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_THAT(fakes().unregistered, ElementsAre(7));
    EXPECT_EQ(fakes().registered, 2);
    EXPECT_EQ(traversalState.currentIP, nullptr);
}

// A stop while a "0.0.0.0" event's query waits for the gateway deletes the
// mapping at once; the answer that comes after it publishes nothing.
TEST_F(Concurrency, StopDoesNotWaitForAnEventsAddressQuery)
{
    activate();
    Gate gate;
    blockIn(fakes().onExternalIP, gate);
    std::thread callback([] {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>0.0.0.0</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    });
    gate.waitArrived();
    stopPlugin(); // returns while the query still waits
    EXPECT_EQ(fakes().deleted.size(), 1u);
    gate.open();
    callback.join();
    gateWaitIdle();
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_EQ(traversalState.currentIP, nullptr);
    EXPECT_THAT(fakes().publishedActive, ElementsAre(0));
    EXPECT_EQ(countLog(LOG_DEBUG, "Ignoring an address answer: the traversal is idle"), 1) << dumpLogs();
}

// The late answer finds the next traversal already set up: it is about the
// one that went, and is dropped, said at priority 7.
TEST_F(Concurrency, LateAddressAnswerIsNotTakenByTheNextTraversal)
{
    activate();
    Gate gate;
    blockIn(fakes().onExternalIP, gate);
    std::thread callback([] {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>0.0.0.0</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    });
    gate.waitArrived();
    {
        std::lock_guard<std::mutex> g(fakes().m);
        fakes().onExternalIP = nullptr; // the next setup asks unhindered
    }
    stopPlugin();
    startPlugin();
    sendResult();
    waitFor([](Fakes &f) { return !f.published.empty(); });
    {
        std::lock_guard<std::mutex> g(fakes().m);
        fakes().externalIP = std::string("198.51.100.66");
    }
    gate.open();
    callback.join();
    gateWaitIdle();
    EXPECT_EQ(countLog(LOG_DEBUG, "Ignoring an address answer: the traversal it was about is gone"), 1)
        << dumpLogs();
    EXPECT_STREQ(traversalState.currentIP, "203.0.113.7");
    EXPECT_EQ(fakes().published.size(), 1u);
}

TEST_F(Concurrency, CallbacksDuringExitAndRestartsNeverSeeDestroyedLocks)
{
    up();
    std::atomic<bool> done{false};
    std::atomic<unsigned> delivered{0};
    std::vector<std::thread> pupnp;
    for (int t = 0; t < 4; ++t)
        pupnp.emplace_back([&, t] {
            Discovery answer = makeDiscovery(kGatewayLocation, kGatewayUDN);
            Discovery other = makeDiscovery("http://198.18.0.9/d.xml", "uuid:other");
            EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>0.0.0.0</ExternalIPAddress>"}));
            for (unsigned i = 0; !done.load(); ++i) {
                switch ((i + t) % 6) {
                case 4: {
                    // The end of the latest IGD:2 search: may search for
                    // root devices while Idle.
                    const uintptr_t round = pluginFlags.searchRound.load();
                    handleUpnpEvent(UPNP_DISCOVERY_SEARCH_TIMEOUT, nullptr,
                                    reinterpret_cast<void *>((round << 1) | 1u));
                    break;
                }
                case 0:
                    deliver(UPNP_DISCOVERY_SEARCH_RESULT, answer.get());
                    break;
                case 1:
                    deliver(UPNP_EVENT_RECEIVED, ev.event);
                    break;
                case 2:
                    deliver(UPNP_DISCOVERY_ADVERTISEMENT_BYEBYE, (i & 8) ? answer.get() : other.get());
                    break;
                case 3:
                    deliver(UPNP_EVENT_AUTORENEWAL_FAILED, nullptr);
                    break;
                default:
                    deliver(UPNP_DISCOVERY_SEARCH_RESULT, other.get());
                    break;
                }
                ++delivered;
            }
        });
    for (int round = 0; round < 40; ++round) {
        startPlugin();
        refreshPlugin();
        // A new port restarts whenever a worker has chosen one by now.
        cfg().port = std::to_string(8000 + round);
        reloadPlugin();
        if (round % 3 == 0) {
            stopPlugin();
            exitPlugin();
            initPlugin();
        }
    }
    stopPlugin();
    exitPlugin();
    // Down: whatever still arrives is turned away.
    resetCalls();
    for (unsigned until = delivered + 200; delivered < until;)
        std::this_thread::yield();
    gateWaitIdle();
    auto seenWhileDown = callLog().size();
    done = true;
    for (auto &t : pupnp)
        t.join();
    EXPECT_EQ(seenWhileDown, 0u);
    EXPECT_THAT(callLog(), IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

// Questions about the address that events set off: one in flight; events
// meanwhile make one more, later; none sooner than the spacing after the
// last, whether it was due or an event came after it.
TEST_F(Concurrency, AddressQuestionsAreOneInFlightAndSpacedOut)
{
    activate();
    addressQuestionSpacingMs = kAddressQuestionSpacingMs;
    std::atomic<int> questions{0};
    {
        std::lock_guard<std::mutex> g(fakes().m);
        fakes().externalIP = std::string("198.51.100.20");
        fakes().onExternalIP = [&questions] {
            if (questions++ != 0)
                return;
            // While the first is in flight, a burst from pupnp's threads.
            std::vector<std::thread> burst;
            for (int i = 0; i < 4; ++i)
                burst.emplace_back([i] {
                    EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>6.6.6." + std::to_string(i) +
                                                              "</ExternalIPAddress>"}));
                    EXPECT_EQ(deliver(UPNP_EVENT_RECEIVED, ev.event), 0);
                });
            for (auto &t : burst)
                t.join();
        };
    }
    {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>6.6.6.6</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    }
    EXPECT_EQ(fakes().externalIPAsked, 2) << "the burst makes one more question, not four";
    {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>6.6.6.7</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    }
    gateWaitIdle();
    std::vector<std::chrono::steady_clock::time_point> at;
    {
        std::lock_guard<std::mutex> g(fakes().m);
        at = fakes().externalIPTimes;
    }
    ASSERT_EQ(at.size(), 3u);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(at[i] - at[i - 1]).count(),
                  kAddressQuestionSpacingMs - 50)
            << "question " << i;
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.20")}));
    EXPECT_STREQ(traversalState.currentIP, "198.51.100.20");
    EXPECT_EQ(countLog(LOG_INFO, "Asking the gateway for its external address after an event"), 3);
}

// A question due when the traversal goes is not asked about the next one.
TEST_F(Concurrency, AStopDropsTheQuestionsStillDue)
{
    activate();
    Gate gate;
    blockIn(fakes().onExternalIP, gate);
    std::thread first([] {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>6.6.6.6</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event);
    });
    gate.waitArrived();
    {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>6.6.6.7</ExternalIPAddress>"}));
        deliver(UPNP_EVENT_RECEIVED, ev.event); // due, coalesced
    }
    stopPlugin();
    gate.open();
    first.join();
    gateWaitIdle();
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_FALSE(pluginFlags.addressQuestionInFlight);
}

// The setup asks for the subscription and goes on: a gateway that never
// answers it holds up neither the setup, nor a refresh, nor a stop. An
// answer that comes after the traversal that asked is gone is cancelled.
TEST_F(Concurrency, ASubscriptionAnsweredAfterItsTraversalIsCancelled)
{
    fakes().holdSubscriptions = true;
    activate();
    EXPECT_EQ(traversalState.wanService->sid[0], '\0');
    refreshPlugin();
    stopPlugin();
    EXPECT_EQ(fakes().deleted.size(), 1u);
    startPlugin();
    fakes().sidToGive = "uuid:sub-2";
    {
        Discovery d = makeDiscovery(kGatewayLocation, kGatewayUDN);
        deliver(UPNP_DISCOVERY_SEARCH_RESULT, d.get());
    }
    waitFor([](Fakes &f) { return f.heldSubscriptions.size() == 2; });
    // Both answers come now, from pupnp's threads, the stale one first.
    std::thread pupnp([] { releaseSubscriptions(); });
    pupnp.join();
    gateWaitIdle();
    EXPECT_THAT(fakes().subscribedURLs, ElementsAre("http://198.18.0.1:5000/evt/IPConn")) << "the second setup's";
    EXPECT_THAT(fakes().unsubscribed, ElementsAre("uuid:sub-1"));
    ASSERT_NE(traversalState.wanService, nullptr);
    EXPECT_STREQ(traversalState.wanService->sid, "uuid:sub-2");
    EXPECT_EQ(countLog(LOG_DEBUG, "Cancelling subscription uuid:sub-1: the traversal that asked for it is gone"), 1);
}

// Setting up again on the same gateway cancels the old subscription and
// forgets an answer still due: only the new setup's request is kept.
TEST_F(Concurrency, SettingUpAgainKeepsOnlyTheNewRequestsSubscription)
{
    activate();
    ASSERT_STREQ(traversalState.wanService->sid, "uuid:sub-1");
    {
        std::lock_guard<std::mutex> g(fakes().m);
        fakes().holdSubscriptions = true;
        fakes().sidToGive = "uuid:sub-2";
        fakes().addRcs = {718};
    }
    // The refresh's re-add finds the port given away: set up again.
    refreshPlugin();
    gateWaitIdle();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_THAT(fakes().unsubscribed, ElementsAre("uuid:sub-1"));
    {
        std::lock_guard<std::mutex> g(fakes().m);
        ASSERT_EQ(fakes().heldSubscriptions.size(), 1u);
    }
    releaseSubscriptions();
    EXPECT_STREQ(traversalState.wanService->sid, "uuid:sub-2");
    EXPECT_THAT(fakes().unsubscribed, ElementsAre("uuid:sub-1"));
}

} // namespace
