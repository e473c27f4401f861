# SPDX-License-Identifier: BSD-3-Clause
# The verdict of a shell test, shared by every shell test (sh or bash:
# source it). Each check prints one line on stderr, "ok: ..." or
# "FAIL: ...", failures are counted, and nt_verdict ends the test with them.
# shellcheck shell=sh

nt_failures=0

nt_say() { printf '%s\n' "$*" >&2; }
nt_pass() { [ -n "${NT_QUIET:-}" ] || nt_say "ok: $*"; }
nt_fail() { nt_say "FAIL: $*"; nt_failures=$((nt_failures + 1)); }
# nt_die TEXT: a test that cannot go on; nt_dump (when the test has one)
# shows what it had so far.
nt_die() {
    nt_say "FATAL: $*"
    if command -v nt_dump >/dev/null 2>&1; then nt_dump; fi
    exit 1
}

# expect [--show SHELL-TEXT] DESC CMD...: one check, CMD must succeed.
# A failure names the command as it ran (its arguments expanded, so a
# comparison shows both sides) and, with --show, the output of SHELL-TEXT,
# run only then (evidence taken after the check, e.g. what is left).
# Returns 0 either way, so that set -e does not end the test at a check.
expect() {
    _nt_show=""
    if [ "$1" = --show ]; then
        _nt_show=$2
        shift 2
    fi
    _nt_desc=$1
    shift
    if "$@"; then
        nt_pass "$_nt_desc"
    else
        nt_fail "$_nt_desc (failed: $*)"
        if [ -n "$_nt_show" ]; then
            eval "$_nt_show" 2>&1 | sed 's/^/    /' >&2
        fi
    fi
    return 0
}

# not CMD...: CMD fails (for expect: "expect DESC not grep ...").
not() { ! "$@"; }
# between N LOW HIGH: the integer N is within LOW..HIGH.
between() { [ "$1" -ge "$2" ] && [ "$1" -le "$3" ]; }

# nt_verdict [NAME]: exit 1 after any failure, else 0 ("NAME: all checks passed").
nt_verdict() {
    if [ "$nt_failures" != 0 ]; then
        nt_say "${1:+$1: }$nt_failures check(s) failed"
        exit 1
    fi
    nt_say "${1:+$1: }all checks passed"
    exit 0
}
