# Traversal off at init, then a reload turns it on: the reload restarts
# nothing (no port is in use), so no client was ever registered. A refresh
# then tries its search with no client: "Error sending search request" at
# priority 3, once per refresh, nothing reaches the gateway. Stop now sees
# traversal on and publishes the inactive state; exit has no client to
# release.
bus_config "$(bus_default_config false)"
gw_start
host_start --refresh 0
expect_log 7 "NAT traversal: 0"

bus_config "$(bus_default_config true)"
host_signal HUP
expect_log 7 "NAT traversal: 1"
expect_log 6 "Restarting..." 0

host_signal USR1
expect_log 3 "Error sending search request: -100"
host_signal USR1
expect_log 3 "Error sending search request: -100" 2
settle 1
expect_eq "requests to the gateway" "$(gw dump-requests | jq 'length')" 0
expect_log 6 "Found gateway: $GW_LOCATION" 0
expect_eq "sink calls" "$(bus_calls | tr '\n' '|')" "SetActive false|"

mark=$(nt_log_lines)
host_stop
expect_eq "sink calls after stop" "$(bus_calls | tr '\n' '|')" "SetActive false|SetActive false|"
expect_eq "plug-in lines at stop and exit" "$(plugin_log_since "$mark")" ""
expect_eq "requests after stop" "$(gw dump-requests | jq 'length')" 0
expect_eq "sink" "$(bus_status)" "false "
expect_eq "store" "$(meltor_get System.AlternateBoaPort || echo unset)" unset
