# SPDX-License-Identifier: BSD-3-Clause
# Refresh in Refused (the add was refused, the retry alarm is pending):
# nothing goes to the gateway, not even for its address, nothing is
# published, the plug-in logs nothing. Stop publishes the inactive state and
# has no mapping to delete.
meltor_set System.AlternateBoaPort 31234
gw_start
gw fail-add 718 >/dev/null
host_start --refresh 0
wait_log 4 "Failed to set up portmapping!"
expect_eq "sink calls after refusal" "$(bus_calls | tr '\n' '|')" "SetActive false|"

# A refresh that asked would now learn a new address.
gw set-external-ip 198.19.0.9 >/dev/null
gw clear-requests >/dev/null
bus_mark
mark=$(nt_log_lines)
# Each refresh is over once the host logs "host: refresh done": the fence.
host_signal USR1
host_signal USR1
expect_eq "requests to the gateway" "$(gw dump-requests | jq -c '[.[] | .action // .method]')" "[]"
expect_eq "sink calls" "$(bus_calls_since)" ""
expect_eq "plug-in lines" "$(plugin_log_since "$mark")" ""
expect_log 4 "Failed to set up portmapping!" 1
expect_eq "sink" "$(bus_status)" "false "
expect_eq "store" "$(meltor_get System.AlternateBoaPort)" 31234
expect_eq "gateway" "$(gw_mappings)" ""

host_stop
expect_eq "sink calls after stop" "$(bus_calls_since | tr '\n' '|')" "SetActive false|"
expect_eq "no delete at stop" "$(gw_request_count DeletePortMapping)" 0
