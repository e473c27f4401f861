#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The export check fails where it must: a symbol outside the version node,
# an undocumented export, a wrong SONAME, a private symbol outside its node;
# and passes a library that is right, with a private node or without.
# usage: check_exports_selftest.sh CHECK LIST GOOD UNVERSIONED EXTRA PRIVATE PRIVATE-MAP
set -u
check=$1 list=$2 good=$3 unversioned=$4 extra=$5 private=$6 map=$7
failures=0
# expect STATUS PATTERN LIB [SONAME [PRIVATE-MAP]]
expect() {
    want=$1 pat=$2; shift 2
    out=$(sh "$check" "$1" "$list" ${2:+"$2"} ${3:+"$3"} 2>&1); rc=$?
    if [ $rc = "$want" ] && printf '%s\n' "$out" | grep -q -- "$pat"; then
        echo "ok: $(basename "$1") ${2:-}: $pat"
    else
        echo "FAIL: $(basename "$1") ${2:-}: status $rc, want $want and /$pat/ in:"; echo "$out"
        failures=$((failures + 1))
    fi
}
expect 0 "exports ok: 1 symbols, all SELFTEST_1, SONAME libselftest_good.so.1" "$good" libselftest_good.so.1
expect 1 "SONAME is 'libselftest_good.so.1', want 'libselftest_good.so.2'" "$good" libselftest_good.so.2
expect 1 "exported outside the version node SELFTEST_1:" "$unversioned"
expect 1 "no version definition SELFTEST_1" "$unversioned"
expect 1 "exported but not documented:" "$extra"
expect 0 "exports ok: 1 symbols, all SELFTEST_1, SONAME libselftest_private.so.1; 1 private, all SELFTEST_PRIVATE_1" \
    "$private" libselftest_private.so.1 "$map"
expect 0 "exports ok: 1 symbols, all SELFTEST_1, SONAME libselftest_good.so.1; 0 private, all SELFTEST_PRIVATE_1" \
    "$good" libselftest_good.so.1 "$map"
expect 1 "exported but not documented:" "$private" libselftest_private.so.1
expect 1 "private but outside SELFTEST_PRIVATE_1:" "$extra" libselftest_extra.so.1 "$map"
[ $failures = 0 ]
