# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Several devices answer the search at once (each answer twice), the
# router half a second later: every answer before the choice is logged,
# only the router's is accepted, exactly one worker runs.
other_device dev3 198.18.0.3
loc3=$GW_LAST_LOCATION
other_device dev4 198.18.0.4
loc4=$GW_LAST_LOCATION
other_device dev5 198.18.0.5
loc5=$GW_LAST_LOCATION
printf '{"ssdpDelayMs": 500}\n' >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_active PORT
for loc in "$loc3" "$loc4" "$loc5"; do
    expect "answer $loc logged" nt_log_has 6 "Found gateway: $loc"
done
# The host's exit is the fence: no worker can act after it.
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
expect_eq "workers (adds at the router)" "$(gw_request_count AddPortMapping)" 1
expect_eq "subscriptions at the router" "$(gw_request_count SUBSCRIBE)" 1
expect_eq "descriptions fetched from the router" "$(gw_request_count GET)" 1
for d in dev3 dev4 dev5; do
    expect_eq "$d untouched" "$(gw_at "$d" dump-requests | jq -c '[.[] | select(.method != "M-SEARCH")] | length')" 0
done
expect_log 6 "Add port mapping: $(our_description "$PORT")"
