# labels: concurrency
# Registration and release stay paired across reloads: traversal turned off
# by a reload that does not restart, then a reload that restarts (the port
# changed). The restart skips the teardown (traversal is off: the old
# mapping stays), and its exit releases the client registered at init even
# though traversal is off now: the subscription is cancelled at once, and
# pupnp refuses a later event on it (412) instead of handing it to the
# plug-in. The new init registers nothing, so the host's final stop and
# exit release nothing more.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active
sid=$(gw subscriptions | jq -r '.[0].sid')
callback=$(gw_sub_callback "$sid")

bus_config "$(bus_default_config false)"
host_signal HUP
expect_log 6 "Restarting..." 0

gw clear-requests >/dev/null
bus_mark
meltor_set System.AlternateBoaPort 31235
host_signal HUP
expect_log 6 "Restarting..." 1
expect_eq "requests of the restart" "$(gw dump-requests | jq -c '[.[] | [.method, .sid]]')" "[[\"UNSUBSCRIBE\",\"$sid\"]]"
expect_eq "sink calls of the restart (init's)" "$(bus_calls_since | tr '\n' '|')" "SetActive false|"
expect_eq "old mapping left" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"

expect_eq "event on the released subscription" "$(raw_notify_at "$callback" "$sid" ExternalIPAddress 198.19.0.66)" 412
settle 1
expect_log 6 "External IP address changed to 198.19.0.66" 0
expect_eq "sink calls after the event" "$(bus_calls_since | tr '\n' '|')" "SetActive false|"

host_signal USR1
host_stop
expect_eq "requests after the restart" "$(gw dump-requests | jq 'length')" 1
expect_eq "sink calls at the end" "$(bus_calls_since | tr '\n' '|')" "SetActive false|"
expect_eq "mapping at the end" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
expect_eq "sink" "$(bus_status)" "false 198.19.0.7"
