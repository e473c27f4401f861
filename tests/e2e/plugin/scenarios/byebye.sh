# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Bye-bye of another device changes nothing; the router's bye-bye tears the
# traversal down (mapping deleted, inactive published) and searches again,
# which sets it up anew. Events of the subscription made before the
# teardown are not trusted; those of the current one are.
other_device dev3 198.18.0.3
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT
old_sid=$(gw subscriptions | jq -r '.[0].sid')

bus_mark
fence_ssdp gw_at dev3 byebye >/dev/null
expect_log 6 "Bye bye IGD" 0
expect_eq "mapping after another device's bye-bye" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
expect_eq "sink calls after another device's bye-bye" "$(bus_calls_since)" ""

gw clear-requests >/dev/null
gw byebye >/dev/null
wait_log 6 "Bye bye IGD"
gw_wait_request DeletePortMapping 1
gw_wait_request M-SEARCH 1
gw_wait_request AddPortMapping 1
wait_active PORT
gw_wait_quiet
expect --show bus_calls_since "inactive published on bye-bye" grep -qx "SetActive false" <<<"$(bus_calls_since)"
expect_eq "mapping after the new setup" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
# Each bye-bye copy may have led to a setup of its own: the last one counts.
new_sid=$(gw_requests SUBSCRIBE | jq -r 'select(.grantedSid) | .grantedSid' | tail -n 1)
[ -n "$new_sid" ] && [ "$new_sid" != null ] || nt_die "no new subscription: $(gw subscriptions)"

# The old subscription still reaches pupnp, but its event is ignored.
bus_mark
# The answer is the fence: pupnp answers once our callback has returned.
expect_eq "old subscription's NOTIFY answered" "$(gw_raw_notify "$old_sid" ExternalIPAddress 198.19.0.66)" 200
expect_log 6 "External IP address changed to 198.19.0.66" 0
expect_eq "nothing published for the old subscription" "$(bus_calls_since)" ""
# The router is asked, and it says so too.
gw set-external-ip 198.19.0.67 >/dev/null
expect_eq "new subscription's NOTIFY answered" "$(gw_raw_notify "$new_sid" ExternalIPAddress 198.19.0.67)" 200
wait_log 6 "External IP address changed to 198.19.0.67"
expect_eq "sink" "$(bus_status)" "true 198.19.0.67"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
