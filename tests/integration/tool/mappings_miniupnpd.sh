#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# nat-traversal mappings against miniupnpd, in tests/e2e/miniupnpd/topology:
# the device and a second LAN host map ports with upnpc; the tool lists
# them all and marks only the device's mapping of the stored port.
#
#   DEVICE 198.18.0.2 (nat-traversal, upnpc, private bus)   OTHER 198.18.0.3 (upnpc)
#                 \                                          /
#                  GATEWAY 198.18.0.1: miniupnpd (nftables) -- WAN 192.0.1.1
#
# usage (CTest): tests/e2e/miniupnpd/run-test mappings_miniupnpd.sh \
#                    MINIUPNPD_DIR PRIVATE_BUS DEVICE_SERVICES NAT_TRAVERSAL
set -u
if [ "${1:-}" != --inner ]; then
    command -v jq >/dev/null || { echo "mappings_miniupnpd.sh: jq is missing"; [ "${CI:-}" = true ] && exit 1; exit 77; }
    : "${NT_RUN_DIR:?run inside tests/e2e/miniupnpd/topology}"
    # pupnp binds the interface's IPv6 address too: one still under duplicate
    # address detection makes UpnpInit2 fail (-203). This is the topology's
    # own namespace.
    echo 1 >/proc/sys/net/ipv6/conf/all/disable_ipv6 2>/dev/null || true
    echo 1 >"/proc/sys/net/ipv6/conf/$NT_DEV_IF/disable_ipv6" 2>/dev/null || true
    echo '{}' >"$NT_RUN_DIR/devices.json"
    NT_GATEWAY=$1/miniupnpd-gateway NT_TOOL=$4 MELTOR_STORE=$NT_RUN_DIR/params \
        "$2" --services "$3" --config "$NT_RUN_DIR/devices.json" -- "$0" --inner
    exit $?
fi

tool=$NT_TOOL
gateway=$NT_GATEWAY
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
pp() { echo "[+] $*" >&2; "$@"; }
upnpc_dev() { pp timeout 20 upnpc -u "$("$gateway" url)" "$@" 2>&1; }
# shellcheck disable=SC2086
upnpc_other() { pp timeout 20 $NT_OTHER_EXEC upnpc -u "$("$gateway" url)" "$@" 2>&1; }
finish() {
    if [ "$nt_failures" -gt 0 ]; then
        echo "=== miniupnpd's log:"
        "$gateway" log | tail -n 40
    fi
    nt_verdict
}

pp "$gateway" start || exit 1
url=$("$gateway" url)
printf '{"upnp": {"Router": "%s"}, "deviceInfo": {"SerialNumber": "ABCDEF654321"}}\n' "$NT_GW_IP" \
    >"$NT_RUN_DIR/devices.json"
busctl --system call com.zarn.DeviceServices /com/zarn/DeviceServices com.zarn.DeviceServices Reload >/dev/null ||
    { echo "FATAL: device-services did not reload"; exit 1; }
echo System.AlternateBoaPort=30638 >"$MELTOR_STORE"

echo "--- an empty table"
run mappings --interface "$NT_DEV_IF" --timeout 5
check "exit 0" equals "$rc" 0
check "found by SSDP: miniupnpd's own description" line "$out" "router   $NT_GW_IP at $url"
check "its WAN service" line "$out" "service  urn:schemas-upnp-org:service:WANIPConnection:1 (IGD:1)"
check "no mappings" line "$out" "no mappings"
check "713 at index 0 ends the listing without a warning" equals "$err" ""

echo "--- the device's mapping, another of the device's, another host's"
desc="zarn654321 ($NT_DEV_IP:30638) 30638 TCP"
# upnpc reads each add back with GetSpecificPortMappingEntry; under load that
# read now and then fails with its "HTTP error" (-3) though the add was made.
# One more add of the same mapping (the same host may) reads it again.
add_mapping() {
    local who=$1 ip=$2 port=$3 description=$4 got
    got=$("$who" -e "$description" -a "$ip" "$port" "$port" TCP)
    case $got in
        *"is redirected to internal $ip:$port"*) ;;
        *) echo "upnpc did not read its add of $port back; adding it again" >&2
           got=$("$who" -e "$description" -a "$ip" "$port" "$port" TCP) ;;
    esac
    printf '%s\n' "$got"
}
out=$(add_mapping upnpc_dev "$NT_DEV_IP" 30638 "$desc")
check "the device maps 30638" contains "$out" "is redirected to internal $NT_DEV_IP:30638"
out=$(add_mapping upnpc_dev "$NT_DEV_IP" 5000 "another program")
check "the device maps 5000" contains "$out" "is redirected to internal $NT_DEV_IP:5000"
out=$(add_mapping upnpc_other "$NT_OTHER_IP" 30639 "$desc")
check "the other host maps 30639 with the device's description" contains "$out" "is redirected to internal $NT_OTHER_IP:30639"

run mappings --interface "$NT_DEV_IF" --timeout 5
check "exit 0" equals "$rc" 0
# miniupnpd (nftables) lists the newest first: find each by its ports.
row() { grep -E "^.  +[0-9]+  TCP   $1 +$2 " <<<"$out"; }
check "the device's own mapping marked" equals "$(row 30638 "$NT_DEV_IP:30638" | cut -c1)" "*"
check "with its description" contains "$(row 30638 "$NT_DEV_IP:30638")" "$desc"
check "the device's other port not marked" equals "$(row 5000 "$NT_DEV_IP:5000" | cut -c1)" " "
check "the other host's mapping not marked" equals "$(row 30639 "$NT_OTHER_IP:30639" | cut -c1)" " "
check "one mark only" equals "$(grep -c '^\*' <<<"$out")" 1
check "the summary" line "$out" "3 mappings, 1 of them this device's (*)"

run --json mappings --interface "$NT_DEV_IF" --timeout 5
check "JSON: exit 0" equals "$rc" 0
check "JSON: the frame" equals "$(json_of '[.router, .location, .deviceAddress, .port, .count, .ours] | map(tostring) | join(" ")')" \
    "$NT_GW_IP $url $NT_DEV_IP 30638 3 1"
check "JSON: the mappings" \
    equals "$(json_of '[.mappings | sort_by(.externalPort)[] | "\(.protocol) \(.externalPort) \(.internalClient):\(.internalPort) \(.ours) \(.invalid | length)"] | join(", ")')" \
    "TCP 5000 $NT_DEV_IP:5000 false 0, TCP 30638 $NT_DEV_IP:30638 true 0, TCP 30639 $NT_OTHER_IP:30639 false 0"
check "JSON: the other host's description names the device, still not ours" \
    equals "$(json_of '.mappings[] | select(.externalPort == 30639) | "\(.description) \(.ours)"')" "$desc false"
# miniupnpd gives a lease of 0 a week, counting down.
check "JSON: leases are numbers of a week at most" \
    equals "$(json_of '[.mappings[].leaseDuration | select(type == "number" and . > 0 and . <= 604800)] | length')" 3

echo "--- the stored port follows the device"
echo System.AlternateBoaPort=5000 >"$MELTOR_STORE"
run --json mappings --interface "$NT_DEV_IF" --timeout 5
check "port 5000 stored: that mapping is the device's" \
    equals "$(json_of '[.mappings[] | select(.ours) | .externalPort] | map(tostring) | join(" ")')" 5000
echo System.AlternateBoaPort=30639 >"$MELTOR_STORE"
run --json mappings --interface "$NT_DEV_IF" --timeout 5
check "port 30639 stored: the other host's is still not" equals "$(json_of '.ours')" 0

echo "--- another router configured"
printf '{"upnp": {"Router": "198.18.0.9"}}\n' >"$NT_RUN_DIR/devices.json"
busctl --system call com.zarn.DeviceServices /com/zarn/DeviceServices com.zarn.DeviceServices Reload >/dev/null
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "miniupnpd's answer is not the router's: exit 4" equals "$rc" 4
check "said, naming miniupnpd's answer" contains "$(json_of .error.message)" "no answer from the router 198.18.0.9 within 3 s"

out=$(upnpc_dev -d 30638 TCP; upnpc_dev -d 5000 TCP)
check "the device's mappings deleted" equals "$(grep -c 'UPNP_DeletePortMapping() returned : 0' <<<"$out")" 2
finish
