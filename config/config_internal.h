/* SPDX-License-Identifier: BSD-3-Clause */
// Configuration and status exchange, inside the config layer only: the
// default port range and the router discovery that loading runs when no
// router is configured. The bus names are in names.h.
//
// Return conventions: 0 for success, -1 for a failure, logged where it
// happened (discoverRouter's 0 also covers "no active device").
#pragma once

#include <stdint.h>

#include "names.h"

typedef struct sd_bus sd_bus;

// The range random external ports come from when PortRange cannot be read
// or is not within 1-65535 (readPortRange).
constexpr uint32_t kDefaultMinPort = 32768;
constexpr uint32_t kDefaultMaxPort = 65535;

// Walks the network service from the active network device to its default
// router, on the caller's open connection. When no active device can be
// determined *routerSlot is left alone and 0 is returned; otherwise the old
// string is released and *routerSlot becomes the router address (heap) or
// NULL, and NULL gives -1.
extern "C" int discoverRouter(sd_bus *bus, char **routerSlot);

// What the parameter store's System.AlternateBoaPort held at the last
// load, or what a publication last wrote there: a publication compares the
// store with it, so that a value the user set meanwhile is not overwritten.
// Guarded by the lock of the record being loaded or published (the core's
// is config.lock). storePortSeen is false while nothing is known (before a
// load, after a read that failed, after freeConfig); *value may be NULL
// (the store had none).
bool storePortSeen(const char **value);
void rememberStorePort(const char *value); // a copy; out of memory: forgotten
void forgetStorePort(void);
