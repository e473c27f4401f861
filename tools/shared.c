/* SPDX-License-Identifier: BSD-3-Clause */
/* What more than one verb needs: the configuration loaded as readConfig
 * loads it, the bus probe, a failure's output and the pieces of JSON and
 * text that config, status and mappings print alike. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "meltor.h"
#include "nat_traversal.h"
#include "tool.h"

void jsonNumber(int valid, unsigned long value)
{
    if (valid)
        printf("%lu", value);
    else
        printf("null");
}

void nameInvalid(InvalidList *list, int invalid, const char *field)
{
    if (!invalid)
        return;
    printf("%s\"%s\"", list->count ? ", " : "", field);
    ++list->count;
}

int fail(const Request *rq, int code, const char *message)
{
    fprintf(stderr, "nat-traversal: %s\n", message);
    if (rq->json) {
        printf("{\"version\": %d, \"error\": {\"code\": %d, \"message\": ", JSON_SCHEMA_VERSION,
               code);
        jsonString(stdout, message);
        printf("}}\n");
    }
    return code;
}

/* Whether the parameter store says it has no such parameter (meltor.h's
 * code; a device's own store may word absence otherwise, and then an
 * absent port stays a failure). */
static int storeLacks(const char *name)
{
    cli_options options;
    int32_t code = 0;
    char *value;
    memset(&options, 0, sizeof options);
    cli_resetOptions(&options);
    value = cli_getCustomParam(name, &options, &code);
    free(value);
    return code == CLI_ERR_NOT_FOUND;
}

/* The store is asked, not readConfig's log line read: while the port is
 * absent, the port's step fails with its one error line, and that line is
 * the only failure of a load that is otherwise whole. So a renamed message
 * cannot turn "no port" into a failure; the line still shows with
 * --verbose. */
int loadConfiguration(void)
{
    LogTally tally;
    int32_t r;
    int portAbsent = storeLacks(NT_PARAM_ALTERNATE_PORT), onlyPort;
    (void)takeLogTally();
    holdLog();
    pthread_mutex_lock(&config.lock);
    r = readConfig();
    pthread_mutex_unlock(&config.lock);
    tally = takeLogTally();
    onlyPort = r < 0 && portAbsent && tally.failures == 1;
    releaseLog(onlyPort);
    if (r >= 0 || onlyPort)
        return EXIT_OK;
    fprintf(stderr, "nat-traversal: readConfig reported a failure (its log lines above name "
                    "the step)\n");
    return EXIT_FAILED;
}

void dropConfiguration(void)
{
    pthread_mutex_lock(&config.lock);
    freeConfig();
    pthread_mutex_unlock(&config.lock);
}

int checkBus(const Request *rq)
{
    char why[256];
    int status = probeBus(why, sizeof why);
    return status == EXIT_OK ? EXIT_OK : fail(rq, status, why);
}

int isAddressOrNone(const char *text)
{
    return text && (!*text || readDottedQuad(text, NULL));
}


void printVerdict(const char *address, int json)
{
    unsigned char quad[4];
    const NtAddressVerdict *verdict;
    if (!address || !readDottedQuad(address, quad)) {
        if (json)
            printf("null");
        return;
    }
    verdict = addressVerdict(quad);
    if (json)
        jsonString(stdout, verdict ? verdict->kind : "public");
    else if (verdict)
        printf("address verdict   %s is not public: %s\n", address, verdict->why);
    else
        printf("address verdict   %s is public\n", address);
}

