#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The export check fails where it must: a symbol outside the version node,
# an undocumented export, a wrong SONAME; and passes a library that is right.
# usage: check_exports_selftest.sh CHECK LIST GOOD UNVERSIONED EXTRA
set -u
check=$1 list=$2 good=$3 unversioned=$4 extra=$5
failures=0
# expect STATUS PATTERN LIB [SONAME]
expect() {
    want=$1 pat=$2; shift 2
    out=$(sh "$check" "$1" "$list" ${2:+"$2"} 2>&1); rc=$?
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
[ $failures = 0 ]
