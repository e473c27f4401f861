# SPDX-License-Identifier: BSD-3-Clause
# Traversal disabled: init publishes the inactive state and nothing else
# happens: no search, refresh and stop do nothing, no client.
bus_config "$(bus_default_config false)"
gw_start
host_start --refresh 0
expect_log 7 "NAT traversal: 0"
host_signal USR1
host_signal HUP
expect_eq "requests to the gateway" "$(gw dump-requests | jq 'length')" 0
expect_eq "sink calls" "$(bus_calls | tr '\n' '|')" "SetActive false|"
host_stop
expect_eq "sink calls after stop" "$(bus_calls | tr '\n' '|')" "SetActive false|"
expect_eq "requests after stop" "$(gw dump-requests | jq 'length')" 0
expect_eq "sink" "$(bus_status)" "false "
