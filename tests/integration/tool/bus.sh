#!/bin/bash
# SPDX-License-Identifier: BSD-3-Clause
# nat-traversal's config and status against the stand-in bus services on a
# private bus, its bus-down and usage errors: text, JSON (parsed with jq)
# and exit codes. Nothing here brings UPnP up.
# usage: bus.sh PRIVATE_BUS DEVICE_SERVICES NAT_TRAVERSAL
set -u
if [ "${1:-}" != --inner ]; then
    command -v jq >/dev/null || { echo "bus.sh: jq is missing (scripts/setup installs it)"; exit 77; }
    work=$(mktemp -d) || exit 1
    trap 'rm -rf "$work"' EXIT
    echo '{}' >"$work/devices.json"
    NT_TOOL=$3 NT_WORK=$work MELTOR_STORE=$work/params \
        "$1" --services "$2" --config "$work/devices.json" -- "$0" --inner
    exit $?
fi

tool=$NT_TOOL
# shellcheck source=lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# devices JSON: the stand-ins' configuration, reloaded at once.
devices() {
    printf '%s\n' "$1" >"$NT_WORK/devices.json"
    busctl --system call com.zarn.DeviceServices /com/zarn/DeviceServices \
        com.zarn.DeviceServices Reload >/dev/null || nt_fail "device-services refused $1"
}
sink() {
    busctl --system call com.zarn.UPnP.Internal /com/zarn/UPnP/Internal \
        com.zarn.UPnP.Internal.NATTraversal "$@" >/dev/null || nt_fail "sink call $*"
}

net='"network": {"ActiveDevices": ["eth0"], "devices": [{"Name": "eth0", "DefaultRouter": "198.18.0.1"}]}'
info='"deviceInfo": {"SerialNumber": "ABCDEF654321"}'

echo "--- config: the router found by discovery"
devices "{\"upnp\": {\"Enabled\": true, \"ExternalIPAddress\": \"198.19.0.7\", \"PortRange\": [30000, 30999], \"Router\": \"\"}, $info, $net}"
store System.AlternateBoaPort=30638
run config
check "exit 0" equals "$rc" 0
check "enabled" line "$out" "NAT traversal     enabled"
check "port range" line "$out" "port range        30000-30999"
check "router from discovery" line "$out" "router            198.18.0.1 (discovered)"
check "port from the store" line "$out" "external port     30638 (System.AlternateBoaPort)"
check "external address" line "$out" "external address  198.19.0.7"
check "device identifier" line "$out" "device identifier zarn654321"
check "nothing on stderr" equals "$err" ""
run --json config
check "JSON: exit 0" equals "$rc" 0
check "JSON: the schema's version first" equals "$(json_of 'keys_unsorted[0] + "=" + (.version | tostring)')" "version=2"
check "JSON: nothing invalid" equals "$(json_of '.invalid | length')" 0
check "JSON: every value" equals "$(json_of '[.enabled, .portRange[0], .portRange[1], .router, .routerSource, .routerValid, .port, .portNumber, .externalIPAddress, .deviceId, .complete] | map(tostring) | join(" ")')" \
    "true 30000 30999 198.18.0.1 discovered true 30638 30638 198.19.0.7 zarn654321 true"

echo "--- config: a configured router, traversal off, a port with a leading zero"
devices "{\"upnp\": {\"Enabled\": false, \"Router\": \"198.18.0.5\"}, $info, $net}"
store System.AlternateBoaPort=08080
run config
check "configured router" line "$out" "router            198.18.0.5 (configured)"
check "disabled" line "$out" "NAT traversal     disabled"
check "08080 is port 8080" line "$out" "external port     8080 (System.AlternateBoaPort)"
run --json config
check "JSON: configured, the store's text and its number" \
    equals "$(json_of '[.routerSource, .enabled, .port, .portNumber] | map(tostring) | join(" ")')" "configured false 08080 8080"

echo "--- config: no router anywhere, no port stored"
devices "{\"upnp\": {\"Router\": \"\"}, $info, \"network\": {\"ActiveDevices\": [\"eth0\"], \"devices\": [{\"Name\": \"eth0\", \"DefaultRouter\": \"\"}]}}"
store "Other.Param=1"
run config
check "exit 0: the bus answered" equals "$rc" 0
check "no router" line "$out" "router            none (not configured, and discovery found none)"
check "no port: a random one" line "$out" "external port     none (a random one from the range)"
# No parameter yet (a first boot) is the documented "no port", no failure.
check "an absent port is no failure: nothing on stderr" equals "$err" ""
run --json config
check "JSON: no source, not valid, no port, complete" \
    equals "$(json_of '[.routerSource, .routerValid, .portNumber, .complete, (.invalid | length)] | map(tostring) | join(" ")')" "null false null true 0"
check "JSON: nothing on stderr" equals "$err" ""
run --json status
check "status JSON: no port, complete, quiet" \
    equals "$(json_of '[.port, .complete] | map(tostring) | join(" ")')|$err" "null true|"
run --verbose status
check "--verbose shows the plug-in's line for the absent port" \
    line "$err" "nat-traversal: Failed to get param System.AlternateBoaPort (code 1)"
check "--verbose: and no failure" equals "$(grep -c 'readConfig reported a failure' <<<"$err")" 0

echo "--- config and status: hostile values on the bus and in the store"
long=$(printf 'x%.0s' $(seq 100))
# JSON escapes for the stand-in's configuration: ESC, a quote, a backslash.
devices "{\"upnp\": {\"Router\": \"0306.18.0.1\", \"ExternalIPAddress\": \"not-an-ip;\$(reboot)\\u001b[2J\\\"\\\\$long\"}, $info, $net}"
store 'System.AlternateBoaPort=8080x'
run config
check "an octal router is named as no address" \
    line "$out" "router            0306.18.0.1 (configured), not an IPv4 address: no gateway is accepted"
check "a port with text after it is no port" \
    line "$out" "external port     8080x (System.AlternateBoaPort), not a port in 1-65535: a random one is used"
shown="not-an-ip;\$(reboot)?[2J\"\\$(printf 'x%.0s' $(seq 39))..."
check "the address cut to 64 characters, ESC shown as ?" line "$out" "external address  $shown"
check "no control character reaches the terminal" equals "$(tr -d '\n' <<<"$out" | tr -d '[:print:]' | wc -c)" 0
run --json config
check "JSON parses and holds the cut text" equals "$(json_of .externalIPAddress)" "$shown"
check "JSON: router not valid" equals "$(json_of .routerValid)" false
check "JSON: portNumber null" equals "$(json_of .portNumber)" null
check "JSON: the three named invalid" equals "$(json_of '.invalid | join(",")')" "router,port,externalIPAddress"
run status
check "status: exit 0" equals "$rc" 0
check "status: the address is refused" line "$out" "external address  $shown, not an IPv4 address"
check "status: no port" line "$out" "external port     none in System.AlternateBoaPort"
run --json status
check "status JSON: address null and named invalid" \
    equals "$(json_of '[.externalIPAddress, .port, (.invalid | join(","))] | map(tostring) | join(" ")')" "null null externalIPAddress"

echo "--- status: the published state read back"
devices "{\"upnp\": {\"ExternalIPAddress\": \"198.19.0.7\"}, $info, $net}"
store System.AlternateBoaPort=30638
sink SetActive b false
sink SetExternalIPAddress s ""
run status
check "inactive" line "$out" "active            no (read back from com.zarn.UPnP.Internal)"
check "nothing published" line "$out" "published address none"
sink SetExternalIPAddress s 198.19.0.9
sink SetActive b true
run status
check "exit 0" equals "$rc" 0
check "the service's address" line "$out" "external address  198.19.0.7 (ExternalIPAddress of com.zarn.UPnP)"
check "the stored port" line "$out" "external port     30638 (System.AlternateBoaPort)"
check "active" line "$out" "active            yes (read back from com.zarn.UPnP.Internal)"
check "published address" line "$out" "published address 198.19.0.9"
check "the published address's verdict" line "$out" \
    "address verdict   198.19.0.9 is not public: benchmarking (198.18.0.0/15)"
run --json status
check "JSON: every value" \
    equals "$(json_of '[.externalIPAddress, .port, .active, .publishedExternalIPAddress, (.invalid | length), .complete] | map(tostring) | join(" ")')" \
    "198.19.0.7 30638 true 198.19.0.9 0 true"
check "status JSON: the schema's version first" equals "$(json_of 'keys_unsorted[0] + "=" + (.version | tostring)')" "version=2"
check "JSON: both addresses' verdicts" \
    equals "$(json_of '[.externalIPAddressVerdict, .publishedExternalIPAddressVerdict] | join(" ")')" "special-purpose special-purpose"

echo "--- status: the protocol the plug-in stored beside the port"
run status
check "no protocol entry: none" line "$out" "protocol          none in System.NatTraversalProtocol"
run --json status
check "JSON: no protocol entry is null, nothing invalid" equals "$(json_of '[.protocol, (.invalid | length)] | map(tostring) | join(" ")')" "null 0"
for word in UPnP PCP NAT-PMP; do
    store System.AlternateBoaPort=30638 "System.NatTraversalProtocol=$word"
    run status
    check "$word shown" line "$out" "protocol          $word (System.NatTraversalProtocol)"
    run --json status
    check "JSON: $word" equals "$(json_of '[.protocol, (.invalid | length), .port] | map(tostring) | join(" ")')" "$word 0 30638"
done
store System.AlternateBoaPort=30638 "System.NatTraversalProtocol="
run status
check "empty (inactive): none" line "$out" "protocol          none in System.NatTraversalProtocol"
run --json status
check "JSON: empty is null, not invalid" equals "$(json_of '[.protocol, (.invalid | length)] | map(tostring) | join(" ")')" "null 0"
# Near-misses and a terminal escape: no word the plug-in writes.
for hostile in "pcp" "PCP " "UPnP IGD" $'\e[2JPCP' '"PCP"}, "x": {'; do
    store System.AlternateBoaPort=30638 "System.NatTraversalProtocol=$hostile"
    run status
    check "hostile '$hostile': exit 0" equals "$rc" 0
    check "hostile '$hostile': unknown" contains "$out" "protocol          unknown: "
    check "hostile '$hostile': no escape reaches the terminal" equals "$(grep -c $'\e' <<<"$out")" 0
    run --json status
    check "JSON: hostile '$hostile' is null and named invalid" \
        equals "$(json_of '[.protocol, (.invalid | join(",")), .port] | map(tostring) | join(" ")')" "null protocol 30638"
done
store System.AlternateBoaPort=30638

echo "--- status: a service without read-back"
devices "{\"upnp\": {\"ExternalIPAddress\": \"198.19.0.7\"}, $info, $net, \"absent\": [\"com.zarn.UPnP.Internal\"]}"
run status
check "exit 0" equals "$rc" 0
check "active unknown" contains "$out" "active            unknown: the service offers no read-back"
check "no published line" equals "$(grep -c '^published' <<<"$out")" 0
run --json status
check "JSON: active and published null" equals "$(json_of '[.active, .publishedExternalIPAddress, .externalIPAddress] | map(tostring) | join(" ")')" "null null 198.19.0.7"
check "JSON: no published address, no verdict on it" equals "$(json_of '.publishedExternalIPAddressVerdict | tostring')" null

echo "--- a failing property: readConfig says -1, what loaded is shown"
devices "{\"upnp\": {\"ExternalIPAddress\": \"198.19.0.7\"}, $info, $net, \"faults\": {\"Enabled\": \"error\"}}"
run --json status
check "exit 0" equals "$rc" 0
check "incomplete, the rest read" equals "$(json_of '[.complete, .externalIPAddress] | map(tostring) | join(" ")')" "false 198.19.0.7"
check "told on stderr" contains "$err" "readConfig reported a failure"
check "the plug-in's error line on stderr" starts "$err" "nat-traversal: Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled'"
check "one prefix on every stderr line" equals "$(grep -cv '^nat-traversal: ' <<<"$err")" 0
store "Other.Param=1"
run --json config
check "a failure beside an absent port: still incomplete" equals "$(json_of .complete)" false
run --verbose config
check "--verbose shows the plug-in's log lines" contains "$err" "Failed to get property 'com.zarn.UPnP.NATTraversal:Enabled'"
check "--verbose: its debug lines too" contains "$err" "Router: 198.18.0.1"
check "--verbose: one prefix on every line" equals "$(grep -cv '^nat-traversal: ' <<<"$err")" 0
store System.AlternateBoaPort=30638

# mappings' bus-down cases run in tests/integration/tool/mappings.sh,
# inside namespaces: were its bus check broken, it would go on to UPnP.
echo "--- bus down"
devices "{\"absent\": [\"com.zarn.UPnP\"]}"
for cmd in config status; do
    run --json $cmd
    check "$cmd without the UPnP service: exit 3" equals "$rc" 3
    check "$cmd: JSON error names the service" \
        equals "$(json_of '[.version, .error.code, .error.message] | map(tostring) | join(" ")')" "2 3 the UPnP service com.zarn.UPnP is not on the system bus"
    check "$cmd: said on stderr" equals "$err" "nat-traversal: the UPnP service com.zarn.UPnP is not on the system bus"
done
devices '{}'
for cmd in config status; do
    out=$(DBUS_SYSTEM_BUS_ADDRESS=unix:path=$NT_WORK/no-bus "$tool" $cmd 2>"$NT_WORK/stderr"); rc=$?
    err=$(cat "$NT_WORK/stderr")
    check "$cmd without a bus: exit 3" equals "$rc" 3
    check "$cmd: says so" equals "$err" "nat-traversal: cannot connect to the system bus: No such file or directory"
    check "$cmd: nothing on stdout" equals "$out" ""
done

echo "--- usage"
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    run $args
    check "'$args': exit 2" equals "$rc" 2
    check "'$args': names it" contains "$err" "nat-traversal: $message"
    check "'$args': the usage follows" contains "$err" "usage: nat-traversal"
    check "'$args': nothing on stdout" equals "$out" ""
done <<'CASES'
|no command given
frob|unknown command: frob
--frob config|unknown option: --frob
config extra|unexpected argument: extra
config --interface nt-dev0|--interface is for mappings only
status --timeout 3|--timeout is for mappings only
mappings --interface|option needs a value: --interface
mappings -i|option needs a value: --interface
mappings --timeout|option needs a value: --timeout
mappings --interface=|--interface: not an interface name: ""
mappings --timeout 0|--timeout: not a number of seconds in 1-120: 0
mappings --timeout=0|--timeout: not a number of seconds in 1-120: 0
--timeout=3 config|--timeout is for mappings only
config -i=nt-dev0|--interface is for mappings only
--json=yes config|option takes no value: --json
--ver config|ambiguous option: --ver (--version, --verbose)
-x config|unknown option: -x
-vx config|unknown option: -x
-- --json config|unknown command: --json
config -- --frob|unexpected argument: --frob
mappings --timeout 121|--timeout: not a number of seconds in 1-120: 121
mappings --timeout 5s|--timeout: not a number of seconds in 1-120: 5s
mappings --timeout -1|--timeout: not a number of seconds in 1-120: -1
CASES
echo "--- usage, with --json: the error object too, wherever --json stands"
while IFS='|' read -r args message; do
    # shellcheck disable=SC2086
    run $args
    check "'$args': exit 2" equals "$rc" 2
    check "'$args': names it on stderr" contains "$err" "nat-traversal: $message"
    check "'$args': the JSON error on stdout" equals "$out" \
        "{\"version\": 2, \"error\": {\"code\": 2, \"message\": \"$message\"}}"
done <<'CASES'
--json frob|unknown command: frob
--json|no command given
--timeout 0 --json mappings|--timeout: not a number of seconds in 1-120: 0
--json config extra|unexpected argument: extra
--frob --json config|unknown option: --frob
--js status --timeout 3|--timeout is for mappings only
CASES

run --help
check "--help: exit 0" equals "$rc" 0
check "--help: nothing on stderr" equals "$err" ""
for code in "3  bus down" "4  no gateway" "5  bad interface" "2  bad usage"; do
    check "--help lists exit $code" contains "$out" "$code"
done

nt_verdict
