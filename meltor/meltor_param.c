/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * meltor-param: read and write the parameter store from the command line.
 * Goes through the same four calls as the plug-in, so what it writes is what
 * the plug-in reads.
 */
#define _GNU_SOURCE
#include "cmdline.h"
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

static const CmdProgram program = {
    "meltor-param",
    "usage: meltor-param [--store FILE] get NAME\n"
    "       meltor-param [--store FILE] set NAME VALUE [NAME VALUE]...\n"
    "       meltor-param [--store FILE] list\n",
};

/* Help goes to stdout. The flush comes before the return so that a failed write shows in the exit
   status. */
static int usage(void)
{
    printf("%s"
           "The store file is --store, else $MELTOR_STORE, else " MELTOR_DEFAULT_STORE ".\n"
           "A store file that does not exist yet holds no parameters: list says so\n"
           "on stderr and exits 0; the first set creates it. Options end at the\n"
           "command: a NAME or VALUE may start with \"-\".\n"
           "  --store FILE  the store file\n"
           "  -h, --help    this text\n"
           "  --version     the version\n"
           "Exit status: 0 done, 1 no such parameter, 2 bad usage or an invalid name\n"
           "or value, 3 more than %d parameters in one set, 4 the store file cannot\n"
           "be read or written, 5 out of memory.\n"
           "See meltor-param(1).\n",
           program.synopsis, CLI_MAX_STAGED);
    return fflush(stdout) == 0 ? 0 : 1;
}

/* Words for the CLI_* codes. A code outside the list gets the default text, so the result is never
   NULL and can go straight to a %s. */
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

/* Long-only options start at 256, above every character code, so they cannot collide with 'h' in
   main's switch. */
enum { OPT_STORE = 256, OPT_VERSION };

int main(int argc, char **argv)
{
    static const struct option longOptions[] = {
        {"store", required_argument, NULL, OPT_STORE},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, OPT_VERSION},
        {NULL, 0, NULL, 0},
    };
    int c, i;
    /* '+': the options end at the command, so that a NAME or VALUE may
     * start with "-". */
    while ((c = cmdNextOption(&program, argc, argv, "+h", longOptions)) != -1) {
        switch (c) {
        case OPT_STORE:
            /* store_path() takes an empty MELTOR_STORE for an unset one, so an empty FILE would
               quietly select the default store. */
            if (!*optarg)
                return cmdUsageError(&program, "--store: not a file name: \"\"");
            /* The cli_* calls take no path; they ask store_path(), which reads this variable. The
               1 lets the option win over an inherited value. */
            setenv("MELTOR_STORE", optarg, 1);
            break;
        case 'h': return usage();
        case OPT_VERSION: return cmdPrintVersion(&program);
        default: return EXIT_USAGE;
        }
    }
    i = optind;
    if (i >= argc)
        return cmdUsageError(&program, "no command given");
    const char *cmd = argv[i++];
    int32_t status = 0;
    cli_options opts;

    if (strcmp(cmd, "get") == 0) {
        if (argc - i != 1)
            return cmdUsageError(&program, "get takes one NAME");
        cli_resetOptions(&opts);
        char *v = cli_getCustomParam(argv[i], &opts, &status);
        /* A parameter with an empty value has status 0 and prints an empty line; an absent one has
           status 1 and prints nothing on stdout. */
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
        /* argc - i counts the words after the command: "set a 1 b" leaves 3, which is odd and
           refused. */
        if (argc - i < 2 || (argc - i) % 2 != 0)
            return cmdUsageError(&program, "set takes NAME VALUE pairs");
        /* Counts pairs, not distinct names: five pairs are refused even when a name repeats and
           its values would share one staged slot. */
        if ((argc - i) / 2 > CLI_MAX_STAGED) {
            fprintf(stderr, "meltor-param: at most %d parameters in one set\n", CLI_MAX_STAGED);
            return CLI_ERR_FULL;
        }
        cli_resetOptions(&opts);
        for (; i < argc; i += 2) {
            cli_setCustomParam(argv[i], argv[i + 1], &opts, &status);
            /* So far only opts has changed, so a bad second pair ends the command with the first
               one unwritten as well. */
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
            return cmdUsageError(&program, "list takes no arguments");
        const char *path = store_path();
        struct stat st;
        /* store_load reports a missing file as an empty store, so it takes this stat to tell the
           two apart. Other stat failures go on to store_load. */
        if (stat(path, &st) != 0 && errno == ENOENT) {
            fprintf(stderr, "meltor-param: %s does not exist yet: no parameters\n", path);
            return 0;
        }
        struct store_table t;
        int rc = store_load(path, &t);
        /* The table needs no store_free here: store_load frees it when it fails. */
        if (rc != CLI_OK) {
            fprintf(stderr, "meltor-param: %s: %s\n", path, describe(rc));
            return rc;
        }
        /* Prints what a lookup would find. The comparison is of pointers, not text: with the lines
           a=1 and a=1, store_lookup returns the first line's value, so the second is skipped.
           Comment lines have no name and are left out too. */
        for (size_t k = 0; k < t.count; k++)
            if (t.lines[k].name && store_lookup(&t, t.lines[k].name) == t.lines[k].value)
                printf("%s=%s\n", t.lines[k].name, t.lines[k].value);
        store_free(&t);
        return 0;
    }
    return cmdUsageError(&program, "unknown command: %s", cmd);
}
