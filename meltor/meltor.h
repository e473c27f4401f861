/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * The device's parameter store, as the plug-in calls it. Our own header,
 * written from the contract the plug-in relies on; the device's own
 * libmeltor.so can be linked instead (NT_MELTOR_LIBRARY).
 *
 * A status of 0 means success; callers set it to 0 before each call.
 * Strings returned by cli_getCustomParam come from malloc and belong to the
 * caller. A set only stages the value in the options record; cli_sync
 * commits what the record staged.
 */
#ifndef MELTOR_H
#define MELTOR_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CLI_MAX_STAGED 4
#define CLI_MAX_NAME 128
#define CLI_MAX_VALUE 1024

/* Status codes of our store; a device's own library has codes of its own,
 * so the plug-in only ever tests for non-zero. */
#define CLI_OK 0
#define CLI_ERR_NOT_FOUND 1 /* no such parameter */
#define CLI_ERR_INVALID 2   /* bad name or value, or a record not reset */
#define CLI_ERR_FULL 3      /* more than CLI_MAX_STAGED names staged */
#define CLI_ERR_IO 4        /* the store file could not be read or written */
#define CLI_ERR_NOMEM 5

/* Caller-provided storage; reset it with cli_resetOptions before each use. */
typedef struct cli_options {
    uint32_t magic;
    uint32_t count; /* staged parameters */
    struct {
        char name[CLI_MAX_NAME];
        char value[CLI_MAX_VALUE];
    } staged[CLI_MAX_STAGED];
} cli_options;

int cli_resetOptions(cli_options *options);
char *cli_getCustomParam(const char *name, cli_options *options, int32_t *status);
int cli_setCustomParam(const char *name, const char *value, cli_options *options, int32_t *status);
int cli_sync(cli_options *options, int32_t *status);

#ifdef __cplusplus
}
#endif

#endif /* MELTOR_H */
