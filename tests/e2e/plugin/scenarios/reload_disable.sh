# Active, then a reload turns traversal off with the port unchanged: no
# restart, nothing is torn down. Stop then does nothing at all (no inactive
# publication, no delete: the mapping stays on the gateway); the one
# subscription is cancelled once by the time the host has exited 0 (pupnp's
# shutdown would cancel it too: reload_disable_restart shows that exit
# itself releases the client).
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active
sid=$(gw subscriptions | jq -r '.[0].sid')

bus_config "$(bus_default_config false)"
gw clear-requests >/dev/null
bus_mark
mark=$(nt_log_lines)
host_signal HUP
expect_log 7 "NAT traversal: 0"
expect_log 6 "Restarting..." 0
# Off now: a refresh does nothing either.
host_signal USR1
expect_eq "requests after the reload and a refresh" "$(gw dump-requests | jq 'length')" 0
expect_eq "sink calls after the reload" "$(bus_calls_since)" ""

stop_mark=$(nt_log_lines)
host_stop
expect_eq "requests at stop and exit" "$(gw dump-requests | jq -c '[.[] | [.method, .sid]]')" "[[\"UNSUBSCRIBE\",\"$sid\"]]"
expect_eq "mapping left on the gateway" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
expect_eq "sink calls at stop and exit" "$(bus_calls_since)" ""
expect_eq "sink" "$(bus_status)" "true 198.19.0.7"
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" 31234
expect_eq "plug-in lines at stop and exit" "$(plugin_log_since "$stop_mark")" ""
nt_log_has 6 "host: stopped" && nt_pass "host stopped" || nt_fail "no \"host: stopped\""
expect_eq "lines after the reload at priority 3 or worse" \
    "$(nt_log_since "$mark" | grep -E '^<[0-3]> ' || true)" ""
