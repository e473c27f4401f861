# SPDX-License-Identifier: BSD-3-Clause
# The router's description aims its WANIPConnection service elsewhere: at
# another host of the LAN (a working gateway, which would map and answer),
# at a name (resolved to that host), at the device's own loopback. Our
# requests go to the router's address only: such a service is left out of
# the choice (said once at priority 4 with the URL), the next candidate is
# taken or none, and nothing reaches the other host or the loopback
# listener. A URLBase naming another host changes nothing: relative URLs
# are the location's.
OTHER_PORT=5003
printf '{"udn": "uuid:0ther-0000-0000-0000-000000000003"}\n' >"$NT_WORK/other-scenario.json"
gw_start_as other 198.18.0.3 --port $OTHER_PORT --scenario "$NT_WORK/other-scenario.json"
hosts_add 198.18.0.3 evil.example
"$(nt_bin tcp-listener)" 127.0.0.1 18181 >"$NT_WORK/loopback.out" 2>&1 </dev/null &
nt_pids+=("$!")
nt_until "$NT_WAIT" grep -q '^tcp-listener ready' "$NT_WORK/loopback.out" || nt_die "no loopback listener"

IP1=urn:schemas-upnp-org:service:WANIPConnection:1
PPP1=urn:schemas-upnp-org:service:WANPPPConnection:1
OTHER=http://198.18.0.3:$OTHER_PORT
# name|description keys|the line at priority 4 ("" none)|the service taken ("" none)
cases=(
    "another host|\"controlBase\": \"$OTHER\", \"eventBase\": \"$OTHER\"|Not using $IP1: its control URL is not on the router's address $NT_GW_IP: $OTHER/ctl/IPConn|"
    "a name|\"eventBase\": \"http://evil.example:$OTHER_PORT\"|Not using $IP1: its event URL is not on the router's address $NT_GW_IP: http://evil.example:$OTHER_PORT/evt/IPConn|"
    "loopback|\"controlBase\": \"http://127.0.0.1:18181\", \"eventBase\": \"http://127.0.0.1:18181\"|Not using $IP1: its control URL is not on the router's address $NT_GW_IP: http://127.0.0.1:18181/ctl/IPConn|"
    "the next candidate|\"variant\": \"ppp-and-ip\", \"controlBase\": \"$OTHER\"|Not using $IP1: its control URL is not on the router's address $NT_GW_IP: $OTHER/ctl/IPConn|$PPP1"
    "URLBase elsewhere|\"urlBase\": \"$OTHER/\"||$IP1"
)
for c in "${cases[@]}"; do
    IFS='|' read -r name keys line taken <<<"$c"
    nt_say "--- $name"
    printf '{"description": {%s}}\n' "$keys" >"$NT_WORK/gw-scenario.json"
    gw_start --scenario "$NT_WORK/gw-scenario.json"
    mark=$(nt_log_lines)
    host_start --refresh 0
    if [ -n "$taken" ]; then
        wait_active PORT
        expect "$name: taken" nt_log_has_since "$mark" 6 "WAN connection service: $taken (IGD:1)"
        expect_eq "$name: adds at the router" "$(gw_request_count AddPortMapping)" 1
        expect_eq "$name: subscriptions at the router" "$(gw_request_count SUBSCRIBE)" 1
    else
        wait_log_since "$mark" 4 "No connected IP or PPP service found for device uuid:fa4e0001-0000-4000-8000-000000000001"
        expect_eq "$name: nothing sent to the router" \
            "$(gw dump-requests | jq -c '[.[] | select(.action != null or .method == "SUBSCRIBE")] | length')" 0
        expect_eq "$name: sink" "$(bus_status | cut -d' ' -f1)" false
    fi
    # The host's exit is the fence: nothing of the plug-in comes after it.
    host_stop
    # A copy of the search answer may start another setup once the first
    # let the gateway go: each setup fetches once and says it once.
    setups=$(nt_log_count_since "$mark" 4 "No connected IP or PPP service found for device uuid:fa4e0001-0000-4000-8000-000000000001")
    [ -n "$taken" ] && setups=1
    expect_eq "$name: descriptions fetched, one per setup" "$(gw_request_count GET)" "$setups"
    warnings=$(warnings_since "$mark" | grep -v '^<4> No connected IP or PPP service found' | sort | uniq -c | sed 's/^ *//' || true)
    expect_eq "$name: said at priority 4, once per setup" "$warnings" "${line:+$setups <4> $line}"
    expect_eq "$name: requests at the other host" "$(gw_http_requests other)" 0
    expect_eq "$name: mappings at the other host" "$(gw_at other mappings)" "[]"
    expect_eq "$name: connections to loopback" "$(grep -c '^connection' "$NT_WORK/loopback.out" || true)" 0
    gw quit >/dev/null
    nt_wait_gone "$gw_pid" 10 || nt_die "the router did not quit"
done
