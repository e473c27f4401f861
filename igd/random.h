/* SPDX-License-Identifier: BSD-3-Clause */
// The random port's pieces, shared with its tests.
#pragma once

#include <stdint.h>

extern "C" {

// The port that a 64-bit draw r gives in the span between the two bounds,
// both included, in whichever order they come.
__attribute__((visibility("hidden"))) int portFromDraw(int minPort, int maxPort, uint64_t r);

} // extern "C"
