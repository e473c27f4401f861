#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Every name, object, interface, member and signature of the device's bus
# services answers as the plug-in expects, with fixed data from a
# configuration file.
# usage: bus_services.sh PRIVATE_BUS DEVICE_SERVICES
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
    tmp=$(mktemp -d) || exit 1
    trap 'rm -rf "$tmp"' EXIT
    cat >"$tmp/devices.json" <<'JSON'
{
  "upnp": {"Enabled": true, "ExternalIPAddress": "203.0.113.7", "PortRange": [40000, 40100],
           "Router": "198.18.0.1"},
  "deviceInfo": {"SerialNumber": "ABCDEF012345", "Model": "ZX-1"},
  "network": {
    "ActiveDevices": ["eth1", "eth0"],
    "devices": [
      {"Name": "eth0", "DefaultRouter": "10.0.0.1", "properties": {"Up": true, "Speeds": [100, 1000], "Index": 2}},
      {"Name": "Eth1", "path": "/com/zarn/Net1/Device/upper", "DefaultRouter": "10.9.9.9"},
      {"Name": "eth1", "path": "/com/zarn/Net1/Device/first", "DefaultRouter": "198.18.0.1",
       "properties": {"Flags": {"signature": "q", "value": 7}}},
      {"Name": "eth1", "path": "/com/zarn/Net1/Device/second", "DefaultRouter": "192.0.2.99"}
    ]
  }
}
JSON
    "$1" --services "$2" --config "$tmp/devices.json" -- "$0" --inner
    exit $?
fi
. "$here/lib.sh"

UP="com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal"
SINK="com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.NATTraversal"
BDI="com.zarn.BasicDeviceInfo1 /com/zarn/BasicDeviceInfo1 com.zarn.BasicDeviceInfo1"
NET=com.zarn.Net1

# Values, with the signature busctl prints first.
expect_out "Enabled is b" 'b true' getp $UP Enabled
expect_out "ExternalIPAddress is s" 's "203.0.113.7"' getp $UP ExternalIPAddress
expect_out "PortRange is (uu)" '(uu) 40000 40100' getp $UP PortRange
expect_out "Router is s" 's "198.18.0.1"' getp $UP Router
expect_out "Get answers a{ss} with SerialNumber" 'a{ss} 1 "SerialNumber" "ABCDEF012345"' \
    sysbus call $BDI Get as 1 SerialNumber
expect_out "Get answers the names asked for, in order" 'a{ss} 2 "Model" "ZX-1" "SerialNumber" "ABCDEF012345"' \
    sysbus call $BDI Get as 3 Model Unknown SerialNumber
expect_out "Get of nothing known is empty" 'a{ss} 0' sysbus call $BDI Get as 1 Colour
expect_out "ActiveDevices is as" 'as 2 "eth1" "eth0"' getp $NET /com/zarn/Net1 com.zarn.Net1.DeviceSwitching ActiveDevices
expect_out "GetDevices is a(oa{sv}), Name after other entries" \
    'a(oa{sv}) 4 "/com/zarn/Net1/Device/eth0" 4 "Up" b true "Speeds" av 2 i 100 i 1000 "Index" i 2 "Name" s "eth0" "/com/zarn/Net1/Device/upper" 1 "Name" s "Eth1" "/com/zarn/Net1/Device/first" 2 "Flags" q 7 "Name" s "eth1" "/com/zarn/Net1/Device/second" 1 "Name" s "eth1"' \
    sysbus call $NET /com/zarn/Net1 com.zarn.Net1 GetDevices
expect_out "DefaultRouter on a device object" 's "10.0.0.1"' getp $NET /com/zarn/Net1/Device/eth0 com.zarn.Net1.Device.IPv4 DefaultRouter
expect_out "DefaultRouter on a device at its own path" 's "198.18.0.1"' getp $NET /com/zarn/Net1/Device/first com.zarn.Net1.Device.IPv4 DefaultRouter
expect_error "no DefaultRouter on an unknown device" 'nknown' getp $NET /com/zarn/Net1/Device/eth9 com.zarn.Net1.Device.IPv4 DefaultRouter
expect_out "SetExternalIPAddress takes s" '' sysbus call $SINK SetExternalIPAddress s 203.0.113.9
expect_out "SetActive takes b" '' sysbus call $SINK SetActive b true
expect_error "SetActive refuses another signature" 'nvalid|rgs|signature' sysbus call $SINK SetActive s yes

# Introspection: each member on its interface with its signature.
check_member() { # service object interface member kind sig result
    line=$(sysbus introspect "$1" "$2" "$3" 2>&1 | awk -v m=".$4" '$1 == m { print $2, $3, $4 }')
    want="$5 $6 $7"
    if [ "$line" = "$want" ] || { [ "$5" = property ] && [ "${line% *}" = "$5 $6" ]; }; then
        nt_pass "introspect $3.$4: $line"
    else
        nt_fail "introspect $1 $2 $3: member $4 is [$line], want [$want]"
    fi
}
while read -r svc obj iface member kind sig result; do
    check_member "$svc" "$obj" "$iface" "$member" "$kind" "$sig" "$result"
done <<'TABLE'
com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal Enabled property b -
com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal ExternalIPAddress property s -
com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal PortRange property (uu) -
com.zarn.UPnP /com/zarn/UPnP com.zarn.UPnP.NATTraversal Router property s -
com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.NATTraversal SetExternalIPAddress method s -
com.zarn.UPnP.Internal /com/zarn/UPnP/Internal com.zarn.UPnP.Internal.NATTraversal SetActive method b -
com.zarn.BasicDeviceInfo1 /com/zarn/BasicDeviceInfo1 com.zarn.BasicDeviceInfo1 Get method as a{ss}
com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1 GetDevices method - a(oa{sv})
com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1.DeviceSwitching ActiveDevices property as -
com.zarn.Net1 /com/zarn/Net1/Device/eth0 com.zarn.Net1.Device.IPv4 DefaultRouter property s -
TABLE

# Each name reaches its own object (one connection owns all four).
for name in com.zarn.UPnP com.zarn.UPnP.Internal com.zarn.BasicDeviceInfo1 com.zarn.Net1; do
    expect_out "$name is owned" 'b true' sysbus call org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus NameHasOwner s "$name"
done
nt_verdict
