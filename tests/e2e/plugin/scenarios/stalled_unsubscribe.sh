# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# The gateway loses our mapping and announces itself: the plug-in checks,
# finds the port gone and sets it up again, cancelling its subscription
# first; the gateway never answers that UNSUBSCRIBE. The new setup, a
# refresh and a stop go on without waiting for it.
gw_start
host_start --refresh 0
wait_active PORT
sid=$(gw subscriptions | jq -r '.[0].sid')
gw misbehave UNSUBSCRIBE stall >/dev/null
gw set-mappings '[]' >/dev/null
gw alive >/dev/null
wait_log 6 "Port mapping $PORT lost on the gateway: setting it up again"
gw_wait_request UNSUBSCRIBE 1
expect_eq "the old subscription cancelled" "$(gw_requests UNSUBSCRIBE | jq -r .sid)" "$sid"
timed_refresh
expect "the refresh did not wait for the UNSUBSCRIBE (${REFRESH_MS} ms)" [ "$REFRESH_MS" -lt 3000 ]
gw_wait_request AddPortMapping 3
wait_active PORT
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "subscriptions asked for" "$(new_subscribe_count)" 2
timed_stop 60
expect "the stop did not wait for the UNSUBSCRIBE (${STOP_DELETE_MS} ms)" [ "$STOP_DELETE_MS" -lt 3000 ]
expect_eq "gateway after stop" "$(gw_mappings)" ""
