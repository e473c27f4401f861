/* SPDX-License-Identifier: BSD-3-Clause */
/* A one-symbol library for the export check's own test. */
__attribute__((visibility("default"))) int initLib(void) { return 1; }
__attribute__((visibility("default"))) int extraSymbol(void) { return 2; }
