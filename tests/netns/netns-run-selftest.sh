#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks tests/netns/netns-run itself: topology, environment, exit status,
# address checks, cleanup of what CMD leaves running, and the skip path.
set -u
run=$(cd "$(dirname "$0")" && pwd)/netns-run
failures=0
check() { # check "what" expected actual
    if [ "$2" = "$3" ]; then echo "ok: $1"; else echo "FAIL: $1: expected [$2] got [$3]"; failures=$((failures + 1)); fi
}

"$run" -- true; rc=$?
[ $rc = 77 ] && { echo "no network namespaces here; skipping"; exit 77; }
check "exit status 0" 0 $rc
"$run" -- sh -c 'exit 7'; check "exit status 7" 7 $?
"$run" --gw-ip 10.0.0.1 -- true 2>/dev/null; check "gateway outside 198.18.0.0/15" 2 $?
"$run" --dev-ip 198.20.0.2 -- true 2>/dev/null; check "device outside 198.18.0.0/15" 2 $?
"$run" -- 2>/dev/null; check "no command" 2 $?
PATH=/nonexistent "$run" -- true 2>/dev/null; check "skip without the tools" 77 $?

outer=$(readlink /proc/self/ns/net)
# shellcheck disable=SC2016
got=$("$run" -- bash -c '
    echo "if=$NT_DEV_IF/$NT_GW_IF ip=$NT_DEV_IP/$NT_GW_IP"
    ip -4 -o addr show dev "$NT_DEV_IF" | awk "{print \"dev \" \$4}"
    $NT_GW_EXEC ip -4 -o addr show dev "$NT_GW_IF" | awk "{print \"gw \" \$4}"
    ip route show default | awk "{print \"route \" \$1, \$2, \$3}"
    ip -o link show dev lo | grep -q LOWER_UP && echo "dev lo up"
    $NT_GW_EXEC ip -o link show dev lo | grep -q LOWER_UP && echo "gw lo up"
    d=$(readlink /proc/self/ns/net); g=$($NT_GW_EXEC readlink /proc/self/ns/net)
    [ "$d" != "$g" ] && echo "two namespaces"
    echo "ns $d"
')
check "interfaces and addresses" "if=nt-dev0/nt-gw0 ip=198.18.0.2/198.18.0.1" "$(sed -n 1p <<<"$got")"
check "device address" "dev 198.18.0.2/24" "$(sed -n 2p <<<"$got")"
check "gateway address" "gw 198.18.0.1/24" "$(sed -n 3p <<<"$got")"
check "default route" "route default via 198.18.0.1" "$(sed -n 4p <<<"$got")"
check "loopback up" "dev lo up|gw lo up" "$(sed -n 5p <<<"$got")|$(sed -n 6p <<<"$got")"
check "separate namespaces" "two namespaces" "$(sed -n 7p <<<"$got")"
[ "$(sed -n 8p <<<"$got")" != "ns $outer" ]; check "not the machine's namespace" 0 $?

got=$("$run" --gw-ip 198.19.7.1 --dev-ip 198.19.7.20 -- bash -c \
    'echo "$NT_DEV_IP $NT_GW_IP $(ip route show default | cut -d" " -f3)"')
check "chosen addresses" "198.19.7.20 198.19.7.1 198.19.7.1" "$got"

marker=$((900000 + $$ % 90000))
"$run" -- bash -c "\$NT_GW_EXEC sleep $marker & sleep $((marker + 1)) & exit 0"
left=$(pgrep -x -f "sleep ($marker|$((marker + 1)))" | wc -l)
check "nothing left running" 0 "$left"

if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
    if as_user unshare --map-root-user --net true 2>/dev/null; then
        tmp=$(mktemp -d); cp "$run" "${run%/*}/ns-lib.sh" "$tmp/"; chmod 755 "$tmp" "$tmp/netns-run"
        got=$(cd / && as_user "$tmp/netns-run" -- sh -c 'echo "$NT_DEV_IP $(ip -4 -o addr show dev nt-dev0 | wc -l)"')
        check "unprivileged user" "198.18.0.2 1" "$got"
        rm -rf "$tmp"
    else
        echo "skipped: no unprivileged user namespaces here"
    fi
fi
[ $failures = 0 ] && echo "netns-run: all checks passed"
exit $((failures > 0))
