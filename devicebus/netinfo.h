/* SPDX-License-Identifier: BSD-3-Clause */
// This machine's own network interfaces, as the network service describes
// them when no fixed data is configured.
#pragma once

#include "config.h"

// Active devices are those that carry an IPv4 default route, lowest metric
// first; a device's DefaultRouter is the gateway of its best default route,
// or empty when it has none.
NetView machineNetwork();
