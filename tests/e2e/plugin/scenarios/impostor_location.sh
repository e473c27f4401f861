# SPDX-License-Identifier: BSD-3-Clause
# Hosts on the LAN answer the search before the router, each with a
# LOCATION whose host name starts with the router's address and resolves to
# the impostor itself. Only a LOCATION whose host is exactly the router's
# dotted-quad address is the router: the impostors get no request at all,
# and the description, the subscription, the add and the published address
# are the router's.
impostor imp3 198.18.0.3 198.18.0.1.impostor.example
loc3=$GW_LAST_LOCATION
impostor imp4 198.18.0.4 198.18.000.1-x.example
loc4=$GW_LAST_LOCATION
printf '{"ssdpDelayMs": 500}\n' >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
meltor_set System.AlternateBoaPort ""
host_start --refresh 0
wait_active PORT
# Both impostors' answers came in (and were logged) before the router's.
for loc in "$loc3" "$loc4"; do
    expect "answer $loc logged" nt_log_has 6 "Found gateway: $loc"
done
for host in 198.18.0.1.impostor.example 198.18.000.1-x.example; do
    expect "$host refused" nt_log_has 6 "One of these is not a valid IPv4 address: $host, $NT_GW_IP"
done
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
# The host's exit is the fence: nothing of the plug-in can come after it.
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
for d in imp3 imp4; do
    expect_eq "$d: HTTP requests" "$(gw_http_requests "$d")" 0
    expect_eq "$d: mappings" "$(gw_at "$d" mappings)" "[]"
done
expect_eq "descriptions fetched from the router" "$(gw_request_count GET)" 1
expect_eq "subscriptions at the router" "$(gw_request_count SUBSCRIBE)" 1
expect_eq "adds at the router" "$(gw_request_count AddPortMapping)" 1
expect --show bus_calls "no impostor's address published" not grep -q 203.0.113.66 <<<"$(bus_calls)"
