#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The docs test's extractor against small documents: a failing command fails
# it and is named by file and line, a ctest that selects nothing fails, a
# hidden fence and a stray marker are convention errors, and the markers
# run a block in the namespaces, on the private bus, or not at all.
# usage: selftest.sh SOURCE_DIR BUILD_DIR
set -u
src=$1 build=$2
. "$src/tests/support/testlib.sh"
run=$src/tests/docs/doc-commands
fx=tests/docs/fixtures
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
cd "$src" || exit 1

doc() { "$run" --build "$build" --timeout 60 "$@" >"$out" 2>&1; }
said() { grep -Eq -- "$1" "$out"; }
show='cat "$out"'

doc "$fx/good.md"; rc=$?
[ $rc = 77 ] && { cat "$out"; exit 77; }
expect --show "$show" "good.md passes" [ $rc = 0 ]
expect --show "$show" "the skip is announced with its reason" \
    said "^docs: $fx/good.md:[0-9]+: skipped: shows that a marked block is not run$"
expect --show "$show" "four blocks ran, one skipped" said '^docs: 4 passed, 0 failed, 1 skipped'

doc "$fx/failing.md"; rc=$?
expect --show "$show" "a failing command fails the test" [ $rc = 1 ]
expect --show "$show" "named by file and line" said "^docs: $fx/failing.md:7: FAILED \\(exit 2"
expect --show "$show" "with its output" said 'No such file or directory'
not_said_after() { ! grep -q '| after$' "$out"; }
expect --show "$show" "bash -e: nothing after the failure" not_said_after
expect --show "$show" "the block before still passed" said "^docs: $fx/failing.md:3: ok"

doc "$fx/no-tests.md"; rc=$?
expect --show "$show" "a ctest in a folder nothing makes fails" [ $rc = 1 ]
expect --show "$show" "and says so" said "^docs: $fx/no-tests.md:3: FAILED"
expect --show "$show" "a ctest that selects no test fails" said "^docs: $fx/no-tests.md:9: FAILED"
expect --show "$show" "and says so" said 'no test selected by: ctest --test-dir /.* -L no-such-label'

doc "$fx/hidden.md"; rc=$?
expect --show "$show" "a console fence is refused" [ $rc = 1 ]
expect --show "$show" "with the place and the rule" said "$fx/hidden.md:3: a fence of \"console\""

doc "$fx/stray-marker.md"; rc=$?
expect --show "$show" "a marker above no fence is refused" [ $rc = 1 ]

"$run" --build "$build" >"$out" 2>&1; rc=$?
expect --show "$show" "no document named: bad usage" [ $rc = 2 ]
nt_verdict
