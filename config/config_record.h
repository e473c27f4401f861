/* SPDX-License-Identifier: BSD-3-Clause */
// The configuration record the plug-in's own code works on. It is the
// exported `config`, but never reached by that name: a host daemon built
// with -rdynamic may export a `config` of its own, and the name would bind
// to it (an unrelated variable the plug-in's lock and fields would then
// overwrite). config.cpp binds the record once, when the library is loaded.
// The exported readConfig, writeConfig and freeConfig work on it, and the
// plug-in's entries pass it to loadConfig and publishStatus.
#pragma once

#include "nat_traversal.h"

extern TraversalConfig *configRecordBound;

inline TraversalConfig &configRecord() { return *configRecordBound; }
