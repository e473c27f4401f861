/* SPDX-License-Identifier: BSD-3-Clause */
/* What host_names.c tells of the host's own config, readConfig and freeConfig. */
#ifndef HOST_NAMES_H
#define HOST_NAMES_H

int hostConfigIntact(void); /* config is 42, what lies beside it unchanged */
int hostReadConfigCalls(void);
int hostFreeConfigCalls(void);
const void *hostConfigAddress(void);

#endif
