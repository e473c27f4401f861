# SPDX-License-Identifier: BSD-3-Clause
# A failed subscription renewal while a gateway is chosen changes nothing.
printf '{"subscriptionTimeout": 15}\n' >"$NT_WORK/gw-scenario.json"
NT_WAIT=30
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_active PORT
bus_mark
sid=$(gw subscriptions | jq -r '.[0].sid')
callback=$(gw_sub_callback "$sid")
gw misbehave SUBSCRIBE http:412 >/dev/null
# pupnp renews 10 s before the 15 s run out.
gw_wait_request SUBSCRIBE 2
# pupnp drops a subscription whose renewal failed just before it reports
# the failure to the plug-in.
fence_subscription_gone "$callback" "$sid"
expect_log 6 "IGD restarted" 0
expect_eq "sink calls" "$(bus_calls_since)" ""
expect_eq "mapping kept" "$(gw_mappings)" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
host_stop
