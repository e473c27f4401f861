#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# scripts/demo and scripts/test refuse bad options with status 2, naming the
# fault on the first line of stderr, before they install or build anything.
# usage: options.sh SOURCE_DIR
set -u
src=$1
. "$src/tests/integration/platform/lib.sh"
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# Were anything built or set up, it would have to go through these.
export NT_BUILD=$tmp/no-build PATH="$tmp/bin:$PATH"
mkdir "$tmp/bin"
for tool in dpkg-query apt-get cmake ctest; do
    printf '#!/bin/sh\necho "%s was run" >>"%s/ran"\nexit 1\n' "$tool" "$tmp" >"$tmp/bin/$tool"
    chmod +x "$tmp/bin/$tool"
done

check() { # SCRIPT STATUS FIRST_STDERR_LINE ARGS... (NT_JOBS from the environment)
    script=$1 want=$2 line=$3; shift 3
    "$src/scripts/$script" "$@" >"$tmp/out" 2>"$tmp/err" </dev/null; rc=$?
    first=$(head -n 1 "$tmp/err")
    if [ $rc != "$want" ] || [ "$first" != "$line" ]; then
        nt_fail "$script $*: status $rc, [$first]; want $want, [$line]"
    elif [ -e "$tmp/ran" ]; then
        nt_fail "$script $*: $(cat "$tmp/ran")"; rm -f "$tmp/ran"
    else
        nt_pass "$script $*: $rc, $first"
    fi
}
while IFS='|' read -r script want line args; do
    [ -n "$script" ] || continue
    # shellcheck disable=SC2086
    check "$script" "$want" "$line" $args
done <<'TABLE'
demo|2|demo: unknown option: --frob|--frob
demo|2|demo: unknown option: extra|extra
demo|2|demo: --port: not a port number (1-65535): abc|--port abc
demo|2|demo: --port: not a port number (1-65535): 0|--port 0
demo|2|demo: --port: not a port number (1-65535): 65536|--port 65536
demo|2|demo: --port: not a port number (1-65535): 080|--port 080
demo|2|demo: --port: not a port number (1-65535): -5|--port -5
demo|2|demo: --port needs a value|--port
demo|2|demo: --timeout: not a whole number of seconds (1-999999): 1.5|--timeout 1.5
demo|2|demo: --timeout: not a whole number of seconds (1-999999): 0|--timeout 0
demo|2|demo: --timeout needs a value|--no-build --timeout
demo|2|demo: --gateway: unknown gateway: cisco (fake or miniupnpd)|--gateway cisco
test|2|test: unknown option: --frob|--frob
test|2|test: unknown stage: fuzzy|--only normal,fuzzy
test|2|test: --only needs a stage|--only
test|2|test: --target needs i386 or armhf|--target
test|2|test: --target needs i386 or armhf|--target mips
test|2|test: unknown stage: i368|--only normal,i368
bench|2|bench: unknown option: --frob|--frob
bench|2|bench: --out needs a value|--quick --out
bench|2|bench: --cpus: not a CPU list (e.g. 2,3 or 4-5): two|--cpus two
bench|2|bench: --cpus: not a CPU list (e.g. 2,3 or 4-5): 1,|--cpus 1,
TABLE
NT_JOBS=abc check demo 2 'demo: NT_JOBS must be a positive whole number, not "abc"' --port 80
NT_JOBS=0 check test 2 'test: NT_JOBS must be a positive whole number, not "0"' --quick

for script in demo test bench; do
    "$src/scripts/$script" --help >"$tmp/out" 2>&1; rc=$?
    if [ $rc = 0 ] && grep -q "^usage: scripts/$script" "$tmp/out"; then
        nt_pass "$script --help: usage, 0"
    else
        nt_fail "$script --help: status $rc [$(head -n 3 "$tmp/out")]"
    fi
done
nt_verdict
