// SPDX-License-Identifier: BSD-3-Clause
// updateStatus: what is copied into config, logged and published.
#include "plugin_test.h"

#include <string.h>

using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Gives the plug-in a heap copy it can later release with free(). An absent value becomes null,
// which the cases keep apart from an empty string.
char *dupOpt(const OptStr &s) { return s ? strdup(s->c_str()) : nullptr; }

// The active member is the flag expected in the publication, not the state's mappingActive: the
// "ZeroPort" row runs with mappingActive 1 and still expects 0 to be published.
struct StatusCase {
    const char *name;
    OptStr currentIP, currentPort; // state before
    OptStr externalIP, port;       // config before
    int active;                    // published flag
    bool ipMessage, portMessage;
    const char *verdict = nullptr; // the priority-4 line on a non-public address
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }

class UpdateStatus : public PluginTest, public ::testing::WithParamInterface<StatusCase> {
protected:
    // Puts the case's strings into the global records and calls updateStatus with both locks held
    // from the first change to the end of the call.
    void run(const StatusCase &c, int mappingActive)
    {
        up();
        BothLocks locks(traversalState, config);
        traversalState.mappingActive = mappingActive;
        traversalState.currentIP = dupOpt(c.currentIP);
        traversalState.currentPort = dupOpt(c.currentPort);
        // up() has loaded the configuration, so a string may already be here; it is freed before
        // its pointer is overwritten.
        free(config.externalIP);
        config.externalIP = dupOpt(c.externalIP);
        free(config.port);
        config.port = dupOpt(c.port);
        // Drops the lines logged by up(), so that the tests count only what updateStatus says.
        clearCapturedLogs();
        updateStatus(traversalState, config);
    }
};

TEST_P(UpdateStatus, CopiesLogsAndPublishes)
{
    const StatusCase &c = GetParam();
    run(c, 1);
    // Absent and empty count as the same value: after the call a null address or port is expected
    // as "" in the state, in the configuration and in the publication.
    std::string ip = c.currentIP.value_or(""), port = c.currentPort.value_or("");
    EXPECT_STREQ(traversalState.currentIP, ip.c_str());
    EXPECT_STREQ(traversalState.currentPort, port.c_str());
    EXPECT_STREQ(config.externalIP, ip.c_str());
    EXPECT_STREQ(config.port, port.c_str());
    // One publication is expected in each case, even for "Unchanged", where nothing is logged.
    EXPECT_THAT(fakes().published, ElementsAre(Published{c.active, port, ip}));
    EXPECT_EQ(countLog(LOG_INFO, "External IP address changed to " + ip), c.ipMessage ? 1 : 0);
    EXPECT_EQ(countLog(LOG_INFO, "External port changed to " + port), c.portMessage ? 1 : 0);
    if (c.verdict) {
        EXPECT_EQ(countLog(LOG_WARNING, c.verdict), 1);
    }
    // The total catches any line not expected above: "PrivateAddress" gives 1 + 0 + 1 = 2, the
    // change and the verdict.
    EXPECT_EQ(capturedLogs().size(), size_t(c.ipMessage) + size_t(c.portMessage) + size_t(c.verdict != nullptr));
}

TEST_P(UpdateStatus, DoesNothingWhileNotActive)
{
    const StatusCase &c = GetParam();
    run(c, 0);
    // With no active mapping a null must stay null; it is not turned into "" as in the active
    // case.
    EXPECT_EQ(traversalState.currentIP == nullptr, !c.currentIP);
    EXPECT_EQ(config.port == nullptr, !c.port);
    // Compared only when a value was set, since comparing a std::string with a null char pointer
    // is undefined.
    if (c.externalIP) {
        EXPECT_EQ(config.externalIP, *c.externalIP);
    }
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_THAT(capturedLogs(), IsEmpty());
}

const OptStr none;
OptStr s(const char *v) { return std::string(v); }

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateStatus,
    ::testing::Values(StatusCase{"Unchanged", s("1.2.3.4"), s("8080"), s("1.2.3.4"), s("8080"), 1, false, false},
                      StatusCase{"NewAddress", s("1.2.3.5"), s("8080"), s("1.2.3.4"), s("8080"), 1, true, false},
                      StatusCase{"NewPort", s("1.2.3.4"), s("40001"), s("1.2.3.4"), s("8080"), 1, false, true},
                      StatusCase{"FirstPass", s("1.2.3.4"), s("40001"), none, none, 1, true, true},
                      StatusCase{"AddressUnknown", s(""), s("8080"), s("1.2.3.4"), s("8080"), 0, true, false},
                      StatusCase{"AddressAbsent", none, s("8080"), s("1.2.3.4"), s("8080"), 0, true, false},
                      StatusCase{"BothAbsent", none, none, none, none, 0, false, false},
                      StatusCase{"ZeroPort", s("1.2.3.4"), s("0"), s("1.2.3.4"), s("0"), 0, false, false},
                      StatusCase{"NegativePort", s("1.2.3.4"), s("-5"), s("1.2.3.4"), s("-5"), 0, false, false},
                      StatusCase{"TrailingText", s("1.2.3.4"), s("12ab"), s("1.2.3.4"), s("8080"), 0, false, true},
                      StatusCase{"PortOutOfRange", s("1.2.3.4"), s("70000"), s("1.2.3.4"), s("70000"), 0, false, false},
                      StatusCase{"SignedPort", s("1.2.3.4"), s("+8080"), s("1.2.3.4"), s("+8080"), 0, false, false},
                      StatusCase{"NotANumber", s("1.2.3.4"), s("ab"), s("1.2.3.4"), s("ab"), 0, false, false},
                      // The WAN has no address: published, but not as active.
                      StatusCase{"ZeroAddressIsInactive", s("0.0.0.0"), s("8080"), s("0.0.0.0"), s("8080"), 0, false,
                                 false, "External IP address 0.0.0.0 is not a public address: unspecified (0.0.0.0)"},
                      StatusCase{"ZeroAddressArrives", s("0.0.0.0"), s("8080"), s("1.2.3.4"), s("8080"), 0, true,
                                 false, "External IP address 0.0.0.0 is not a public address: unspecified (0.0.0.0)"},
                      StatusCase{"ThisNetworkIsNoUnspecifiedAddress", s("0.0.0.1"), s("8080"), s("1.2.3.4"), s("8080"),
                                 1, true, false,
                                 "External IP address 0.0.0.1 is not a public address: \"this network\" (0.0.0.0/8)"},
                      StatusCase{"SharedAddress", s("100.64.0.1"), s("8080"), s("100.64.0.1"), s("8080"), 1, false,
                                 false,
                                 "External IP address 100.64.0.1 is not a public address: shared address space of a "
                                 "carrier-grade NAT (100.64.0.0/10)"},
                      StatusCase{"PrivateAddress", s("192.168.1.20"), s("8080"), s("1.2.3.4"), s("8080"), 1, true,
                                 false, "External IP address 192.168.1.20 is not a public address: private (192.168.0.0/16)"}),
    [](const auto &info) { return std::string(info.param.name); });

using Status = PluginTest;

TEST_F(Status, FailedPublicationIsLoggedAndNotRepeatedAsAChange)
{
    fakes().writeConfigRc = -1;
    activate();
    fakes().writeConfigRc = -1;
    BothLocks locks(traversalState, config);
    updateStatus(traversalState, config);
    // The publication during activate() failed too, but it had already copied the values into
    // config, so this pass sees no change and logs only the failure.
    EXPECT_THAT(capturedLogs(), ElementsAre(LogLine{LOG_ERR, "writeConfig failed: -1"}));
    // The fake records a publication even when it answers with an error; activate() cleared the
    // earlier record, which leaves this one.
    EXPECT_EQ(fakes().published.size(), 1u);
}

TEST_F(Status, FirstFailedPublicationStillChangesConfig)
{
    // A positive result is reported as a failure just like the -1 above, and config still takes
    // the new address and port.
    fakes().writeConfigRc = 5;
    up();
    deliverSearchResult();
    EXPECT_EQ(countLog(LOG_ERR, "writeConfig failed: 5"), 1);
    EXPECT_STREQ(config.port, "40000");
    EXPECT_STREQ(config.externalIP, "203.0.113.7");
}

// Between a reload's decision to restart for a new configured port and the
// restart's teardown, an event publishes nothing: it would write the port
// in use over the one just configured.
TEST_F(Status, NothingIsPublishedWhileARestartIsDue)
{
    activate();
    BothLocks locks(traversalState, config);
    pluginFlags.restartDue = true;
    replaceString(&traversalState.currentIP, strdup("198.51.100.9"));
    updateStatus(traversalState, config);
    EXPECT_THAT(fakes().published, IsEmpty());
    EXPECT_STREQ(config.externalIP, "203.0.113.7");
    freeTraversalState(traversalState);
    EXPECT_FALSE(pluginFlags.restartDue);
}

// A port the user set in the store during the setup is left there by the
// publication; the plug-in then asks the host for the reload that takes it.
TEST_F(Status, PortLeftInTheStoreAsksForAReload)
{
    fakes().storePortChanged = true;
    up();
    deliverSearchResult();
    EXPECT_EQ(fakes().published.size(), 1u);
    EXPECT_THAT(fakes().alarms, ElementsAre(1u));
    resetCalls();
    fakes().storePortChanged = false;
    BothLocks locks(traversalState, config);
    updateStatus(traversalState, config);
    EXPECT_EQ(fakes().published.size(), 1u);
    EXPECT_THAT(fakes().alarms, IsEmpty());
}

} // namespace

// A gateway whose WAN has no address yet reports 0.0.0.0: the mapping is
// made and kept, published as inactive, and becomes active with the first
// real address, whether an event or a refresh brings it; the WAN going down
// again makes it inactive again.
TEST_F(Status, UnspecifiedAddressIsInactiveUntilARealOneComes)
{
    fakes().externalIP = std::string("0.0.0.0");
    up();
    deliverSearchResult();
    ASSERT_EQ(traversalState.mappingActive, 1) << dumpLogs();
    EXPECT_THAT(fakes().published, ElementsAre(Published{0, str("40000"), str("0.0.0.0")}));
    EXPECT_EQ(fakes().added.size(), 1u);
    EXPECT_EQ(countLog(LOG_WARNING, "External IP address 0.0.0.0 is not a public address: unspecified (0.0.0.0)"), 1);

    // Still down at the refresh: asked again, still inactive, the mapping kept.
    resetCalls();
    refreshPlugin();
    EXPECT_EQ(fakes().externalIPAsked, 1);
    EXPECT_THAT(fakes().published, ElementsAre(Published{0, str("40000"), str("0.0.0.0")}));
    EXPECT_THAT(fakes().deleted, IsEmpty());

    // The WAN comes up and says so.
    resetCalls();
    fakes().externalIP = std::string("198.51.100.20");
    {
        EventRecord ev("uuid:sub-1", propertySet({"<ExternalIPAddress>198.51.100.20</ExternalIPAddress>"}));
        EXPECT_EQ(deliver(UPNP_EVENT_RECEIVED, ev.event), 0);
    }
    EXPECT_THAT(fakes().published, ElementsAre(Published{1, str("40000"), str("198.51.100.20")}));

    // Down again, found by a refresh; up again, found by the next one.
    resetCalls();
    fakes().externalIP = std::string("0.0.0.0");
    refreshPlugin();
    fakes().externalIP = std::string("198.51.100.21");
    refreshPlugin();
    EXPECT_THAT(fakes().published, ElementsAre(Published{0, str("40000"), str("0.0.0.0")},
                                               Published{1, str("40000"), str("198.51.100.21")}));
    EXPECT_THAT(fakes().deleted, IsEmpty());
    EXPECT_EQ(traversalState.mappingActive, 1);
}
