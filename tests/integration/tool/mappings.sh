#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# nat-traversal mappings against the fake gateway, inside namespaces:
#
#   +---------------------------------------------+      +-------------------------------+
#   | DEVICE netns (tests/netns/netns-run)        | veth | GATEWAY netns                 |
#   |  nat-traversal mappings --interface nt-dev0 |------|  fake-gateway 198.18.0.1      |
#   |  private bus: dbus-daemon + device-services |      |  (the router)                 |
#   |  MELTOR_STORE=$work/params                  |      |  fake-gateway 198.18.0.3      |
#   +---------------------------------------------+      |  (another LAN host)           |
#                                                        +-------------------------------+
#
# The listing, text and JSON (parsed with jq), the device's own mapping
# marked and no foreign one; values from the LAN checked and cut; the
# router chosen by the strict rule (impostors get no request); exit codes
# for no gateway, bad interface and bus down; the tool changes nothing on
# the gateway; with no IGD, the router's NAT-PMP server asked for its
# external address (fake-pcp), its answers checked.
# usage: mappings.sh NETNS_RUN PRIVATE_BUS DEVICE_SERVICES FAKE_GATEWAY NAT_TRAVERSAL FAKE_PCP
set -u
if [ "${1:-}" != --inner ]; then
    command -v jq >/dev/null || { echo "mappings.sh: jq is missing (scripts/setup installs it)"; exit 77; }
    work=$(mktemp -d) || exit 1
    chmod 755 "$work"
    trap 'rm -rf "$work"' EXIT
    echo '{}' >"$work/devices.json"
    NT_FAKE_GATEWAY=$4 NT_TOOL=$5 NT_FAKE_PCP=$6 NT_WORK=$work MELTOR_STORE=$work/params \
        "$1" -- "$2" --services "$3" --config "$work/devices.json" -- "$0" --inner
    exit $?
fi

tool=$NT_TOOL
fg=$NT_FAKE_GATEWAY
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
gw_pids=()
pp() { echo "[+] $*" >&2; "$@"; }
cleanup() {
    local p
    for p in "${gw_pids[@]}"; do kill -TERM "$p" 2>/dev/null; done
    for p in "${gw_pids[@]}"; do wait "$p" 2>/dev/null; done
}
trap cleanup EXIT

devices() {
    printf '%s\n' "$1" >"$NT_WORK/devices.json"
    busctl --system call com.zarn.DeviceServices /com/zarn/DeviceServices \
        com.zarn.DeviceServices Reload >/dev/null || nt_die "device-services refused $1"
}

# gw_start NAME IP SCENARIO-JSON [OPTIONS]: a fake gateway in the gateway
# namespace; GW_LOCATION is its LOCATION.
gw_start() {
    local name=$1 ip=$2 i
    printf '%s\n' "$3" >"$NT_WORK/$name.json"
    shift 3
    if [ "$ip" != "$NT_GW_IP" ] && ! $NT_GW_EXEC ip -4 addr show dev "$NT_GW_IF" | grep -q "inet $ip/"; then
        pp $NT_GW_EXEC ip addr add "$ip/24" dev "$NT_GW_IF" || nt_die "cannot add $ip"
    fi
    : >"$NT_WORK/$name.out"
    $NT_GW_EXEC "$fg" --ip "$ip" --scenario "$NT_WORK/$name.json" --control "$NT_WORK/$name.sock" \
        --record "$NT_WORK/$name.jsonl" "$@" >"$NT_WORK/$name.out" 2>"$NT_WORK/$name.log" </dev/null &
    gw_pids+=($!)
    for i in $(seq 100); do
        grep -q '^fake-gateway ready' "$NT_WORK/$name.out" && break
        sleep 0.1
    done
    grep -q '^fake-gateway ready' "$NT_WORK/$name.out" || nt_die "fake-gateway $name did not start: $(cat "$NT_WORK/$name.log")"
    GW_LOCATION=$(sed -n 's/^fake-gateway ready location=\([^ ]*\).*/\1/p' "$NT_WORK/$name.out")
}
# gw NAME CMD...: a control command; prints the answer's data.
gw() {
    local name=$1 a; shift
    a=$("$fg" --send "$NT_WORK/$name.sock" "$@") || nt_die "gateway $name: $* -> $a"
    a=${a#OK}
    printf '%s\n' "${a# }"
}
gw_stop() { gw "$1" quit >/dev/null; wait "${gw_pids[-1]}" 2>/dev/null; unset 'gw_pids[-1]'; }
# requests NAME: "METHOD PATH ACTION" per request the gateway recorded.
requests() { gw "$1" dump-requests | jq -r '.[] | "\(.method) \(.path) \(.action // "")"'; }

info='"deviceInfo": {"SerialNumber": "ABCDEF654321"}'
router_is() { devices "{\"upnp\": {\"Router\": \"$1\"}, $info}"; }

hostile_desc='quote \" backslash \\ tab\t e-acute \u00e9 <tag> & '$(printf 'z%.0s' $(seq 100))
mappings='[
 {"externalPort": "30638", "protocol": "TCP", "internalPort": "30638", "internalClient": "198.18.0.2",
  "enabled": "1", "description": "zarn654321 (198.18.0.2:30638) 30638 TCP", "leaseDuration": "0"},
 {"externalPort": "30639", "protocol": "TCP", "internalPort": "30639", "internalClient": "198.18.0.3",
  "enabled": "1", "description": "zarn654321 (198.18.0.3:30639) 30639 TCP", "leaseDuration": "0"},
 {"externalPort": "30638", "protocol": "UDP", "internalPort": "30638", "internalClient": "198.18.0.2",
  "enabled": "1", "description": "zarn654321 but UDP", "leaseDuration": "3600"},
 {"externalPort": "5000", "protocol": "TCP", "internalPort": "5000", "internalClient": "198.18.0.2",
  "enabled": "0", "description": "another program on the device", "leaseDuration": "0"},
 {"remoteHost": "evil.example", "externalPort": "99999", "protocol": "TCP", "internalPort": "80x",
  "internalClient": "198.18.0.2;$(reboot)", "enabled": "maybe", "leaseDuration": "-1",
  "description": "'$hostile_desc'"}
]'

echo "=== the router's table"
gw_start router "$NT_GW_IP" "{\"mappings\": $mappings}"
router_location=$GW_LOCATION
router_is "$NT_GW_IP"
store System.AlternateBoaPort=30638
gw router clear-requests >/dev/null
run mappings --interface "$NT_DEV_IF" --timeout 3
check "exit 0" equals "$rc" 0
check "the router and its location" line "$out" "router   $NT_GW_IP at $router_location"
check "the service" line "$out" "service  urn:schemas-upnp-org:service:WANIPConnection:1 (IGD:1)"
check "the device and its port" line "$out" "device   $NT_DEV_IP on $NT_DEV_IF, external port 30638 (System.AlternateBoaPort)"
check "the device's own mapping marked" starts "$out" "*   0  TCP   30638    198.18.0.2:30638      0      zarn654321 (198.18.0.2:30638) 30638 TCP"
check "another host's mapping naming the device is not" starts "$out" "    1  TCP   30639    198.18.0.3:30639"
check "UDP on the port is not" starts "$out" "    2  UDP   30638    198.18.0.2:30638      3600"
check "another port to the device is not, shown disabled" \
    line "$out" "    3  TCP   5000     198.18.0.2:5000       0      another program on the device [disabled]"
check "hostile values shown as they are, cut" \
    starts "$out" '    4  TCP   99999    198.18.0.2;$(reboot):80x -1     quote " backslash \ tab? e-acute ?? <tag> & zzz'
check "one mark only" equals "$(grep -c '^\*' <<<"$out")" 1
check "the listing's protocol" line "$out" "protocol UPnP"
check "the summary" line "$out" "5 mappings, 1 of them this device's (*)"
check "no control character reaches the terminal" equals "$(tr -d '\n' <<<"$out" | tr -d '[:print:]' | wc -c)" 0
check "the tool only lists: indexes 0-5, nothing added or deleted" \
    equals "$(requests router | grep -c 'GetGenericPortMappingEntry')" 6
check "no add, no delete" equals "$(requests router | grep -cE 'AddPortMapping|DeletePortMapping')" 0

# A router that answers only root-device searches: found by the one the
# tool sends when neither IGD search was answered halfway through the wait.
gw router answer-only upnp:rootdevice >/dev/null
gw router clear-requests >/dev/null
run mappings --interface "$NT_DEV_IF" --timeout 4
check "root devices only: exit 0" equals "$rc" 0
check "root devices only: the router" line "$out" "router   $NT_GW_IP at $router_location"
check "root devices only: searched for" \
    equals "$(gw router dump-requests | jq '[.[] | select(.st == "upnp:rootdevice")] | length')" 2
gw router answer-only all >/dev/null

# Values after "=" and options after the command, as getopt_long takes them.
run --json mappings --interface="$NT_DEV_IF" --timeout=3
check "JSON: exit 0" equals "$rc" 0
check "JSON: the schema's version first" equals "$(json_of 'keys_unsorted[0] + "=" + (.version | tostring)')" "version=2"
check "JSON: the frame" equals "$(json_of '[.interface, .deviceAddress, .router, .location, .serviceType, .serviceKind, .port, .count, .ours] | map(tostring) | join(" ")')" \
    "$NT_DEV_IF $NT_DEV_IP $NT_GW_IP $router_location urn:schemas-upnp-org:service:WANIPConnection:1 IGD:1 30638 5 1"
check "JSON: the listing's protocol" equals "$(json_of .protocol)" UPnP
check "JSON: only the first is ours" equals "$(json_of '[.mappings[].ours] | map(tostring) | join(" ")')" "true false false false false"
check "JSON: the device's mapping, typed" \
    equals "$(json_of '.mappings[0] | [.index, .protocol, .externalPort, .internalClient, .internalPort, .remoteHost, .enabled, .leaseDuration, .description, (.invalid | length)] | map(tostring) | join("|")')" \
    "0|TCP|30638|198.18.0.2|30638||true|0|zarn654321 (198.18.0.2:30638) 30638 TCP|0"
check "JSON: disabled is false" equals "$(json_of '.mappings[3].enabled')" false
check "JSON: every failed check is null and named" \
    equals "$(json_of '.mappings[4] | [.externalPort, .internalClient, .internalPort, .remoteHost, .enabled, .leaseDuration, (.invalid | join(","))] | map(tostring) | join(" ")')" \
    "null null null null null null externalPort,internalClient,internalPort,remoteHost,enabled,leaseDuration"
desc=$(json_of '.mappings[4].description')
check "JSON: the description cut to 64 characters and marked" \
    equals "$desc" 'quote " backslash \ tab? e-acute ?? <tag> & '"$(printf 'z%.0s' $(seq 20))..."
check "JSON: plain ASCII on the wire" equals "$(tr -d '\n' <<<"$out" | LC_ALL=C tr -d '\040-\176' | wc -c)" 0

echo "=== beside the host daemon, whose pupnp holds port 49152"
router_is 198.18.0.9
"$tool" mappings --interface "$NT_DEV_IF" --timeout 8 >/dev/null 2>&1 &
holder=$!
for _ in $(seq 50); do
    ss -Hltn 'sport = :49152' | grep -q . && break
    sleep 0.1
done
check "another pupnp listens on 49152" test -n "$(ss -Hltn 'sport = :49152')"
router_is "$NT_GW_IP"
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "the listing still works: exit 0" equals "$rc" 0
check "...and finds the device's mapping" equals "$(json_of '.ours')" 1
wait "$holder"

echo "=== the stored port decides; a foreign mapping is never ours"
store System.AlternateBoaPort=30639
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "port 30639 maps to another host: nothing is ours" equals "$(json_of '[.ours, ([.mappings[].ours] | any)] | map(tostring) | join(" ")')" "0 false"
store Other.Param=1
run mappings --interface "$NT_DEV_IF" --timeout 3
check "no stored port: exit 0" equals "$rc" 0
check "no stored port: said" line "$out" "device   $NT_DEV_IP on $NT_DEV_IF, no external port in System.AlternateBoaPort: none is marked as this device's"
check "no stored port: no mark" equals "$(grep -c '^\*' <<<"$out")" 0
store System.AlternateBoaPort=030638
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "030638 is port 30638: the device's mapping" equals "$(json_of '[.port, .ours, .mappings[0].ours] | map(tostring) | join(" ")')" "30638 1 true"

echo "=== the router found by discovery, pupnp's own choice of interface"
store System.AlternateBoaPort=30638
devices "{\"upnp\": {\"Router\": \"\"}, $info, \"network\": {\"ActiveDevices\": [\"$NT_DEV_IF\"], \"devices\": [{\"Name\": \"$NT_DEV_IF\", \"DefaultRouter\": \"$NT_GW_IP\"}]}}"
run --json mappings --timeout 3
check "exit 0" equals "$rc" 0
check "no interface named; the device's address; its mapping" \
    equals "$(json_of '[.interface, .deviceAddress, .router, .ours] | map(tostring) | join(" ")')" "null $NT_DEV_IP $NT_GW_IP 1"

echo "=== an empty table; a listing cut short by a fault"
router_is "$NT_GW_IP"
gw router set-mappings '[]' >/dev/null
run mappings --interface "$NT_DEV_IF" --timeout 3
check "empty: exit 0" equals "$rc" 0
check "empty: said" line "$out" "no mappings"
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "empty: JSON" equals "$(json_of '[.count, .ours, (.mappings | length)] | map(tostring) | join(" ")')" "0 0 0"
gw router set-mappings "$(jq -c . <<<"$mappings")" >/dev/null
gw router fail-at-index 2 fault:501 >/dev/null
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "cut short: what came is listed" equals "$(json_of '.count')" 2
check "cut short: the plug-in's warning on stderr" contains "$err" "Port mapping listing ended at index 2: error 501"
gw router fail-at-index off >/dev/null

echo "=== impostors: only the router's own address is followed"
# A second host answers first and at once; the router after 500 ms.
gw_start other 198.18.0.3 '{"mappings": [{"externalPort": "1", "protocol": "TCP", "internalPort": "1",
  "internalClient": "198.18.0.2", "enabled": "1", "description": "impostor", "leaseDuration": "0"}]}'
other_location=$GW_LOCATION
gw router ssdp-delay 500 >/dev/null
gw router clear-requests >/dev/null
gw other clear-requests >/dev/null
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "another host's answer is passed over" equals "$(json_of '[.location, .count, .mappings[0].description] | map(tostring) | join(" ")')" \
    "$router_location 5 zarn654321 (198.18.0.2:30638) 30638 TCP"
check "the other host got no request" equals "$(requests other | grep -cv '^M-SEARCH')" 0
gw router ssdp-delay 0 >/dev/null
gw_stop other
port=${router_location#http://$NT_GW_IP:}
port=${port%%/*}
# LOCATIONs the router itself may announce that do not name it exactly.
# Four answers passed over: the IGD:1 search's two copies and, once the
# router has not answered, the root-device search's two.
while read -r location; do
    gw router set-location "$location" >/dev/null
    gw router clear-requests >/dev/null
    run --json mappings --interface "$NT_DEV_IF" --timeout 2
    check "$location: no gateway, exit 4" equals "$rc" 4
    check "$location: the JSON error" equals "$(json_of '.error.code')" 4
    check "$location: the answer passed over is named" \
        contains "$err" "no answer from the router $NT_GW_IP within 2 s (4 from other hosts); the first: ${location//\{port\}/$port}"
    check "$location: no description fetched" equals "$(requests router | grep -cv '^M-SEARCH')" 0
done <<'LOCATIONS'
http://198.18.0.1.impostor.example:{port}/rootDesc.xml
http://0306.18.0.1:{port}/rootDesc.xml
http://198.018.0.1:{port}/rootDesc.xml
http://198.18.0.1:{port}x/rootDesc.xml
http://198.18.0.1:99999/rootDesc.xml
http://198.18.0.10:{port}/rootDesc.xml
LOCATIONS
gw router set-location default >/dev/null

echo "=== no gateway"
router_is 198.18.0.9
start=$(date +%s)
run mappings --interface "$NT_DEV_IF" --timeout 2
check "a silent router: exit 4" equals "$rc" 4
check "a silent router: bounded wait" test $(($(date +%s) - start)) -le 10
check "a silent router: said, with who answered" \
    equals "$err" "nat-traversal: no answer from the router 198.18.0.9 within 2 s (4 from other hosts); the first: $router_location"
router_is 0306.18.0.1
gw router clear-requests >/dev/null
run --json mappings --interface "$NT_DEV_IF" --timeout 2
check "a router that is no dotted quad: exit 4" equals "$rc" 4
check "...said" equals "$(json_of '.error.message')" "the router is not an IPv4 address: 0306.18.0.1"
check "...and nothing searched" equals "$(requests router | wc -l)" 0
devices "{\"upnp\": {\"Router\": \"\"}, $info, \"network\": {\"ActiveDevices\": [\"$NT_DEV_IF\"], \"devices\": [{\"Name\": \"$NT_DEV_IF\", \"DefaultRouter\": \"\"}]}}"
run mappings --interface "$NT_DEV_IF" --timeout 2
check "no router at all: exit 4" equals "$rc" 4
check "...said" contains "$err" "nat-traversal: no router: none configured, and discovery found none"
gw_stop router

router_is "$NT_GW_IP"
# IGD:2 routers: the tool takes the service the plug-in drives, by the
# plug-in's own choice, and lists through it with the v1 action.
ours_mapping='[{"externalPort": "30638", "protocol": "TCP", "internalPort": "30638", "internalClient": "198.18.0.2",
  "enabled": "1", "description": "zarn654321 (198.18.0.2:30638) 30638 TCP", "leaseDuration": "0"}]'
gw_start router "$NT_GW_IP" "{\"description\": {\"variant\": \"ip2\"}, \"mappings\": $ours_mapping}"
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "an IGD:2 router: exit 0" equals "$rc" 0
check "...its WANIPConnection:2 listed" equals "$(json_of '[.serviceType, .serviceKind, .count, .ours] | map(tostring) | join(" ")')" \
    "urn:schemas-upnp-org:service:WANIPConnection:2 IGD:2 1 1"
check "...with the v1 action at version 2" equals "$(requests router | grep -c 'GetGenericPortMappingEntry')" 2
gw_stop router
# Real routers that describe only version 2 services, served as written.
corpus=${NT_CORPUS_DIR:-}
check "the routers' corpus is there (NT_CORPUS_DIR)" test -d "$corpus/descriptions"
while read -r file type; do
    printf '%s\n' "{\"description\": {\"routerFile\": \"$corpus/descriptions/$file\"}, \"mappings\": $ours_mapping}" \
        >"$NT_WORK/corpus.json"
    gw_start router "$NT_GW_IP" "$(cat "$NT_WORK/corpus.json")"
    run mappings --interface "$NT_DEV_IF" --timeout 3
    check "$file: exit 0" equals "$rc" 0
    check "$file: its service and version" line "$out" "service  $type (IGD:2)"
    check "$file: the device's mapping listed" starts "$out" "*   0  TCP   30638    198.18.0.2:30638      0      zarn654321"
    check "$file: through that service" equals "$(gw router dump-requests | jq -r '[.[] | select(.action != null) | .serviceType] | unique | join(" ")')" "$type"
    gw_stop router
done <<'ROUTERS'
tailscale-googleWifiRootDescXML.xml urn:schemas-upnp-org:service:WANIPConnection:2
libtorrent-root3.xml urn:schemas-upnp-org:service:WANIPConnection:2
miniupnp-new_LiveBox_desc.xml urn:schemas-upnp-org:service:WANPPPConnection:2
ROUTERS
gw_start router "$NT_GW_IP" "{\"description\": {\"routerFile\": \"$corpus/descriptions/tailscale-noSupportedServicesRootDesc.xml\"}}"
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "a router without a WAN connection service: exit 4" equals "$rc" 4
check "...said" equals "$(json_of '.error.message')" "the router's description at $GW_LOCATION has no WAN connection service"
gw_stop router
gw_start router "$NT_GW_IP" '{"description": {"variant": "ppp"}, "mappings": [{"externalPort": "30638", "protocol": "TCP",
  "internalPort": "30638", "internalClient": "198.18.0.2", "enabled": "1", "description": "ppp", "leaseDuration": "0"}]}'
run --json mappings --interface "$NT_DEV_IF" --timeout 3
check "a PPP router is listed" equals "$(json_of '[.serviceType, .count, .ours] | map(tostring) | join(" ")')" \
    "urn:schemas-upnp-org:service:WANPPPConnection:1 1 1"

echo "=== bad interface"
# An interface that is down and has no IPv4 address.
pp ip link add nt-down0 type veth peer name nt-down1 || nt_die "cannot add an interface"
while IFS='|' read -r ifname message; do
    run --json mappings --interface "$ifname" --timeout 2
    check "$ifname: exit 5" equals "$rc" 5
    check "$ifname: said" contains "$err" "nat-traversal: $message"
    check "$ifname: JSON error" equals "$(json_of '.error.code')" 5
done <<'CASES'
nt-nothing|no such interface: nt-nothing
lo|cannot bring UPnP up on lo:
nt-down0|cannot bring UPnP up on nt-down0:
CASES

echo "=== bus down"
devices '{"absent": ["com.zarn.UPnP"]}'
gw router clear-requests >/dev/null
run --json mappings --interface "$NT_DEV_IF" --timeout 2
check "no UPnP service: exit 3" equals "$rc" 3
check "...said" equals "$(json_of '.error.message')" "the UPnP service com.zarn.UPnP is not on the system bus"
out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=$NT_WORK/no-bus "$tool" mappings --interface "$NT_DEV_IF" 2>"$NT_WORK/stderr"); rc=$?
err=$(cat "$NT_WORK/stderr")
check "no bus: exit 3" equals "$rc" 3
check "...said" equals "$err" "nat-traversal: cannot connect to the system bus: No such file or directory"
check "nothing searched without a bus" equals "$(requests router | wc -l)" 0
gw_stop router

echo "=== no IGD: the router's NAT-PMP server"
fp=$NT_FAKE_PCP
# pcp_start NAME OPTIONS...: fake-pcp on the router's address.
pcp_start() {
    local name=$1 i; shift
    : >"$NT_WORK/$name.out"
    : >"$NT_WORK/$name.record"
    $NT_GW_EXEC "$fp" --address "$NT_GW_IP" --control "$NT_WORK/$name.sock" \
        --record "$NT_WORK/$name.record" "$@" >"$NT_WORK/$name.out" 2>"$NT_WORK/$name.log" </dev/null &
    gw_pids+=($!)
    for i in $(seq 100); do
        grep -q '^ready' "$NT_WORK/$name.out" && break
        sleep 0.1
    done
    grep -q '^ready' "$NT_WORK/$name.out" || nt_die "fake-pcp $name did not start: $(cat "$NT_WORK/$name.log")"
}
pcp_stop() { "$fp" --control "$NT_WORK/$1.sock" --send quit >/dev/null; wait "${gw_pids[-1]}" 2>/dev/null; unset 'gw_pids[-1]'; }
# The datagrams the server received: "SOURCE HEX" each.
received() { awk '{print $2, $3}' "$NT_WORK/$1.record"; }
router_is "$NT_GW_IP"
store System.AlternateBoaPort=30638
for mode in both natpmp; do
    pcp_start pcp --mode "$mode"
    run mappings --interface "$NT_DEV_IF" --timeout 2
    check "$mode: exit 0" equals "$rc" 0
    check "$mode: the router and what it serves" line "$out" "router   $NT_GW_IP: no IGD answered; NAT-PMP on UDP port 5351"
    check "$mode: the protocol" line "$out" "protocol NAT-PMP"
    check "$mode: the device" line "$out" "device   $NT_DEV_IP on $NT_DEV_IF"
    check "$mode: the external address" line "$out" "external address  192.0.1.1"
    check "$mode: its verdict" line "$out" "address verdict   192.0.1.1 is public"
    check "$mode: no listing, said" line "$out" "no listing: NAT-PMP has no listing of mappings"
    check "$mode: one address request, from the device, nothing else" \
        equals "$(received pcp | sort -u)" "$NT_DEV_IP:$(received pcp | head -1 | cut -d' ' -f1 | cut -d: -f2) 0000"
    run --json mappings --interface "$NT_DEV_IF" --timeout 2
    check "$mode JSON: exit 0" equals "$rc" 0
    check "$mode JSON: the schema's version first" equals "$(json_of 'keys_unsorted[0] + "=" + (.version | tostring)')" "version=2"
    check "$mode JSON: the frame" \
        equals "$(json_of '[.interface, .deviceAddress, .router, .location, .serviceType, .serviceKind, .protocol, .externalAddress, .addressVerdict, .port, .listed, (.mappings | length), .count, .ours] | map(tostring) | join(" ")')" \
        "$NT_DEV_IF $NT_DEV_IP $NT_GW_IP null null null NAT-PMP 192.0.1.1 public 30638 false 0 0 0"
    pcp_stop pcp
done
pcp_start pcp --external 203.0.113.7
run --json mappings --interface "$NT_DEV_IF" --timeout 2
check "another address, its verdict" equals "$(json_of '[.externalAddress, .addressVerdict] | join(" ")')" "203.0.113.7 special-purpose"
pcp_stop pcp
pcp_start pcp --external 10.1.2.3
run mappings --interface "$NT_DEV_IF" --timeout 2
check "a private address, said" starts "$out" "address verdict   10.1.2.3 is not public: "
pcp_stop pcp

# Silence and answers the client must refuse: the no-gateway exit and
# message as without a server, within the search's wait and 2 s more.
if ! $NT_GW_EXEC ip -4 addr show dev "$NT_GW_IF" | grep -q "inet 198.18.0.4/"; then
    pp $NT_GW_EXEC ip addr add 198.18.0.4/24 dev "$NT_GW_IF" || nt_die "cannot add 198.18.0.4"
fi
while read -r what options; do
    # shellcheck disable=SC2086
    [ "$what" = none ] || pcp_start pcp $options
    start=$(date +%s)
    run mappings --interface "$NT_DEV_IF" --timeout 2
    check "$what: exit 4" equals "$rc" 4
    check "$what: bounded wait" test $(($(date +%s) - start)) -le 8
    check "$what: the no-gateway message" starts "$err" "nat-traversal: no answer from the router $NT_GW_IP within 2 s"
    check "$what: no output" equals "$out" ""
    [ "$what" = none ] || pcp_stop pcp
done <<'CASES'
none
silent --mode silent
other-address --mode other-address --other-address 198.18.0.4
other-port --mode other-port
truncated --mode truncated
refusal --result 2
CASES

nt_verdict
