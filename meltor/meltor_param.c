/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * meltor-param: read and write the parameter store from the command line.
 * Goes through the same four calls as the plug-in, so what it writes is what
 * the plug-in reads.
 */
#define _GNU_SOURCE
#include "meltor.h"

#include "store.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sys/stat.h>

/* The exit status is the store's own status code (meltor.h), so a message
 * and the status agree; bad usage shares 2 with an invalid name or value. */
enum { EXIT_USAGE = CLI_ERR_INVALID };

static void usage(FILE *f)
{
    fprintf(f,
            "usage: meltor-param [--store FILE] get NAME\n"
            "       meltor-param [--store FILE] set NAME VALUE [NAME VALUE]...\n"
            "       meltor-param [--store FILE] list\n"
            "The store file is --store, else $MELTOR_STORE, else " MELTOR_DEFAULT_STORE ".\n"
            "A store file that does not exist yet holds no parameters: list says so\n"
            "on stderr and exits 0; the first set creates it.\n"
            "Exit status: 0 done, 1 no such parameter, 2 bad usage or an invalid name\n"
            "or value, 3 more than %d parameters in one set, 4 the store file cannot\n"
            "be read or written, 5 out of memory.\n",
            CLI_MAX_STAGED);
}

static const char *describe(int code)
{
    switch (code) {
    case CLI_ERR_NOT_FOUND: return "no such parameter";
    case CLI_ERR_INVALID: return "invalid name or value";
    case CLI_ERR_FULL: return "too many parameters in one set";
    case CLI_ERR_IO: return "store file cannot be read or written";
    case CLI_ERR_NOMEM: return "out of memory";
    default: return "unknown error";
    }
}

/* Names the fault first, then shows the usage. */
static int bad_usage(const char *problem, const char *what)
{
    fprintf(stderr, "meltor-param: %s%s\n", problem, what);
    usage(stderr);
    return EXIT_USAGE;
}

int main(int argc, char **argv)
{
    int i = 1;
    if (i < argc && (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (i < argc && strcmp(argv[i], "--store") == 0) {
        if (i + 1 >= argc || !*argv[i + 1]) {
            fprintf(stderr, "meltor-param: --store needs a file name\n");
            return EXIT_USAGE;
        }
        setenv("MELTOR_STORE", argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc)
        return bad_usage("no command given", "");
    const char *cmd = argv[i++];
    int32_t status = 0;
    cli_options opts;

    if (strcmp(cmd, "get") == 0) {
        if (argc - i != 1)
            return bad_usage("get takes one NAME", "");
        cli_resetOptions(&opts);
        char *v = cli_getCustomParam(argv[i], &opts, &status);
        if (status != 0) {
            fprintf(stderr, "meltor-param: %s: %s (store %s)\n", argv[i], describe(status),
                    store_path());
            free(v);
            return status;
        }
        printf("%s\n", v);
        free(v);
        return 0;
    }
    if (strcmp(cmd, "set") == 0) {
        if (argc - i < 2 || (argc - i) % 2 != 0)
            return bad_usage("set takes NAME VALUE pairs", "");
        if ((argc - i) / 2 > CLI_MAX_STAGED) {
            fprintf(stderr, "meltor-param: at most %d parameters in one set\n", CLI_MAX_STAGED);
            return CLI_ERR_FULL;
        }
        cli_resetOptions(&opts);
        for (; i < argc; i += 2) {
            cli_setCustomParam(argv[i], argv[i + 1], &opts, &status);
            if (status != 0) {
                fprintf(stderr, "meltor-param: %s: %s\n", argv[i], describe(status));
                return status;
            }
        }
        cli_sync(&opts, &status);
        if (status != 0) {
            fprintf(stderr, "meltor-param: cannot commit to %s: %s\n", store_path(),
                    describe(status));
            return status;
        }
        return 0;
    }
    if (strcmp(cmd, "list") == 0) {
        if (argc != i)
            return bad_usage("list takes no arguments", "");
        const char *path = store_path();
        struct stat st;
        if (stat(path, &st) != 0 && errno == ENOENT) {
            fprintf(stderr, "meltor-param: %s does not exist yet: no parameters\n", path);
            return 0;
        }
        struct store_table t;
        int rc = store_load(path, &t);
        if (rc != CLI_OK) {
            fprintf(stderr, "meltor-param: %s: %s\n", path, describe(rc));
            return rc;
        }
        for (size_t k = 0; k < t.count; k++)
            if (t.lines[k].name && store_lookup(&t, t.lines[k].name) == t.lines[k].value)
                printf("%s=%s\n", t.lines[k].name, t.lines[k].value);
        store_free(&t);
        return 0;
    }
    return bad_usage("unknown command: ", cmd);
}
