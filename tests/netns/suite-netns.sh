#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# The namespace scripts/test runs the suite in (tests/support/no-network)
# has no way out: loopback is its only interface, no route leads anywhere
# else, and neither SSDP's multicast group nor the test range nor a public
# address can be reached. Run outside that namespace (plain ctest) it skips,
# and fails under CI=true, where the suite always runs through scripts/test.
set -u
. "$(dirname "$0")/../support/testlib.sh"
here=$(readlink /proc/self/ns/net)
if [ -z "${NT_SUITE_NETNS:-}" ]; then
    if [ "${CI:-}" = true ]; then
        nt_fail "not in the suite's network namespace (run through scripts/test)"
        nt_verdict
    fi
    echo "not in the suite's network namespace (ctest by hand, not scripts/test): skipping" >&2
    exit 77
fi
expect "in the namespace no-network made ($NT_SUITE_NETNS)" [ "$here" = "$NT_SUITE_NETNS" ]
links=$(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }' | sort | tr '\n' ' ')
expect "loopback is the only interface" [ "$links" = "lo " ]
expect "loopback is up" bash -c 'ip -o link show dev lo | grep -q LOWER_UP'
# Every route left is loopback's own (the local table's 127/8 and ::1).
routes=$(ip -4 route show table all; ip -6 route show table all)
not_lo=$(grep -v ' dev lo\b' <<<"$routes" | grep -v '^$' || true)
expect --show 'echo "$routes"' "no route but loopback's: [$not_lo]" [ -z "$not_lo" ]
# connect() on a UDP socket asks the routing table and sends nothing.
for to in 239.255.255.250/1900 198.18.0.1/1900 198.51.100.1/5351 9.9.9.9/53; do
    err=$(bash -c 'exec 3<>"$1"' _ "/dev/udp/$to" 2>&1) && err=connected
    expect "$to cannot be reached: $err" grep -q 'Network is unreachable' <<<"$err"
done
expect "127.0.0.1 can" bash -c 'exec 3<>/dev/udp/127.0.0.1/9'
nt_verdict suite-netns
