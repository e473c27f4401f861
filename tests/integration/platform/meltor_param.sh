#!/bin/sh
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
expect_out "too many at once: 2" 2 status_of "$mp" set a 1 b 2 c 3 d 4 e 5
expect_out "unknown command: 2" 2 status_of "$mp" frobnicate
: >"$tmp/file"
expect_out "unusable store: 3" 3 status_of "$mp" --store "$tmp/file/params" set A 1
expect_out "unusable store on get: 3" 3 status_of "$mp" --store "$tmp/file/params" get A
expect_out "--help: 0" 0 status_of "$mp" --help
finish
