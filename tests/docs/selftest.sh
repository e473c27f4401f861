#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The docs test's extractor against small documents: a failing command fails
# it and is named by file and line, a ctest that selects nothing fails, a
# hidden fence and a stray marker are convention errors, the markers run a
# block in the namespaces, on the private bus, or not at all, a block that
# would speak UPnP outside the namespaces is refused unrun, and a shown
# output the block does not give fails it.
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

ran=$(mktemp) || exit 1
NT_DOCS_SELFTEST_RAN=$ran doc "$fx/refused.md"; rc=$?
expect --show "$show" "a block running UPnP outside the namespaces is refused" [ $rc = 1 ]
expect --show "$show" "the mappings verb on the bus alone, by place" \
    said "^$fx/refused.md:6: runs nat-traversal mappings outside the test namespaces"
expect --show "$show" "upnpc after a netns-run line that ended" \
    said "^$fx/refused.md:12: runs upnpc outside the test namespaces"
expect --show "$show" "refused blocks are not run" [ ! -s "$ran" ]
expect --show "$show" "inside netns-run, a file name, an option value: run" said "^docs: $fx/refused.md:17: ok"
expect --show "$show" "a netns block may run it" said "^docs: $fx/refused.md:28: ok"
expect --show "$show" "nothing else refused" [ "$(grep -c 'outside the test namespaces' "$out")" = 2 ]
rm -f "$ran"

doc "$fx/output.md"; rc=$?
expect --show "$show" "an output not as shown fails" [ $rc = 1 ]
expect --show "$show" "shown lines in order, spaces and ... as written" said "^docs: $fx/output.md:3: ok"
expect --show "$show" "a missing line is named" \
    said "^docs: $fx/output.md:14: FAILED \\(its output is not what the document shows; first line missing: two\\)"

doc "$fx/tmpdir.md"; rc=$?
expect --show "$show" "a bare \$TMPDIR is refused" [ $rc = 1 ]
expect --show "$show" "by place, with the way out" said "^$fx/tmpdir.md:8: uses \\\$TMPDIR, .*\\\$\\{TMPDIR:-/tmp\\}, or use mktemp"
expect --show "$show" "only that one" [ "$(grep -c 'uses \$TMPDIR' "$out")" = 1 ]

"$run" --build "$build" >"$out" 2>&1; rc=$?
expect --show "$show" "no document named: bad usage" [ $rc = 2 ]
nt_verdict
