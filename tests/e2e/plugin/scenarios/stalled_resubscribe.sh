# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# The gateway forgets our subscription but keeps the mapping (a daemon
# restarted with its leases) and then never answers a SUBSCRIBE. The
# refused renewal makes the plug-in check the mapping, find it ours and
# subscribe anew; that exchange holds up neither a refresh nor a stop.
printf '{"subscriptionTimeout": 30}\n' >"$NT_WORK/gw-scenario.json"
NT_WAIT=40
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_active PORT
nt_until "$NT_WAIT" test "$(gw subscriptions | jq length)" = 1 || nt_die "no subscription"
gw misbehave SUBSCRIBE stall >/dev/null
gw forget-subscriptions >/dev/null
# pupnp renews 10 s before the 30 s granted; the gateway refuses it (412).
wait_log 6 "Checking port mapping $PORT on the gateway after a refused subscription renewal"
nt_until "$NT_WAIT" test "$(new_subscribe_count)" = 2 || nt_die "no new SUBSCRIBE after the refused renewal"
timed_refresh
expect "the refresh did not wait for the SUBSCRIBE (${REFRESH_MS} ms)" [ "$REFRESH_MS" -lt 3000 ]
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_log 6 "Add port mapping: $(our_description "$PORT")" 1
timed_stop 60
expect "the stop did not wait for the SUBSCRIBE (${STOP_DELETE_MS} ms)" [ "$STOP_DELETE_MS" -lt 3000 ]
expect_eq "gateway after stop" "$(gw_mappings)" ""
