#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# scripts/ctest-report over real ctest runs of a small project: the counts,
# each failure with the end of its output, each skip with its reason, and
# the CI rule (a skip fails unless the allowed list names it).
# usage: ctest_report.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/integration/platform/lib.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
report=$src/scripts/ctest-report

# project DIR TESTS...: a CMake project with the named tests of the kinds below.
project() {
    dir=$1; shift
    mkdir -p "$dir"
    { echo 'cmake_minimum_required(VERSION 3.19)'; echo 'project(t NONE)'; echo 'enable_testing()'
      for t in "$@"; do
        case $t in
        pass) echo 'add_test(NAME pass COMMAND sh -c "echo fine")' ;;
        notrun) echo 'add_test(NAME notrun COMMAND /nonexistent/prog)' ;;
        fail) echo 'add_test(NAME fail COMMAND sh -c "echo first; echo the last words >&2; exit 3")' ;;
        skip77) echo 'add_test(NAME skip77 COMMAND sh -c "echo setting up; echo no network namespaces here: skipping; exit 77")'
                echo 'set_tests_properties(skip77 PROPERTIES SKIP_RETURN_CODE 77)' ;;
        gskip) echo 'add_test(NAME "Cases/G.Corpus/1  # GetParam() = x" COMMAND sh -c "echo t.cpp:41: Skipped; echo corpus not found; echo [  SKIPPED ] G.Corpus")'
               echo 'set_tests_properties("Cases/G.Corpus/1  # GetParam() = x" PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")' ;;
        esac
      done; } >"$dir/CMakeLists.txt"
    cmake -S "$dir" -B "$dir/b" >/dev/null 2>&1 || { nt_fail "cannot configure $dir"; return 1; }
    ctest --test-dir "$dir/b" --output-on-failure -j 2 >"$dir/ctest.log" 2>&1
    echo $? >"$dir/rc"
}
# expect_report DESC STATUS CI ALLOWED_FILE DIR LINE...: the report's status and lines it must contain.
expect_report() {
    desc=$1 want=$2 ci=$3 allowed=$4 dir=$5; shift 5
    env CI="$ci" NT_ALLOWED_SKIPS="$allowed" "$report" demo "$dir/b" "$dir/ctest.log" 75 "$(cat "$dir/rc")" \
        >"$tmp/out" 2>&1; rc=$?
    ok=1
    [ $rc = "$want" ] || { nt_fail "$desc: status $rc, want $want"; ok=0; }
    for line in "$@"; do
        grep -qxF -- "$line" "$tmp/out" || { nt_fail "$desc: no line [$line]"; ok=0; }
    done
    [ $ok = 1 ] && nt_pass "$desc" || sed 's/^/    /' "$tmp/out"
}

project "$tmp/skips" pass skip77 gskip
printf '# comment\n\nskip77 needs a thing CI lacks\n' >"$tmp/allow-one"
printf 'skip77 needs a thing CI lacks\nCases/G.* the corpus is elsewhere\n' >"$tmp/allow-all"
expect_report "skips outside CI stay skips, with reasons" 0 "" /nonexistent "$tmp/skips" \
    "demo: 3 tests in 1m15s: 1 passed, 0 failed, 2 skipped" \
    "  skipped, by reason:" \
    "    1: corpus not found (Cases/G.Corpus/1  # GetParam() = x)" \
    "    1: no network namespaces here: skipping (skip77)"
expect_report "under CI every skip fails" 1 true /nonexistent "$tmp/skips" \
    "  SKIPPED UNDER CI, counts as failed: skip77" \
    "  SKIPPED UNDER CI, counts as failed: Cases/G.Corpus/1  # GetParam() = x"
expect_report "under CI a listed skip is allowed, the other still fails" 1 true "$tmp/allow-one" "$tmp/skips" \
    "  allowed skip under CI: skip77 (needs a thing CI lacks)" \
    "  SKIPPED UNDER CI, counts as failed: Cases/G.Corpus/1  # GetParam() = x"
expect_report "under CI, every skip listed (one by a pattern): passes" 0 true "$tmp/allow-all" "$tmp/skips" \
    "  allowed skip under CI: Cases/G.Corpus/1  # GetParam() = x (the corpus is elsewhere)"

project "$tmp/fail" pass fail notrun
expect_report "a failure: its name, the end of its output, the logs" 1 "" /nonexistent "$tmp/fail" \
    "demo: 3 tests in 1m15s: 1 passed, 2 failed, 0 skipped" \
    "  FAILED: fail (Failed)" "    | first" "    | the last words" \
    "  FAILED: notrun (Not Run)" "    | Could not find executable /nonexistent/prog" \
    "  whole output: $tmp/fail/ctest.log (each test's output: $tmp/fail/b/Testing/Temporary/LastTest.log)"

project "$tmp/none"
expect_report "no test at all fails" 1 "" /nonexistent "$tmp/none" "  no test ran"
echo 1 >"$tmp/skips/rc"
expect_report "ctest failing without a failed test fails" 1 "" /nonexistent "$tmp/skips" "  ctest itself failed (status 1)"
nt_verdict
