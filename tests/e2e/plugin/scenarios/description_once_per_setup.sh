# SPDX-License-Identifier: BSD-3-Clause
# A setup reads the router's description once and chooses every candidate
# (IGD:1 IP and PPP, the IGD:2 and TR-064 fallbacks) from it; a download
# that fails ends the choice at once. So a router whose description fails
# costs one GET per setup, and one that drips it holds a refresh for one
# download's budget (30 s), not three; a stop during it is prompt.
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
expect "the setup said it found nothing" nt_log_has_since "$mark" 4 "$NO_SERVICE"
# The refresh searched only once the setup had let the gateway go: the
# GETs before its search are that one setup's.
first_search=$(gw dump-requests | jq --argjson t "$t0" '[.[] | select(.method == "M-SEARCH" and .us > $t) | .us] | min')
expect_eq "GETs of the dripped setup" \
    "$(gw dump-requests | jq --argjson s "${first_search:-0}" '[.[] | select(.method == "GET" and .us < $s)] | length')" 1
# The refresh's own setup drips too; a stop during it is prompt.
gw_wait_request GET 2
host_stop_within 5
expect_eq "adds" "$(gw_request_count AddPortMapping)" 0
