/* SPDX-License-Identifier: BSD-3-Clause */
/*
 * The command line every program of this project keeps, as GNU tools do:
 * getopt_long (--opt value, --opt=value, unambiguous abbreviations, --),
 * --help on standard output with exit 0, --version with the project's
 * version, and every usage error in one wording on standard error, naming
 * the program, with exit 2. C, for the C programs and the C++ ones alike.
 *
 * A long option's val is its short letter (when it has one) or 256 and
 * above, so that an error can name it.
 */
#ifndef NT_CMDLINE_H
#define NT_CMDLINE_H

#include <getopt.h>

#ifdef __cplusplus
extern "C" {
#endif

#define CMD_EXIT_USAGE 2

typedef struct CmdProgram {
    const char *name;     /* as it starts every message: "nat-traversal" */
    const char *synopsis; /* "usage: ..." lines, each ended by a newline */
} CmdProgram;

/* getopt_long over argv (GNU order: options may follow operands, unless
 * shortOptions starts with '+': then the first operand ends them). Returns
 * the option's value, -1 after the last option (optind: the first operand),
 * or '?' once a usage error is on stderr: an unknown or ambiguous option, a
 * value missing or given to an option that takes none. */
int cmdNextOption(const CmdProgram *program, int argc, char *const argv[], const char *shortOptions,
                  const struct option *longOptions);

/* "NAME: MESSAGE", then the synopsis, on stderr. Returns CMD_EXIT_USAGE. */
int cmdUsageError(const CmdProgram *program, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

/* The message of the last usage error said (without the program's name),
 * "" before any: for a program that also answers in JSON. */
const char *cmdLastUsageError(void);

/* "NAME (libnat_traversal) VERSION" on stdout, the version of project().
 * Returns 0, or 1 when stdout cannot be written. */
int cmdPrintVersion(const CmdProgram *program);

/* text on stdout (--help). Returns 0, or 1 when stdout cannot be written. */
int cmdPrintHelp(const char *text);

#ifdef __cplusplus
}
#endif

#endif /* NT_CMDLINE_H */
