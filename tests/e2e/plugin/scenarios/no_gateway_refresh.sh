# SPDX-License-Identifier: BSD-3-Clause
# Idle with a search outstanding: the only gateway is not the configured
# router, so every answer is logged and rejected; refresh searches again.
bus_config "$(bus_default_config true 30000 30999 198.18.0.99)"
gw_start
host_start --refresh 0
gw_wait_request M-SEARCH 1
wait_log 6 "Found gateway: $GW_LOCATION"
searches=$(gw_request_count M-SEARCH)
host_signal USR1
gw_wait_request M-SEARCH $((searches + 1))
expect_eq "no description fetched" "$(gw_request_count GET)" 0
expect_eq "gateway" "$(gw_mappings)" ""
expect_log 6 "One of these is not a valid IPv4 address: 198.18.0.1, 198.18.0.99" 0
expect_eq "sink calls" "$(bus_calls | tr '\n' '|')" "SetActive false|"
host_stop
# The stop tore down (inactive published again); nothing reached the gateway.
expect_eq "sink calls after stop" "$(bus_calls | tr '\n' '|')" "SetActive false|SetActive false|"
expect_eq "no delete" "$(gw_request_count DeletePortMapping)" 0
