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
