# SPDX-License-Identifier: BSD-3-Clause
# After our add the gateway gives our port to another host (a gateway that
# lets one mapping replace another). DeletePortMapping names only the port:
# the stop must not delete the other host's mapping. The host's refresh
# re-adds ours and gets 718: the port is lost, the inactive state is
# published and the mapping set up again on another port.
other='{"externalPort": "%s", "internalClient": "198.18.0.77", "description": "someone else"}'
meltor_set System.AlternateBoaPort ""
gw_start
host_start --refresh 0
wait_active PORT
taken=$PORT
gw set-mappings "[$(printf "$other" "$taken")]" >/dev/null
bus_mark
host_signal USR1
expect "the port is lost" nt_log_has 6 "Port mapping $taken lost on the gateway: setting it up again"
nt_until "$NT_WAIT" eval '[ "$(gw mappings | jq length)" = 2 ]' || nt_fail "not mapped again"
nt_until "$NT_WAIT" status_published || nt_fail "not published again"
PORT=$(gw mappings | jq -r --arg d "$NT_DEVICE_ID" '[.[] | select(.description | contains($d))][0].externalPort')
expect "on another port" [ "$PORT" != "$taken" ]
expect_eq "the new mapping" "$(gw_mappings | grep "$NT_DEVICE_ID")" "TCP $PORT $NT_DEV_IP:$PORT $(our_description "$PORT")"
# The refresh publishes before its re-add; then inactive, then active again
# (and again on the new subscription's first event).
actives=$(bus_calls_since | sed -n 's/^SetActive //p' | tr '\n' ' ')
expect "sink's SetActive calls: true false true...: $actives" grep -qE '^true false (true )+$' <<<"$actives"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" "$PORT"

# Taken over again, then the stop: only the check is sent for that port.
gw set-mappings "[$(printf "$other" "$taken"), $(printf "$other" "$PORT")]" >/dev/null
gw clear-requests >/dev/null
host_stop
expect_eq "deletes sent" "$(gw_request_count DeletePortMapping)" 0
expect_eq "checked first" "$(gw_requests GetSpecificPortMappingEntry | jq -r '.args[1][1]')" "$PORT"
expect_eq "the other host's mappings stay" "$(gw mappings | jq -r '[.[].internalClient] | unique | join(" ")')" 198.18.0.77
expect_log 6 "Not deleting port $PORT: the gateway's entry for it is another's"
