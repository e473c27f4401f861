#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# ixml's faults on hostile documents, under valgrind, for the pupnp the
# build found: what each version does is stated below, so that a pupnp that
# changes it fails here and the documented limits are looked at again.
# usage: ixml_valgrind.sh PROBE PUPNP_VERSION
set -u
probe=$1 version=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../platform/lib.sh"
command -v valgrind >/dev/null || { echo "ixml_valgrind.sh: valgrind is missing (scripts/setup installs it)"; exit 77; }
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

# 1.8.4 and 1.14.20 measured alike (docs/PUPNP.md); a later pupnp that
# mends either fails here, and its limits are split by version then.
want_trailing="refused leak" want_cdata="refused overread"

# run MODE: "parsed|refused" and whether valgrind saw a definite leak or an
# invalid read, as words.
run() {
    valgrind --leak-check=full --error-exitcode=99 "$probe" "$1" >"$tmp/$1.out" 2>"$tmp/$1.vg"
    got=$(sed -n "s/^$1: //p" "$tmp/$1.out")
    grep -q 'definitely lost in' "$tmp/$1.vg" && got="$got leak"
    grep -q 'Invalid read' "$tmp/$1.vg" && got="$got overread"
    echo "$got"
}
expect_out "pupnp $version: a plain document, no fault (valgrind sees one)" "parsed" run clean
expect_out "pupnp $version: trailing text" "$want_trailing" run trailing
expect_out "pupnp $version: a document ending inside CDATA" "$want_cdata" run cdata
nt_verdict
