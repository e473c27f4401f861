#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks tests/support/no-network itself: CMD's exit status and output pass
# through, it runs in a namespace other than the caller's holding only
# loopback, keeps the caller's uid (root, and an unprivileged user through
# user namespaces), and a test inside can still make the namespaces of
# tests/netns/netns-run.
set -u
src=$(cd "$(dirname "$0")/../.." && pwd)
. "$src/tests/support/testlib.sh"
nn=$src/tests/support/no-network
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT

"$nn" true || { echo "no namespaces can be made here: skipping" >&2; exit 77; }
"$nn" sh -c 'exit 7'; expect "exit status 7 passes through" [ $? = 7 ]
out=$("$nn" -- sh -c 'echo out; echo err >&2' 2>"$tmp/err")
expect "standard output passes through" [ "$out" = out ]
expect "standard error passes through" [ "$(cat "$tmp/err")" = err ]
"$nn" 2>/dev/null; expect "no command: 2" [ $? = 2 ]
"$nn" --frob true 2>/dev/null; expect "unknown option: 2" [ $? = 2 ]
"$nn" --help >"$tmp/out"; expect "--help: 0" [ $? = 0 ]
expect "--help: the usage" grep -q '^usage: no-network' "$tmp/out"
PATH=/nonexistent /bin/sh "$nn" true 2>"$tmp/err"; rc=$?
expect "without unshare: 1" [ $rc = 1 ]
expect "and why" grep -q 'unshare is missing' "$tmp/err"

# shellcheck disable=SC2016
probe='echo "uid=$(id -u) ns=$(readlink /proc/self/ns/net) id=$NT_SUITE_NETNS"
ip -o link show | awk -F": " "{print \$2}" | tr "\n" " "; echo
"$1" -- sh -c "ip -4 -o addr show dev \$NT_DEV_IF" | awk "{print \$4}"'
check_as() { # WHO UID RUNNER...
    who=$1 uid=$2; shift 2
    got=$("$@" "$nn" bash -c "$probe" _ "$netns_run" 2>"$tmp/err")
    line1=$(sed -n 1p <<<"$got")
    expect "$who: the caller's uid" [ "${line1%% *}" = "uid=$uid" ]
    ns=${line1#* ns=}; ns=${ns%% *}
    expect "$who: another namespace than the caller's" [ "$ns" != "$(readlink /proc/self/ns/net)" ]
    expect "$who: NT_SUITE_NETNS names it" [ "${line1##* id=}" = "$ns" ]
    expect "$who: only loopback" [ "$(sed -n 2p <<<"$got")" = "lo " ]
    expect --show "cat $tmp/err" "$who: netns-run works inside" [ "$(sed -n 3p <<<"$got")" = 198.18.0.2/24 ]
}
netns_run=$src/tests/netns/netns-run
if [ "$(id -u)" = 0 ]; then
    check_as root 0
    # An unprivileged user: copies it can read, wherever the clone is.
    if command -v setpriv >/dev/null 2>&1 && unshare --map-root-user true 2>/dev/null; then
        chmod 755 "$tmp"
        mkdir -p "$tmp/tests/support" "$tmp/tests/netns"
        cp "$nn" "$tmp/tests/support/"; cp "$netns_run" "${netns_run%/*}/ns-lib.sh" "$tmp/tests/netns/"
        nn=$tmp/tests/support/no-network netns_run=$tmp/tests/netns/netns-run
        check_as nobody 65534 setpriv --reuid=65534 --regid=65534 --clear-groups
    else
        nt_say "no setpriv or no user namespaces: the unprivileged path is not checked"
        [ "${CI:-}" = true ] && nt_fail "under CI=true the unprivileged path must be checked"
    fi
else
    check_as "uid $(id -u)" "$(id -u)"
fi
nt_verdict no-network
