/* SPDX-License-Identifier: BSD-3-Clause */
/* The one wording of usage errors: getopt's own messages are turned off
 * (opterr) and said here instead, so that every program words them alike. */
#include "cmdline.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "nat_traversal_version.h"

static const struct option *findByValue(const struct option *longOptions, int value)
{
    const struct option *o;
    for (o = longOptions; o && o->name; ++o)
        if (!o->flag && o->val == value)
            return o;
    return NULL;
}

/* An unknown or ambiguous long option: text is "--name" or "--name=value". */
static int badLongOption(const CmdProgram *program, const char *text,
                         const struct option *longOptions)
{
    const char *name = text + 2;
    size_t length = strcspn(name, "=");
    const struct option *o;
    char matches[256] = "";
    int count = 0;
    for (o = longOptions; o && o->name; ++o) {
        if (strncmp(o->name, name, length) != 0)
            continue;
        size_t used = strlen(matches);
        snprintf(matches + used, sizeof matches - used, "%s--%s", count ? ", " : "", o->name);
        ++count;
    }
    if (count > 1)
        return cmdUsageError(program, "ambiguous option: --%.*s (%s)", (int)length, name, matches);
    return cmdUsageError(program, "unknown option: --%.*s", (int)length, name);
}

int cmdNextOption(const CmdProgram *program, int argc, char *const argv[], const char *shortOptions,
                  const struct option *longOptions)
{
    /* ':' first (after a '+' or '-' of getopt's own): a missing value is
     * told apart from an unknown option. */
    char optstring[64];
    const struct option *o;
    int c;
    if (!shortOptions)
        shortOptions = "";
    if (*shortOptions == '+' || *shortOptions == '-')
        snprintf(optstring, sizeof optstring, "%c:%s", *shortOptions, shortOptions + 1);
    else
        snprintf(optstring, sizeof optstring, ":%s", shortOptions);
    opterr = 0;
    c = getopt_long(argc, argv, optstring, longOptions, NULL);
    if (c == ':') {
        o = findByValue(longOptions, optopt);
        if (o)
            cmdUsageError(program, "option needs a value: --%s", o->name);
        else
            cmdUsageError(program, "option needs a value: -%c", optopt);
        return '?';
    }
    if (c != '?')
        return c;
    if (optopt == 0) {
        /* A long option getopt does not know: the element it just passed. */
        const char *text = optind > 0 && optind <= argc ? argv[optind - 1] : "--";
        badLongOption(program, strncmp(text, "--", 2) == 0 ? text : "--", longOptions);
        return '?';
    }
    /* A long option's value is its short letter or 256 and above (cmdline.h):
     * a known value here is a long option given a value it does not take. */
    o = findByValue(longOptions, optopt);
    if (o && (optopt >= 256 || strchr(optstring + 1, optopt)))
        cmdUsageError(program, "option takes no value: --%s", o->name);
    else
        cmdUsageError(program, "unknown option: -%c", optopt);
    return '?';
}

/* The last usage error's message; programs are single-threaded here. */
static char lastUsageError[512];

int cmdUsageError(const CmdProgram *program, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    vsnprintf(lastUsageError, sizeof lastUsageError, format, ap);
    va_end(ap);
    fprintf(stderr, "%s: %s\n%s", program->name, lastUsageError, program->synopsis);
    return CMD_EXIT_USAGE;
}

const char *cmdLastUsageError(void)
{
    return lastUsageError;
}

int cmdPrintVersion(const CmdProgram *program)
{
    printf("%s (libnat_traversal) %s\n", program->name, NAT_TRAVERSAL_VERSION);
    return fflush(stdout) == 0 ? 0 : 1;
}

int cmdPrintHelp(const char *text)
{
    fputs(text, stdout);
    return fflush(stdout) == 0 ? 0 : 1;
}
