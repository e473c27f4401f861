/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * Our stand-in for the device's parameter store. The options record only
 * stages; cli_sync commits the staged pairs in one atomic replacement of
 * the store file (see store.c), so a writer that dies before its sync
 * leaves the store as it was.
 */
#define _GNU_SOURCE
#include "meltor.h"

#include "store.h"

#include <stdlib.h>
#include <string.h>

#define CLI_MAGIC 0x4d4c5452u /* "MLTR": the record was reset */

static int report(int32_t *status, int code)
{
    if (status)
        *status = code;
    return code;
}

int cli_resetOptions(cli_options *options)
{
    if (!options)
        return CLI_ERR_INVALID;
    memset(options, 0, sizeof *options);
    options->magic = CLI_MAGIC;
    return CLI_OK;
}

/* The record is not needed for a read; the committed store is what counts. */
char *cli_getCustomParam(const char *name, cli_options *options, int32_t *status)
{
    (void)options;
    if (!store_valid_name(name)) {
        report(status, CLI_ERR_INVALID);
        return NULL;
    }
    struct store_table t;
    int rc = store_load(store_path(), &t);
    if (rc != CLI_OK) {
        report(status, rc);
        return NULL;
    }
    const char *v = store_lookup(&t, name);
    char *copy = v ? strdup(v) : NULL;
    store_free(&t);
    report(status, !v ? CLI_ERR_NOT_FOUND : copy ? CLI_OK : CLI_ERR_NOMEM);
    return copy;
}

int cli_setCustomParam(const char *name, const char *value, cli_options *options, int32_t *status)
{
    if (!options || options->magic != CLI_MAGIC || options->count > CLI_MAX_STAGED ||
        !store_valid_name(name) || !store_valid_value(value))
        return report(status, CLI_ERR_INVALID);
    uint32_t i = 0;
    while (i < options->count && strcmp(options->staged[i].name, name) != 0)
        i++;
    if (i == CLI_MAX_STAGED)
        return report(status, CLI_ERR_FULL);
    strcpy(options->staged[i].name, name);
    strcpy(options->staged[i].value, value);
    if (i == options->count)
        options->count++;
    return report(status, CLI_OK);
}

int cli_sync(cli_options *options, int32_t *status)
{
    if (!options || options->magic != CLI_MAGIC || options->count > CLI_MAX_STAGED)
        return report(status, CLI_ERR_INVALID);
    if (options->count == 0)
        return report(status, CLI_OK);
    const char *names[CLI_MAX_STAGED], *values[CLI_MAX_STAGED];
    for (uint32_t i = 0; i < options->count; i++) {
        /* A record is caller memory: never trust its strings to be ended. */
        options->staged[i].name[CLI_MAX_NAME - 1] = '\0';
        options->staged[i].value[CLI_MAX_VALUE - 1] = '\0';
        if (!store_valid_name(options->staged[i].name) ||
            !store_valid_value(options->staged[i].value))
            return report(status, CLI_ERR_INVALID);
        names[i] = options->staged[i].name;
        values[i] = options->staged[i].value;
    }
    int rc = store_commit(store_path(), names, values, options->count);
    if (rc == CLI_OK)
        options->count = 0;
    return report(status, rc);
}
