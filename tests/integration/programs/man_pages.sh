#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# Each installed program's man page: groff reads it without a warning, its
# NAME is the program, and every option that --help lists is in it.
# usage: man_pages.sh NAME=PROGRAM=PAGE...
set -u
# shellcheck source=../../support/testlib.sh
. "$(dirname "${BASH_SOURCE[0]}")/../../support/testlib.sh"
command -v groff >/dev/null || { echo "man_pages.sh: groff is missing (scripts/setup installs groff-base)"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

for entry in "$@"; do
    name=${entry%%=*} rest=${entry#*=}
    program=${rest%%=*} page=${rest#*=}
    echo "--- $name: $page"
    expect "$name: groff reads the page without a warning" \
        test -z "$(groff -man -ww -z "$page" 2>&1)"
    # Plain text, no hyphenation, lines long enough that no option breaks.
    groff -man -Tascii -P-cbou -rHY=0 -rLL=2000n "$page" >"$tmp/page" 2>/dev/null
    expect "$name: NAME names it" grep -qE "^ +$name - " "$tmp/page"
    "$program" --help >"$tmp/help" 2>&1
    # Every option --help names: --long ones anywhere, -x ones before a comma.
    options=$( { grep -oE -- '(^|[^[:alnum:]-])--[a-z][a-z-]*' "$tmp/help" | sed 's/^[^-]*//'
                 grep -oE -- '(^|[ ])-[a-zA-Z],' "$tmp/help" | tr -d ' ,'; } | sort -u)
    expect "$name: --help lists options" test -n "$options"
    for option in $options; do
        expect "$name: $option is in the page" \
            grep -qE -- "(^|[^[:alnum:]-])$option([^[:alnum:]-]|$)" "$tmp/page"
    done
done
nt_verdict
