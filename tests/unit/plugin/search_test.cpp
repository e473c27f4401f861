// SPDX-License-Identifier: BSD-3-Clause
// The search for the gateway: IGD:1 and IGD:2 at once, and every root
// device once when the router has answered neither within the IGD:2
// search's window (its end is pupnp's search time-out).
#include "plugin_test.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

constexpr const char *kIgd2Type = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
constexpr const char *kRootTarget = "upnp:rootdevice";
constexpr const char *kRootLine =
    "No answer from the router to the gateway search within 5 s: searching for root devices";

class Search : public PluginTest {
protected:
    std::vector<std::string> targets()
    {
        std::vector<std::string> out;
        for (const auto &c : fakes().searchCalls)
            out.push_back(c.target + " " + std::to_string(c.mx));
        return out;
    }
    // The cookie of the last IGD:2 search, as pupnp hands it back at its end.
    const void *igd2Cookie()
    {
        const void *cookie = nullptr;
        for (const auto &c : fakes().searchCalls)
            if (c.target == kIgd2Type)
                cookie = c.cookie;
        return cookie;
    }
    static void searchEnds(const void *cookie)
    {
        EXPECT_EQ(handleUpnpEvent(UPNP_DISCOVERY_SEARCH_TIMEOUT, nullptr, const_cast<void *>(cookie)), 0);
    }
    static std::string igd1() { return std::string(kIgdType) + " 30"; }
    static std::string igd2() { return std::string(kIgd2Type) + " 5"; }
    static std::string root() { return std::string(kRootTarget) + " 5"; }
};

TEST_F(Search, BothVersionsAtOnceThenRootDevicesOnce)
{
    up();
    startPlugin();
    EXPECT_THAT(targets(), ElementsAre(igd1(), igd2()));
    const void *cookie = igd2Cookie();
    ASSERT_NE(cookie, nullptr);

    // The IGD:1 search's end (its cookie is none) changes nothing.
    searchEnds(nullptr);
    EXPECT_THAT(targets(), ElementsAre(igd1(), igd2()));

    searchEnds(cookie);
    EXPECT_THAT(targets(), ElementsAre(igd1(), igd2(), root()));
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_INFO, kRootLine}));

    // Once a round, whatever comes again.
    searchEnds(cookie);
    EXPECT_THAT(targets(), ElementsAre(igd1(), igd2(), root()));

    // The router answers the root-device search: taken as any answer.
    deliverSearchResult();
    EXPECT_EQ(traversalState.mappingActive, 1) << dumpLogs();
}

TEST_F(Search, NoRootSearchOnceTheRouterAnswered)
{
    up();
    startPlugin();
    const void *cookie = igd2Cookie();

    // Its setup running (the worker has not run yet).
    fakes().holdThreads = true;
    Discovery answer = makeDiscovery(kGatewayLocation, kGatewayUDN);
    deliver(UPNP_DISCOVERY_SEARCH_RESULT, answer.get());
    searchEnds(cookie);
    releaseHeldThreads();
    gateWaitIdle();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    // Active.
    searchEnds(cookie);
    EXPECT_THAT(targets(), ElementsAre(igd1(), igd2()));
    EXPECT_EQ(countLog(LOG_INFO, kRootLine), 0);
}

TEST_F(Search, NoRootSearchForAnOlderRoundAfterAStopOrAfterExit)
{
    up();
    startPlugin();
    const void *first = igd2Cookie();
    // A refresh while Idle searches again: the first round's end is stale.
    refreshPlugin();
    const void *second = igd2Cookie();
    ASSERT_NE(first, second);
    searchEnds(first);
    EXPECT_EQ(fakes().searchCalls.size(), 4u);

    // A stop, then the second round's end.
    stopPlugin();
    searchEnds(second);
    EXPECT_EQ(fakes().searchCalls.size(), 4u);

    // Started again: only the new round's end counts.
    startPlugin();
    const void *third = igd2Cookie();
    searchEnds(second);
    EXPECT_EQ(fakes().searchCalls.size(), 6u);

    // After exit nothing is touched.
    exitPlugin();
    resetCalls();
    searchEnds(third);
    EXPECT_THAT(fakes().searchCalls, IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

// What refuses one search refuses the next: said once, nothing more sent.
TEST_F(Search, AFailedSearchSendsNoOther)
{
    fakes().searchRc = -100;
    up();
    startPlugin();
    EXPECT_THAT(targets(), ElementsAre(igd1()));
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_ERR, "Error sending search request: -100"}));
}

// The router answered, but with no usable service (another of its root
// devices, perhaps): Idle again, so its root devices are asked after all.
TEST_F(Search, AnAnswerWithoutAServiceStillLeadsToTheRootSearch)
{
    fakes().ipService.reset();
    up();
    startPlugin();
    deliverSearchResult();
    ASSERT_EQ(traversalState.gateway, nullptr);
    searchEnds(igd2Cookie());
    EXPECT_THAT(targets(), ElementsAre(igd1(), igd2(), root()));
}

} // namespace
