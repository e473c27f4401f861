/* SPDX-License-Identifier: BSD-3-Clause */
// Link-time stand-ins for the sd-bus calls and the parameter store that the
// configuration code makes (-Wl,--wrap). Each call is recorded in order and
// answered from a per-member script, falling back to a healthy device.
#pragma once

#include <systemd/sd-bus.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct FakeReply {
    int ret = 0;                   // what the call returns
    std::string errorName;         // set into the error record when ret < 0
    std::string errorMessage;
    // Body of the reply message (property reads that give a message, and
    // method calls); none means an empty body.
    std::function<void(sd_bus_message *)> body;
    std::optional<std::string> str; // get_property_string: nullopt leaves NULL
    int boolean = 0;               // get_property_trivial
};

FakeReply ok();
FakeReply okString(const std::string &s);
FakeReply okNullString();
FakeReply okBool(int b);
FakeReply okBody(std::function<void(sd_bus_message *)> body);
FakeReply failWith(int ret, const std::string &message = "injected failure");
FakeReply eintr();

// A parse step made to fail (the n-th matching call, 1-based).
struct ParseFault {
    char type;            // container type, or basic type for reads
    std::string contents; // for containers; empty matches any
    int nth;
    int ret;
};

struct FakePlatform {
    // Bus side.
    std::map<std::string, std::deque<FakeReply>> script; // by member name
    std::map<std::string, FakeReply> defaults;
    int openResult = 0;
    std::vector<ParseFault> enterFaults, readFaults;

    // Store side.
    std::optional<std::string> storedPort = std::string("8080"); // what get returns
    int getStatus = 0, setStatus = 0, syncStatus = 0;
    std::map<std::string, std::string> committed;                // after sync

    // Formatting into a new string (asprintf) fails as out of memory.
    bool failFormat = false;

    // What happened, in order: "open", "unref bus", "call <member>(<args>)",
    // "cli_resetOptions", "cli_getCustomParam(<name>)",
    // "cli_setCustomParam(<name>, <value>)", "cli_sync".
    std::vector<std::string> events;
    // Calls made with an error record that was not empty.
    std::vector<std::string> dirtyErrorCalls;
    // Calls to cli_sync that broke its contract (other record, status not 0,
    // without a successful set).
    std::vector<std::string> storeMisuse;

    int calls(const std::string &member) const;
    void push(const std::string &member, FakeReply r) { script[member].push_back(std::move(r)); }

    // Every connection opened was released exactly once, every reply handed
    // out was released exactly once; describes what did not.
    std::string leaks() const;
};

FakePlatform &fake();
// Fresh state with the healthy device's answers.
void resetFake();
// Drops the references the fake itself keeps.
void releaseFake();
