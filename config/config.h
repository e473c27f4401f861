// SPDX-License-Identifier: BSD-3-Clause
// The configuration layer as the plug-in core uses it: loading a record,
// publishing one, and the port range a record gives. The exported
// readConfig and writeConfig are these over the exported `config`.
//
// Return conventions: loadConfig and publishStatus return 0 when every step
// succeeded and -1 when one or more failed (each failure logged where it
// happened, the other steps made all the same); readPortRange always gives
// a usable range.
#pragma once

#include <stdint.h>

#include "nat_traversal.h"

extern "C" {

// Replaces out's fields (never its lock) by what the device gives now;
// a source that fails leaves its field at its reset value or, for the
// range, its default, never the previous load's (readConfig's rules). The
// reads go into a record of their own: out is written once, after every
// source was asked, and its old strings are released only then. Caller
// holds out.lock.
int32_t loadConfig(TraversalConfig &out);

// Publishes cfg: its port (when set) into the parameter store, its address
// (when set) and then isActive to the status sink. Caller holds cfg.lock.
// A System.AlternateBoaPort that the store no longer holds as it was last
// loaded or written (the user set it meanwhile) is left as it is, said at
// priority 6, and *portLeft (when given) set: it is a new configuration,
// for a reload to take. Not a failure. writeConfig writes it regardless.
// The protocol that made the mapping (the MappingClient's name) goes into
// NT_PARAM_PROTOCOL with the port when isActive; an inactive publication,
// and writeConfigActive(0), write it empty.
int publishStatus(const TraversalConfig &cfg, int isActive, const char *protocol,
                  bool *portLeft = nullptr);

} // extern "C"

// The range random external ports come from, in order.
struct PortRange {
    int lo, hi;
};
// cfg's range when both ends are 1-65535 (reversed ends put in order), else
// the default range, said at priority 4. The record keeps the ends as the
// device gave them.
PortRange readPortRange(const TraversalConfig &cfg);
