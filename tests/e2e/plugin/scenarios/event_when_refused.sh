# SPDX-License-Identifier: BSD-3-Clause
# labels: concurrency
# Address events in Refused (the add was refused): the subscription's
# events count (they are not ignored as foreign), and each new address
# makes the plug-in ask the gateway, but nothing is published while no
# mapping is active. The retry's restart empties the state, so the new setup
# publishes the address it asks for itself, never the evented one.
printf '{"initialEvent": false}\n' >"$NT_WORK/gw-scenario.json"
meltor_set System.AlternateBoaPort 31234
gw_start --scenario "$NT_WORK/gw-scenario.json"
gw fail-add 718 >/dev/null
host_start --refresh 0
wait_log 4 "Failed to set up portmapping!"
sid=$(gw subscriptions | jq -r '.[0].sid')

gw clear-requests >/dev/null
bus_mark
expect_eq "NOTIFY answered" "$(gw_raw_notify "$sid" ExternalIPAddress 198.19.0.8 1)" 200
expect_eq "NOTIFY 0.0.0.0 answered" "$(gw_raw_notify "$sid" ExternalIPAddress 0.0.0.0 2)" 200
expect_eq "each made the plug-in ask" "$(gw dump-requests | jq -c '[.[] | .action // .method]')" \
    '["GetExternalIPAddress","GetExternalIPAddress"]'
# The answer is the fence: pupnp answers once our callback has returned.
expect_eq "NOTIFY answered" "$(gw_raw_notify "$sid" ExternalIPAddress 198.19.0.8 3)" 200
expect_eq "asked again" "$(gw_request_count GetExternalIPAddress)" 3
expect_log 7 "Ignoring event of subscription $sid" 0
expect_eq "nothing published in Refused" "$(bus_calls_since)" ""
expect_no_log_re '^<6> External IP address changed to '
expect_eq "sink" "$(bus_status)" "false "

gw fail-add off >/dev/null
host_signal ALRM
expect_log 6 "Restarting..." 1
wait_active PORT
expect_eq "port after retry" "$PORT" 31234
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_log 6 "External IP address changed to 198.19.0.7" 1
expect_log 6 "External IP address changed to 198.19.0.8" 0
expect_eq "sink calls" "$(bus_calls_since | tr '\n' '|')" \
    "SetActive false|SetActive false|SetExternalIPAddress 198.19.0.7|SetActive true|"
host_stop
expect_eq "gateway after stop" "$(gw_mappings)" ""
