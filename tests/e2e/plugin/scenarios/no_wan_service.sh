# SPDX-License-Identifier: BSD-3-Clause
# Setting up -> Idle: the gateway's WAN connection services have no event
# URL. The gateway copy is released, no search is sent by itself; the next
# refresh searches again.
printf '{"udn": "uuid:noevent-0000-0000-0000-000000000001", "description": {"variant": "ppp-and-ip", "eventSubURL": false}}\n' \
    >"$NT_WORK/gw-scenario.json"
gw_start --scenario "$NT_WORK/gw-scenario.json"
host_start --refresh 0
wait_log 4 "No connected IP or PPP service found for device uuid:noevent-0000-0000-0000-000000000001"
searches=$(gw_request_count M-SEARCH)
host_signal USR1
gw_wait_request M-SEARCH $((searches + 1))
# The refresh's search, answered and given up like the first, is the fence:
# the searches are the first one's and the refresh's, copy for copy.
wait_log 4 "No connected IP or PPP service found for device uuid:noevent-0000-0000-0000-000000000001" 2
expect_eq "no search by itself" "$(gw_request_count M-SEARCH)" "$((2 * searches))"
expect_eq "no action sent" "$(gw dump-requests | jq -c '[.[] | select(.action != null or .method == "SUBSCRIBE")] | length')" 0
expect_eq "sink calls" "$(bus_calls | tr '\n' '|')" "SetActive false|"
host_stop
