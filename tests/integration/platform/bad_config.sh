#!/bin/sh
# SPDX-License-Identifier: BSD-3-Clause
# device-services refuses a bad configuration with a message that names the
# offending key and exit status 2, before it touches any bus.
# usage: bad_config.sh DEVICE_SERVICES
set -u
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
svc=$1
tmp=$(mktemp -d) || exit 1
trap 'rm -rf "$tmp"' EXIT
# Nothing may reach a real bus even if a check were skipped.
export DBUS_SYSTEM_BUS_ADDRESS="unix:path=$tmp/no-bus"

check_config() { # json status pattern
    printf '%s\n' "$1" >"$tmp/c.json"
    out=$("$svc" --check --config "$tmp/c.json" 2>&1); rc=$?
    if [ $rc != "$2" ] || ! printf '%s\n' "$out" | grep -Eq -- "$3"; then
        nt_fail "config $1: status $rc [$out], want status $2 and /$3/"
    else
        nt_pass "config $1: $out"
    fi
}
while IFS='|' read -r json status pattern; do
    [ -n "$json" ] && check_config "$json" "$status" "$pattern"
done <<'TABLE'
{}|0|configuration is valid
{"upnp": {"Enabled": true, "ExternalIPAddress": "", "PortRange": [9, 1], "Router": "x"}}|0|valid
{"faults": {"GetDevices": {"preset": "empty", "times": 3}, "Get": {"error": "System.Error.EINTR"}}}|0|valid
{"upnp": |2|not valid JSON
[]|2|must be a JSON object
{"upnp": {"Enabled": "yes"}}|2|upnp.Enabled: must be true or false
{"upnp": {"PortRange": [1]}}|2|upnp.PortRange
{"upnp": {"PortRange": [-1, 5]}}|2|upnp.PortRange
{"upnp": {"PortRange": [1, 4294967296]}}|2|upnp.PortRange
{"upnp": {"Routr": ""}}|2|unknown key "Routr"
{"colour": 1}|2|unknown key "colour"
{"deviceInfo": {"SerialNumber": 5}}|2|deviceInfo.SerialNumber: must be a string
{"network": {"ActiveDevices": "eth0"}}|2|network.ActiveDevices
{"network": {"devices": [{"DefaultRouter": "1.2.3.4"}]}}|2|network.devices\[0\]: needs a "path"
{"network": {"devices": [{"Name": "a"}, {"Name": "a"}]}}|2|network.devices\[1\]: object path .* twice
{"network": {"devices": [{"Name": "a", "path": "/elsewhere"}]}}|2|under /com/zarn/Net1/
{"network": {"devices": [{"Name": "a", "properties": {"x": null}}]}}|2|network.devices\[0\]
{"faults": {"Nope": "error"}}|2|faults.Nope: unknown member
{"faults": {"Router": "not-array"}}|2|faults.Router: unknown preset "not-array"
{"faults": {"Router": {"error": "nodots"}}}|2|faults.Router.error
{"faults": {"Router": {"preset": "error", "times": 0}}}|2|faults.Router.times
{"faults": {"Router": {"preset": "error", "error": "a.b"}}}|2|exactly one of
{"faults": {"PortRange": {"answer": {"signature": "uu", "value": [1, 2]}}}}|2|one complete type
{"faults": {"GetDevices": {"answer": {"signature": "a(oa{sv})", "value": [["not a path", {}]]}}}}|2|not a valid object path
{"faults": {"Get": {"answer": {"signature": "a{ss}", "value": {"a": 1}}}}}|2|expected a string
{"absent": ["com.example.Other"]}|2|absent: unknown bus name
TABLE

expect_error "a missing file" 'cannot be read' "$svc" --check --config "$tmp/none.json"
mkdir "$tmp/dir.json"
"$svc" --check --config "$tmp/dir.json" >"$tmp/out" 2>&1; rc=$?
if [ $rc = 2 ] && grep -qx "device-services: $tmp/dir.json: is a directory, not a configuration file" "$tmp/out"; then
    nt_pass "a directory: status 2, is not a file"
else
    nt_fail "a directory: status $rc [$(cat "$tmp/out")]"
fi
"$svc" --bogus >/dev/null 2>&1; rc=$?
expect "bad usage gives 2" [ $rc = 2 ]
# Without a bus to talk to it fails with 1 and says why.
"$svc" >"$tmp/out" 2>&1; rc=$?
if [ $rc = 1 ] && grep -q 'cannot connect to the bus' "$tmp/out"; then
    nt_pass "no bus: status 1"
else
    nt_fail "no bus: status $rc [$(cat "$tmp/out")]"
fi
nt_verdict
