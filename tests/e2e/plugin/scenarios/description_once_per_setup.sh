# SPDX-License-Identifier: BSD-3-Clause
# A setup reads the router's description once and chooses every candidate
# (IGD:1 IP and PPP, the IGD:2 and TR-064 fallbacks) from it; a download
# that fails ends the choice at once. So a router whose description fails
# costs one GET per setup, and one that drips it holds a refresh for one
# download's budget (30 s), not three; a stop during it is prompt. A
# download that timed out is no verdict: the gateway stays chosen and the
# setup fetches it again 5 s later.
UDN=uuid:fa4e0001-0000-4000-8000-000000000001
NO_SERVICE="No connected IP or PPP service found for device $UDN"

# The description fails at once.
gw_start
gw misbehave description http:404 >/dev/null
mark=$(nt_log_lines)
host_start --refresh 0
wait_log_since "$mark" 4 "$NO_SERVICE"
host_stop
# A copy of the search answer may start another setup once the first let
# the gateway go: each fetches once.
setups=$(nt_log_count_since "$mark" 4 "$NO_SERVICE")
expect_eq "GETs, one per setup ($setups)" "$(gw_request_count GET)" "$setups"
expect_eq "error lines, one per setup" "$(nt_log_since "$mark" | grep -c '^<3> Error obtaining device description: ' || true)" "$setups"
expect_eq "nothing else sent" "$(gw dump-requests | jq -c '[.[] | select(.action != null or .method == "SUBSCRIBE")] | length')" 0

# The description drips: a refresh 5 s in waits for that one download.
gw clear-requests >/dev/null
gw misbehave description endless-chunked:100 >/dev/null
mark=$(nt_log_lines)
host_start --refresh 0
gw_wait_request GET 1
sleep 5
t0=$(date +%s%6N)
kill -USR1 "$host_pid"
nt_until 60 nt_log_has_since "$mark" 6 "host: refresh done" || nt_die "the refresh did not end within 60 s"
t1=$(date +%s%6N)
waited=$(((t1 - t0) / 1000000))
nt_say "the refresh waited $waited s"
expect "the refresh waited one download at most (${waited} s)" [ "$waited" -le 45 ]
expect "the setup said it could not read it" nt_log_has_since "$mark" 4 \
    "Description of device $UDN not read (-207): trying again in 5 s"
expect "not the line of a router without a service" eval '! nt_log_has_since "$mark" 4 "$NO_SERVICE"'
# The gateway stayed chosen: the refresh searched for nothing, and the one
# GET until then is the dripped setup's.
expect_eq "searches after the refresh's signal" \
    "$(gw dump-requests | jq --argjson t "$t0" '[.[] | select(.method == "M-SEARCH" and .us > $t)] | length')" 0
expect_eq "GETs of the dripped setup" "$(gw_request_count GET)" 1
# The retry's download drips too; a stop during it is prompt.
gw_wait_request GET 2
host_stop_within 5
expect_eq "adds" "$(gw_request_count AddPortMapping)" 0
