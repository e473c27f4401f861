# SPDX-License-Identifier: BSD-3-Clause
# Active -> Active on refresh: the address is asked for and the same
# mapping added again (quietly); a new address is published; without an
# address the mapping is still added again and nothing is published.
meltor_set System.AlternateBoaPort 31234
gw_start
host_start --refresh 0
wait_active PORT
adds_logged=$(nt_log_count 6 "Add port mapping: $(our_description 31234)")

gw clear-requests >/dev/null
bus_mark
host_signal USR1
expect_eq "refresh asks the address" "$(gw_request_count GetExternalIPAddress)" 1
expect_eq "refresh adds again" "$(gw_requests AddPortMapping | jq -r '.args[1][1]')" 31234
expect_eq "re-add is quiet" "$(nt_log_count 6 "Add port mapping: $(our_description 31234)")" "$adds_logged"
expect_eq "republished" "$(bus_calls_since | tr '\n' '|')" "SetExternalIPAddress 198.19.0.7|SetActive true|"

gw set-external-ip 198.19.0.9 >/dev/null
host_signal USR1
expect_log 6 "External IP address changed to 198.19.0.9"
expect_eq "sink" "$(bus_status)" "true 198.19.0.9"

gw misbehave GetExternalIPAddress fault:501 >/dev/null
gw clear-requests >/dev/null
bus_mark
host_signal USR1
expect_eq "added again without an address" "$(gw_request_count AddPortMapping)" 1
expect_eq "nothing published without an address" "$(bus_calls_since)" ""
expect_eq "sink keeps its status" "$(bus_status)" "true 198.19.0.9"
expect_eq "mapping" "$(gw_mappings)" "TCP 31234 $NT_DEV_IP:31234 $(our_description 31234)"
host_stop
