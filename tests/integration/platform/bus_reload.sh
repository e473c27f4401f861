#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# SIGHUP makes device-services answer from the changed file; a broken file
# is refused and the previous answers stay; names listed as absent go away
# and come back.
# usage: bus_reload.sh PRIVATE_BUS DEVICE_SERVICES
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
    tmp=$(mktemp -d) || exit 1
    trap 'rm -rf "$tmp"' EXIT
    echo '{"upnp": {"Router": "198.18.0.1", "PortRange": [1000, 2000]}}' >"$tmp/devices.json"
    CONFIG="$tmp/devices.json" "$1" --services "$2" --config "$tmp/devices.json" -- "$0" --inner
    exit $?
fi
. "$here/lib.sh"
UP="com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal"

[ -n "${NT_DEVICE_SERVICES_PID:-}" ] || { nt_fail "private-bus gave no NT_DEVICE_SERVICES_PID"; nt_verdict; }
expect_out "initial Router" 's "198.18.0.1"' getp $UP Router
expect_out "initial generation" 'u 1' control get-property Generation

hup() {
    gen=$(control get-property Generation | cut -d' ' -f2)
    kill -HUP "$NT_DEVICE_SERVICES_PID"
    wait_generation_after "$gen"
}

cat >"$CONFIG" <<'JSON'
{"upnp": {"Router": "10.1.1.1", "Enabled": false, "PortRange": [5, 6]},
 "network": {"ActiveDevices": ["wan"], "devices": [{"Name": "wan", "DefaultRouter": "10.1.1.254"}]}}
JSON
hup
expect_out "Router after SIGHUP" 's "10.1.1.1"' getp $UP Router
expect_out "Enabled after SIGHUP" 'b false' getp $UP Enabled
expect_out "PortRange after SIGHUP" '(uu) 5 6' getp $UP PortRange
expect_out "network replaced after SIGHUP" 's "10.1.1.254"' \
    getp com.zarn.Net1 /com/zarn/Net1/Device/wan com.zarn.Net1.Device.IPv4 DefaultRouter
expect_out "no load error" 's ""' control get-property ConfigError

# Broken files: refused, reported, the previous answers stay.
for broken in '{"upnp": {"Router": 7}}' '{"upnp": ' '{"faults": {"Nope": "error"}}'; do
    printf '%s\n' "$broken" >"$CONFIG"
    hup
    expect_out "Router kept after a broken file: $broken" 's "10.1.1.1"' getp $UP Router
    got=$(control get-property ConfigError)
    case $got in 's ""') nt_fail "ConfigError empty after $broken" ;; *) nt_pass "ConfigError reported: $got" ;; esac
done

# absent: the name is released, then taken back.
echo '{"absent": ["com.zarn.Net1"]}' >"$CONFIG"
hup
expect_error "com.zarn.Net1 absent" 'not activatable|ServiceUnknown|was not provided' \
    getp com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1.DeviceSwitching ActiveDevices
expect_out "com.zarn.UPnP still there, with defaults" 's ""' getp $UP Router
echo '{}' >"$CONFIG"
hup
expect_out "com.zarn.Net1 back" 'b true' \
    sysbus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s com.zarn.Net1

# sinkSetsExternalIPAddress: off, the property keeps its configured value;
# on, it reads what the sink was given, until a reload.
SINK="com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.NATTraversal"
echo '{"upnp": {"ExternalIPAddress": "203.0.113.7"}}' >"$CONFIG"
hup
sysbus call $SINK SetExternalIPAddress s 198.19.0.7 >/dev/null
expect_out "by default the published address stays apart" 's "203.0.113.7"' getp $UP ExternalIPAddress
echo '{"upnp": {"ExternalIPAddress": "203.0.113.7"}, "sinkSetsExternalIPAddress": true}' >"$CONFIG"
hup
expect_out "on, the configured value until something is published" 's "203.0.113.7"' getp $UP ExternalIPAddress
sysbus call $SINK SetExternalIPAddress s 198.19.0.7 >/dev/null
expect_out "on, the published address" 's "198.19.0.7"' getp $UP ExternalIPAddress
sysbus call $SINK SetExternalIPAddress s "" >/dev/null
expect_out "on, an empty address too" 's ""' getp $UP ExternalIPAddress
echo '{"sinkSetsExternalIPAddress": "yes"}' >"$CONFIG"
hup
got=$(control get-property ConfigError)
case $got in *sinkSetsExternalIPAddress*) nt_pass "a non-boolean is refused: $got" ;; *) nt_fail "ConfigError for a non-boolean: $got" ;; esac
nt_verdict
