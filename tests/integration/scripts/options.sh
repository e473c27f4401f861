#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The scripts refuse bad options with status 2, naming the fault on the
# first line of stderr, before they install or build anything; they take
# "--opt value" and "--opt=value" alike (scripts/common.sh's one parser);
# --help prints the usage and exits 0, and names every option the script's
# parser takes.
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
demo|2|demo: --port: not a port number (1-65535): abc|--port=abc
demo|2|demo: --shell takes no value|--shell=yes
demo|2|demo: --timeout: not a whole number of seconds (1-999999): 0|--until-published --timeout=0
test|2|test: --only needs a value|--only
test|2|test: --only needs a stage|--only=
test|2|test: unknown stage: fuzzy|--only=fuzzy
test|2|test: --target needs a value|--target
test|2|test: --target needs i386 or armhf|--target=mips
test|2|test: unknown option: extra|extra
test|2|test: --target needs i386 or armhf|--target mips
test|2|test: unknown stage: i368|--only normal,i368
bench|2|bench: unknown option: --frob|--frob
bench|2|bench: --out needs a value|--quick --out
bench|2|bench: --cpus: not a CPU list (e.g. 2,3 or 4-5): two|--cpus two
bench|2|bench: --cpus: not a CPU list (e.g. 2,3 or 4-5): 1,|--cpus 1,
bench|2|bench: --cpus: not a CPU list (e.g. 2,3 or 4-5): x|--cpus=x
bench|2|bench: --fleet and --quick are two kinds of run: one of them|--fleet --quick
package|2|package: unknown option: --frob|--frob
package|2|package: --out needs a value|--out
package|2|package: --no-lintian takes no value|--no-lintian=1
soak|2|soak: --cycles: not a whole number: x|--no-build --cycles=x
soak|2|soak: unknown option: --frob|--frob
fuzz|2|fuzz: --workers takes 1 to 4|--no-build --workers=9
fuzz|2|fuzz: unknown target: frob|--no-build frob
fuzz|2|fuzz: --pupnp needs 1.14|--pupnp=2
sysroot|2|sysroot: unknown target: mips (i386 or armhf)|mips
sysroot|2|sysroot: name the target (i386 or armhf)|
deps|2|deps: --target needs i386 or armhf|pupnp-1.14 --target=mips
deps|2|deps: unknown argument: frob|frob
deps|2|deps: name the dependency (pupnp-1.14)|--print-prefix
setup|2|setup: --target needs i386 or armhf|--target=mips
setup|2|setup: unknown option: --frob|--frob
ctest-report|2|ctest-report: needs five arguments, not 1|x
TABLE
NT_JOBS=abc check demo 2 'demo: NT_JOBS must be a positive whole number, not "abc"' --port 80
NT_JOBS=0 check test 2 'test: NT_JOBS must be a positive whole number, not "0"' --quick

# A build that is not there: said, before anything starts.
"$src/scripts/demo" --no-build --until-published >"$tmp/out" 2>"$tmp/err" </dev/null; rc=$?
if [ $rc = 1 ] && [ "$(cat "$tmp/err")" = "demo: not built ($NT_BUILD/libnat_traversal.so is missing); run without --no-build" ] &&
    [ ! -s "$tmp/out" ] && [ ! -e "$tmp/ran" ]; then
    nt_pass "demo --no-build without a build: 1, not built"
else
    nt_fail "demo --no-build without a build: status $rc [$(cat "$tmp/err")] $(cat "$tmp/ran" 2>/dev/null)"
fi

# Every script with its parser, and the helpers of tests/support.
for path in "$src"/scripts/* "$src"/tests/support/private-bus "$src"/tests/support/no-network; do
    path=${path#"$src"/}
    [ "$path" != scripts/common.sh ] || continue
    script=${path#scripts/}
    "$src/$path" --help >"$tmp/out" 2>"$tmp/err"; rc=$?
    if [ $rc = 0 ] && grep -q "^usage: " "$tmp/out" && [ ! -s "$tmp/err" ] && [ ! -e "$tmp/ran" ]; then
        nt_pass "$script --help: usage, 0"
    else
        nt_fail "$script --help: status $rc [$(head -n 3 "$tmp/out" "$tmp/err")] $(cat "$tmp/ran" 2>/dev/null)"
    fi
    rm -f "$tmp/ran"
    # Each option of its nt_opt loop is in the help.
    for opt in $(sed -n 's/.*nt_opt "\([^"]*\)".*/\1/p' "$src/$path" | tr ' ' '\n' | sed 's/=$//'); do
        if grep -q -- "$opt\b" "$tmp/out"; then nt_pass "$script --help names $opt"
        else nt_fail "$script --help does not name $opt"; fi
    done
done
nt_verdict
