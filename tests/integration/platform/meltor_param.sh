#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# meltor-param: what it prints and the exit status of each outcome.
# usage: meltor_param.sh MELTOR_PARAM
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
mp=$1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
export MELTOR_STORE="$tmp/params"

status_of() { "$@" >/dev/null 2>&1; echo $?; }
# expect_run DESC STATUS STDOUT STDERR_PATTERN CMD...: the status, the exact
# standard output and a standard error matching the pattern (grep -E).
expect_run() {
    desc=$1 want_rc=$2 want_out=$3 want_err=$4; shift 4
    out=$("$@" 2>"$tmp/err"); rc=$?
    err=$(cat "$tmp/err")
    if [ "$rc" != "$want_rc" ] || [ "$out" != "$want_out" ] ||
       ! printf '%s\n' "$err" | head -n 1 | grep -Eq -- "$want_err"; then
        nt_fail "$desc: '$*' gave status $rc, out [$out], err [$err]; want $want_rc, [$want_out], /$want_err/"
    else
        nt_pass "$desc: $rc [$(printf '%s' "$err" | head -n 1)]"
    fi
}
expect_out "get of a missing parameter: 1" 1 status_of "$mp" get System.AlternateBoaPort
expect_error "and says so" 'System.AlternateBoaPort: no such parameter' "$mp" get System.AlternateBoaPort
expect_out "set" '' "$mp" set System.AlternateBoaPort 8443
expect_out "get" 8443 "$mp" get System.AlternateBoaPort
expect_out "set of several at once" '' "$mp" set A 1 B "two words"
expect_out "list" "$(printf 'System.AlternateBoaPort=8443\nA=1\nB=two words')" "$mp" list
expect_out "empty value" '' "$mp" set A ""
expect_out "empty value read back" '' "$mp" get A
expect_out "--store overrides MELTOR_STORE" '' "$mp" --store "$tmp/other" set X 1
expect_out "--store reads its own file" 'X=1' "$mp" --store "$tmp/other" list
expect_out "bad name: 2" 2 status_of "$mp" set 'a=b' 1
expect_out "value with a newline: 2" 2 status_of "$mp" set A "$(printf 'a\nb')"
expect_out "no command: 2" 2 status_of "$mp"
expect_out "odd set arguments: 2" 2 status_of "$mp" set A
: >"$tmp/file"
# The exit status is the store's status code; the first line of stderr names the fault.
expect_run "too many at once" 3 '' 'at most 4 parameters in one set' "$mp" set a 1 b 2 c 3 d 4 e 5
expect_run "unknown command" 2 '' '^meltor-param: unknown command: frobnicate$' "$mp" frobnicate
expect_run "get without a name" 2 '' '^meltor-param: get takes one NAME$' "$mp" get
expect_run "list with an argument" 2 '' '^meltor-param: list takes no arguments$' "$mp" list A
expect_run "no command" 2 '' '^meltor-param: no command given$' "$mp" --store "$tmp/params"
expect_run "--store without a file" 2 '' '^meltor-param: option needs a value: --store$' "$mp" --store
expect_run "unusable store" 4 '' "cannot commit to $tmp/file/params: store file cannot be read or written" \
    "$mp" --store "$tmp/file/params" set A 1
expect_run "unusable store on get" 4 '' 'A: store file cannot be read or written' \
    "$mp" --store "$tmp/file/params" get A
expect_run "unusable store on list" 4 '' "$tmp/file/params: store file cannot be read or written" \
    "$mp" --store "$tmp/file/params" list
expect_run "list of a store that does not exist: empty, and says so" 0 '' \
    "^meltor-param: $tmp/none does not exist yet: no parameters$" "$mp" --store "$tmp/none" list
expect "list created no store" not [ -e "$tmp/none" ]
expect_run "get from a store that does not exist" 1 '' 'A: no such parameter' "$mp" --store "$tmp/none" get A
expect_out "--help: 0" 0 status_of "$mp" --help
nt_verdict
