#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# Without network data in its configuration, the network service describes
# this machine: every interface is a device, the interfaces with an IPv4
# default route are active (best metric first), and DefaultRouter is that
# route's gateway.
# usage: bus_machine.sh PRIVATE_BUS DEVICE_SERVICES
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" != --inner ]; then
    exec "$1" --services "$2" -- "$0" --inner
fi
. "$here/lib.sh"

# Default routes from the kernel's table: iface, gateway (dotted), metric.
routes=$(tail -n +2 /proc/net/route 2>/dev/null | while read -r ifc dest gw flags ref use metric mask rest; do
    [ "$dest" = 00000000 ] && [ "$mask" = 00000000 ] && [ $((0x$flags & 1)) = 1 ] || continue
    g=$gw
    echo "$ifc $((0x${g#??????})).$((0x$(echo "$g" | cut -c5-6))).$((0x$(echo "$g" | cut -c3-4))).$((0x$(echo "$g" | cut -c1-2))) $metric"
done | sort -k3,3n -s)
active=$(printf '%s\n' "$routes" | awk 'NF && !seen[$1]++ { printf " \"%s\"", $1; n++ } END { printf "%d", n }')
count=${active##*\"}; count=${count:-0}
names=$(printf '%s\n' "$routes" | awk 'NF && !seen[$1]++ { printf " \"%s\"", $1 }')
expect_out "ActiveDevices are the interfaces with a default route" "as $count$names" \
    getp com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1.DeviceSwitching ActiveDevices

devices=$(sysbus call com.zarn.Net1 /com/zarn/Net1 com.zarn.Net1 GetDevices)
# The namespace's own interfaces, from netlink: /sys shows those of the
# namespace it was mounted in, which need not be this one.
for n in $(ip -o link show | awk -F': ' '{ sub(/@.*/, "", $2); print $2 }'); do
    case $devices in
    *"\"Name\" s \"$n\""*) nt_pass "device $n is listed" ;;
    *) nt_fail "device $n missing from [$devices]" ;;
    esac
done
printf '%s\n' "$routes" | awk 'NF && !seen[$1]++' | while read -r ifc gw metric; do
    path=$(printf '%s\n' "$devices" | tr ' ' '\n' | grep -x "\"/com/zarn/Net1/Device/[^\"]*\"" \
        | tr -d '"' | while read -r p; do
            got=$(getp com.zarn.Net1 "$p" com.zarn.Net1.Device.IPv4 DefaultRouter)
            [ "$got" = "s \"$gw\"" ] && echo "$p"
        done | head -n 1)
    if [ -n "$path" ]; then nt_pass "a device has DefaultRouter $gw ($ifc)"; else nt_fail "no device with DefaultRouter $gw"; fi
done
expect_out "DefaultRouter of loopback is empty" 's ""' \
    getp com.zarn.Net1 /com/zarn/Net1/Device/lo com.zarn.Net1.Device.IPv4 DefaultRouter
nt_verdict
