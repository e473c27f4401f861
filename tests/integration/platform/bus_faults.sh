#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# The fault knobs of device-services do what they say: each member can be
# made to answer with a D-Bus error, a value of another type, or a reply of
# each malformed shape the plug-in must survive; "times" limits a fault to
# the next calls; a fault on one member leaves the others alone.
# usage: bus_faults.sh PRIVATE_BUS DEVICE_SERVICES
set -u
here=$(cd "$(dirname "$0")" && pwd)
base='"upnp": {"Enabled": true, "ExternalIPAddress": "203.0.113.7", "PortRange": [40000, 40100], "Router": ""},
  "deviceInfo": {"SerialNumber": "ABCDEF012345"},
  "network": {"ActiveDevices": ["eth0"], "devices": [
     {"Name": "eth0", "DefaultRouter": "10.0.0.1", "properties": {"Up": true}},
     {"Name": "wlan0", "path": "/com/zarn/Net1/Device/w"}]}'
if [ "${1:-}" != --inner ]; then
    tmp=$(mktemp -d) || exit 1
    trap 'rm -rf "$tmp"' EXIT
    printf '{%s}\n' "$base" >"$tmp/devices.json"
    BASE="$base" CONFIG="$tmp/devices.json" "$1" --services "$2" --config "$tmp/devices.json" -- "$0" --inner
    exit $?
fi
. "$here/lib.sh"

UP="com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal"
run() {
    case $1 in
    enabled) getp $UP Enabled ;;
    extip) getp $UP ExternalIPAddress ;;
    range) getp $UP PortRange ;;
    router) getp $UP Router ;;
    serial) sysbus call com.zarn.BasicDeviceInfo1 /com/zarn/BasicDeviceInfo1 com.zarn.BasicDeviceInfo1 Get as 1 SerialNumber ;;
    active) getp com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1.DeviceSwitching ActiveDevices ;;
    devices) sysbus call com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1 GetDevices ;;
    defrouter) getp com.zarn.Net1 /com/zarn/Net1/Device/eth0 com.zarn.Net1.Device.IPv4 DefaultRouter ;;
    setactive) sysbus call com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.NATTraversal SetActive b true ;;
    setip) sysbus call com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.NATTraversal SetExternalIPAddress s 1.2.3.4 ;;
    esac
}

E0=/com/zarn/Net1/Device/eth0
W=/com/zarn/Net1/Device/w
DEVS="2 \"$E0\" 2 \"Up\" b true \"Name\" s \"eth0\" \"$W\" 1 \"Name\" s \"wlan0\""
# faults | call | ok or err | exact output, or a pattern of the error.
# A faults cell of "same" keeps the previous configuration (for "times").
while IFS='|' read -r faults call kind want; do
    [ -z "$faults" ] && continue
    want=$(printf '%s' "$want" | sed "s|@E0|$E0|g; s|@W|$W|g")
    if [ "$faults" != same ]; then
        printf '{%s, "faults": %s}\n' "$BASE" "$faults" >"$CONFIG"
        reload >/dev/null || { nt_fail "reload with faults $faults"; continue; }
    fi
    if [ "$kind" = ok ]; then
        expect_out "$faults: $call" "$want" run "$call"
    else
        expect_error "$faults: $call" "$want" run "$call"
    fi
done <<TABLE
{}|devices|ok|a(oa{sv}) $DEVS
{"Enabled": "error"}|enabled|err|Injected fault on Enabled
{"Enabled": "error"}|extip|ok|s "203.0.113.7"
{"Enabled": "wrong-type"}|enabled|ok|s "true"
{"ExternalIPAddress": "error"}|extip|err|Injected fault on ExternalIPAddress
{"ExternalIPAddress": "wrong-type"}|extip|ok|i 42
{"PortRange": "error"}|range|err|Injected fault on PortRange
{"PortRange": "wrong-type"}|range|ok|s "40000-40100"
{"PortRange": {"answer": {"signature": "(ii)", "value": [1, 2]}}}|range|ok|(ii) 1 2
{"PortRange": {"answer": {"signature": "u", "value": 7}}}|range|ok|u 7
{"Router": {"error": "org.example.NoRouter", "message": "no router here"}}|router|err|no router here
{"Router": "wrong-type"}|router|ok|i 42
{"Router": {"preset": "error", "times": 2}}|router|err|Injected fault on Router
same|router|err|Injected fault on Router
same|router|ok|s ""
same|router|ok|s ""
{"Get": "error"}|serial|err|Injected fault on Get
{"Get": "wrong-type"}|serial|ok|a{sv} 1 "SerialNumber" s "ABCDEF012345"
{"Get": "no-entries"}|serial|ok|a{ss} 0
{"Get": {"answer": {"signature": "s", "value": "x"}}}|serial|ok|s "x"
{"ActiveDevices": "error"}|active|err|Injected fault on ActiveDevices
{"ActiveDevices": "not-array"}|active|ok|s "eth0"
{"ActiveDevices": "wrong-type"}|active|ok|s "eth0"
{"ActiveDevices": "first-not-string"}|active|ok|ai 2 1 2
{"ActiveDevices": "empty"}|active|ok|as 0
{"GetDevices": "error"}|devices|err|Injected fault on GetDevices
{"GetDevices": "error"}|active|ok|as 1 "eth0"
{"GetDevices": "not-array"}|devices|ok|(oa{sv}) "@E0" 2 "Up" b true "Name" s "eth0"
{"GetDevices": "element-not-struct"}|devices|ok|ao 2 "@E0" "@W"
{"GetDevices": "no-object-path"}|devices|ok|a(sa{sv}) 2 "@E0" 2 "Up" b true "Name" s "eth0" "@W" 1 "Name" s "wlan0"
{"GetDevices": "dict-not-dict"}|devices|ok|a(oas) 2 "@E0" 2 "Up" "Name" "@W" 1 "Name"
{"GetDevices": "key-not-string"}|devices|ok|a(oa{iv}) 2 "@E0" 2 0 b true 1 s "eth0" "@W" 1 0 s "wlan0"
{"GetDevices": "name-not-string"}|devices|ok|a(oa{sv}) 2 "@E0" 2 "Up" b true "Name" i 1 "@W" 1 "Name" i 2
{"GetDevices": "empty"}|devices|ok|a(oa{sv}) 0
{"GetDevices": {"answer": {"signature": "a(oa{sv})", "value": [["/com/zarn/Net1/x", {"Name": {"signature": "ay", "value": [1]}}]]}}}|devices|ok|a(oa{sv}) 1 "/com/zarn/Net1/x" 1 "Name" ay 1 1
{"DefaultRouter": "error"}|defrouter|err|Injected fault on DefaultRouter
{"DefaultRouter": "error"}|devices|ok|a(oa{sv}) $DEVS
{"DefaultRouter": "wrong-type"}|defrouter|ok|i 42
{"SetActive": "error"}|setactive|err|Injected fault on SetActive
{"SetActive": "error"}|setip|ok|
{"SetExternalIPAddress": "error"}|setip|err|Injected fault on SetExternalIPAddress
{}|defrouter|ok|s "10.0.0.1"
TABLE

# A failed SetActive changes nothing that the sink keeps.
expect_out "a faulted SetActive is not kept" 'b false' \
    getp com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.Status Active
nt_verdict
