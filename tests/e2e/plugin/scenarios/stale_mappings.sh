# SPDX-License-Identifier: BSD-3-Clause
# Mappings whose description begins with the device identifier and a blank
# are the device's own from an earlier run (another address, another port):
# deleted, and their ports count as free. Another device's whose identifier
# begins with ours, or a description naming ours further on, stays.
meltor_set System.AlternateBoaPort 31234
m() { printf '{"remoteHost":"","externalPort":"%s","protocol":"%s","internalPort":"%s","internalClient":"%s","enabled":"1","description":"%s","leaseDuration":"0"}' "$@"; }
longer="${NT_DEVICE_ID}1 (198.18.0.10:30002) 30002 TCP"
printf '{"mappings": [%s, %s, %s, %s, %s]}' \
    "$(m 31234 TCP 31234 198.18.0.2 "$NT_DEVICE_ID (198.18.0.2:31234) 31234 TCP")" \
    "$(m 8080 TCP 80 198.18.0.50 "printer")" \
    "$(m 30002 TCP 30002 198.18.0.10 "$longer")" \
    "$(m 30001 TCP 30001 198.18.0.9 "$NT_DEVICE_ID (198.18.0.9:30001) 30001 TCP")" \
    "$(m 30003 TCP 30003 198.18.0.11 "old $NT_DEVICE_ID entry")" >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_active PORT
expect_eq "port kept" "$PORT" 31234
expect_eq "stale deletes" "$(gw_requests DeletePortMapping | jq -r '.args[1][1]' | sort | tr '\n' ' ')" "30001 31234 "
expect_log 6 "External port 31234 already in use!" 0
expect_eq "gateway" "$(gw mappings | jq -r '.[] | "\(.externalPort) \(.description)"' | sort | tr '\n' '|')" \
    "30002 $longer|30003 old $NT_DEVICE_ID entry|31234 $(our_description 31234)|8080 printer|"
host_stop
