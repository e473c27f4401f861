#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# What scripts/demo shows, run as CTest runs it: every milestone with its
# elapsed time, the plug-in's log lines with priorities by name, the
# device-services line inside its step, the gateway's mapping without its
# description's repeats, and the bus's status as NAME=VALUE.
# usage: demo_output.sh SOURCE_DIR   (NT_BUILD: the build to use)
set -u
src=$1
. "$src/tests/integration/platform/lib.sh"
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT
"$src/scripts/demo" --no-build --until-published --timeout 60 >"$out" 2>&1; rc=$?
[ $rc = 77 ] && { cat "$out"; exit 77; }
expect "demo: 0" [ $rc = 0 ]

# The first line with text is the first step.
first=$(grep -m 1 . "$out")
first_is_network() { [[ $first =~ ^'==> ['\ *[0-9]+\.[0-9]s\]\ network:\ device\ 198.18.0.2 ]]; }
expect "first line is the network step: $first" first_is_network
has() { # DESC ERE
    expect "$1" grep -Eq -- "$2" "$out"
}
has "milestones with elapsed time" '^==> \[ *[0-9]+\.[0-9]s\] gateway found$'
has "device-services in its step" '^    device-services: ready as :[0-9.]+ \(pid [0-9]+\)$'
has "priorities by name" '^    info     Found gateway: http://198\.18\.0\.1:[0-9]+/'
has "debug lines by name" '^    debug    Device ID: zarn654321$'
has "the mapping, its owner by name" '^      TCP ([0-9]+) -> 198\.18\.0\.2:\1, for zarn654321$'
has "the bus's status" '^    status sink on the bus: Active=true ExternalIPAddress=198\.19\.0\.7$'
has "the bus after the stop" '^    status sink on the bus: Active=false ExternalIPAddress=198\.19\.0\.7$'
has "the store" '^    parameter store: System\.AlternateBoaPort=[0-9]+$'
has "the tool's status step" '^==> \[ *[0-9]+\.[0-9]s\] the device.s own view: nat-traversal status$'
has "the tool reads the sink back" '^    active            yes \(read back from com\.zarn\.UPnP\.Internal\)$'
has "the tool's stored port" '^    external port     [0-9]+ \(System\.AlternateBoaPort\)$'
has "the tool finds the router" '^    router   198\.18\.0\.1 at http://198\.18\.0\.1:[0-9]+/'
has "the tool marks the device's mapping" '^    \*   0  TCP   ([0-9]+) +198\.18\.0\.2:\1 +[0-9]+ +zarn654321 \(198\.18\.0\.2:\1\) \1 TCP$'
has "the tool's summary" "^    1 mapping, 1 of them this device's \\(\\*\\)$"
# The device's own view agrees with what was published, and no line ends
# in an invisible empty value.
has "the tool's external address is the published one" '^    external address  198\.19\.0\.7 \(ExternalIPAddress of com\.zarn\.UPnP\)$'
has "the published address" '^    published address 198\.19\.0\.7$'
has "an empty logged value shown as \"\"" '^    debug    External IP: ""$'
expect --show 'grep -n "none\|: $" "$out"' "no 'none' address, no line ending in ': '" \
    sh -c '! grep -qE "external address +none|: $" "$1"' - "$out"
if grep -nE '^ *<[0-9]+>|Active ExternalIPAddress =' "$out"; then
    nt_fail "raw priorities or the old status form"
else
    nt_pass "no raw priority, no old form"
fi
ds=$(grep -n 'device-services: ready' "$out" | cut -d: -f1)
bus=$(grep -n '^==> .* private system bus up' "$out" | cut -d: -f1)
ready_below_bus() { [ -n "$ds" ] && [ -n "$bus" ] && [ "$ds" = $((bus + 1)) ]; }
expect "ready line (at ${ds:-?}) right below the bus step (at ${bus:-?})" ready_below_bus
[ $nt_failures = 0 ] || cat "$out"
nt_verdict
