#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The suites of igd_gateway_integration run one CTest test each, from a
# list kept by hand in CMakeLists.txt: a suite missing from it would never
# run. Fails naming every suite of the binary the list lacks, and every
# listed name the binary does not have.
# usage: suites_listed.sh "SUITE;SUITE;..." PROGRAM
set -eu
listed=$(printf '%s\n' "$1" | tr ';' '\n' | sort -u)
actual=$("$2" --gtest_list_tests | sed -n 's/^\([^ ].*\)\.$/\1/p' | sort -u)
status=0
for s in $(printf '%s\n' "$actual" | grep -vxF -e "$listed" || true); do
    echo "FAIL: suite $s is not in nt_igd_gateway_suites"; status=1
done
for s in $(printf '%s\n' "$listed" | grep -vxF -e "$actual" || true); do
    echo "FAIL: nt_igd_gateway_suites names $s, which the program lacks"; status=1
done
[ $status = 0 ] && echo "ok: $(printf '%s\n' "$actual" | wc -l) suites, each listed"
exit $status
