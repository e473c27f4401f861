# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# A gateway that never answers a SUBSCRIBE: the setup asks for the
# subscription and goes on without waiting for it, so the mapping is made
# and published at once; neither a refresh nor a stop waits for it (the
# stop's delete reaches the gateway within a second: asserted within 3 s).
gw_start
gw misbehave SUBSCRIBE stall >/dev/null
host_start --refresh 0
gw_wait_request SUBSCRIBE 1
wait_active PORT
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
timed_refresh
expect "the refresh did not wait for the SUBSCRIBE (${REFRESH_MS} ms)" [ "$REFRESH_MS" -lt 3000 ]
timed_stop 60
expect "the stop did not wait for the SUBSCRIBE (${STOP_DELETE_MS} ms)" [ "$STOP_DELETE_MS" -lt 3000 ]
expect_eq "gateway after stop" "$(gw_mappings)" ""
expect_eq "subscriptions asked for" "$(new_subscribe_count)" 1
