/*
 * meltor-param: read and write the parameter store from the command line.
 * Goes through the same four calls as the plug-in, so what it writes is what
 * the plug-in reads.
 */
#define _GNU_SOURCE
#include "meltor.h"

#include "store.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { EXIT_NOT_FOUND = 1, EXIT_USAGE = 2, EXIT_STORE = 3 };

static void usage(FILE *f)
{
    fprintf(f,
            "usage: meltor-param [--store FILE] get NAME\n"
            "       meltor-param [--store FILE] set NAME VALUE [NAME VALUE]...\n"
            "       meltor-param [--store FILE] list\n"
            "The store file is --store, else $MELTOR_STORE, else " MELTOR_DEFAULT_STORE ".\n"
            "Exit status: 0 done, 1 no such parameter, 2 bad usage or bad name/value,\n"
            "3 the store could not be read or written.\n");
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

static int exit_for(int code)
{
    return code == CLI_ERR_NOT_FOUND ? EXIT_NOT_FOUND
           : code == CLI_ERR_INVALID || code == CLI_ERR_FULL ? EXIT_USAGE
                                                              : EXIT_STORE;
}

int main(int argc, char **argv)
{
    int i = 1;
    if (i < argc && (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0)) {
        usage(stdout);
        return 0;
    }
    if (i + 1 < argc && strcmp(argv[i], "--store") == 0) {
        if (!*argv[i + 1]) {
            fprintf(stderr, "meltor-param: --store needs a file name\n");
            return EXIT_USAGE;
        }
        setenv("MELTOR_STORE", argv[i + 1], 1);
        i += 2;
    }
    if (i >= argc) {
        usage(stderr);
        return EXIT_USAGE;
    }
    const char *cmd = argv[i++];
    int32_t status = 0;
    cli_options opts;

    if (strcmp(cmd, "get") == 0 && argc - i == 1) {
        cli_resetOptions(&opts);
        char *v = cli_getCustomParam(argv[i], &opts, &status);
        if (status != 0) {
            fprintf(stderr, "meltor-param: %s: %s (code %d, store %s)\n", argv[i],
                    describe(status), (int)status, store_path());
            free(v);
            return exit_for(status);
        }
        printf("%s\n", v);
        free(v);
        return 0;
    }
    if (strcmp(cmd, "set") == 0 && argc - i >= 2 && (argc - i) % 2 == 0) {
        if ((argc - i) / 2 > CLI_MAX_STAGED) {
            fprintf(stderr, "meltor-param: at most %d parameters in one set\n", CLI_MAX_STAGED);
            return EXIT_USAGE;
        }
        cli_resetOptions(&opts);
        for (; i < argc; i += 2) {
            cli_setCustomParam(argv[i], argv[i + 1], &opts, &status);
            if (status != 0) {
                fprintf(stderr, "meltor-param: %s: %s (code %d)\n", argv[i], describe(status),
                        (int)status);
                return exit_for(status);
            }
        }
        cli_sync(&opts, &status);
        if (status != 0) {
            fprintf(stderr, "meltor-param: cannot commit to %s: %s (code %d)\n", store_path(),
                    describe(status), (int)status);
            return exit_for(status);
        }
        return 0;
    }
    if (strcmp(cmd, "list") == 0 && argc == i) {
        struct store_table t;
        int rc = store_load(store_path(), &t);
        if (rc != CLI_OK) {
            fprintf(stderr, "meltor-param: %s: %s\n", store_path(), describe(rc));
            return exit_for(rc);
        }
        for (size_t k = 0; k < t.count; k++)
            if (t.lines[k].name && store_lookup(&t, t.lines[k].name) == t.lines[k].value)
                printf("%s=%s\n", t.lines[k].name, t.lines[k].value);
        store_free(&t);
        return 0;
    }
    usage(stderr);
    return EXIT_USAGE;
}
