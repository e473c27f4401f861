/* SPDX-License-Identifier: BSD-3-Clause */
/* The client's one C entry: the router's external address, asked with
 * NAT-PMP's opcode 0, for a C program (the inspection tool). It compiles
 * as C and as C++; pcp_client.cpp defines it over the client's own socket,
 * exchange and retransmission (NAT-PMP's schedule). */
#ifndef NT_PCP_QUERY_H
#define NT_PCP_QUERY_H

#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The same values as the client's kPmp codes (pcp_client.h). */
#define PMP_QUERY_FAILED (-1)
#define PMP_QUERY_NO_ANSWER (-2)
#define PMP_QUERY_STOPPED (-3)
#define PMP_QUERY_RESULT_BASE 100

/* Asks router (dotted quad) from internalAddress (dotted quad, the
 * device's own) for its external address. 0 with the dotted quad in out
 * (16 bytes) and "NAT-PMP" in *protocol (a constant): the reply came from
 * router:5351 with the length, version, opcode and result checked; else a
 * code above (a refusal is PMP_QUERY_RESULT_BASE plus NAT-PMP's result)
 * and out is "". stop (when not NULL) is asked every 100 ms at least;
 * timeoutMs (0: the schedule's own 7.75 s) bounds the wait below that. */
/* Exported for the tool alone, in the private node
 * (include/nat_traversal_private.map). */
__attribute__((visibility("default"))) int pmpQueryExternalAddress(const char *router,
                                                                   const char *internalAddress,
                                                                   bool (*stop)(void), int timeoutMs,
                                                                   char out[16],
                                                                   const char **protocol);

#ifdef __cplusplus
}
#endif

#endif
