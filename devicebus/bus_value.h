/* SPDX-License-Identifier: BSD-3-Clause */
// JSON values written into sd-bus messages under a D-Bus signature. Used for
// the device dictionaries and for fault answers of arbitrary shape, so that a
// test can describe any reply, well-formed or not, as data.
#pragma once

#include <systemd/sd-bus.h>

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

using Json = nlohmann::ordered_json;

struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Length of the single complete type that starts at sig[pos]; 0 if none.
size_t completeTypeLength(const std::string &sig, size_t pos);

// The signature a value gets inside a variant when none is given:
// bool b, integer i (x or t when too large), number d, string s, array of
// strings as, other arrays av, object a{sv}; {"signature","value"} is explicit.
std::string inferSignature(const Json &v);

// Appends v as the single complete type sig. With m null it only checks that
// v fits sig. Throws ValueError naming `where`.
void appendValue(sd_bus_message *m, const std::string &sig, const Json &v, const std::string &where);

// Appends one value per complete type of sig (a lone type takes v itself,
// several take an array of as many values).
void appendValues(sd_bus_message *m, const std::string &sig, const Json &v, const std::string &where);

// Readable text of the rest of a message, for the call record.
std::string renderMessage(sd_bus_message *m);
